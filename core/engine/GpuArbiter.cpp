// The GPU branch keeps the GPU path's timing (its output is the block submitted `pipelineDepth`
// blocks earlier). The network is stateful, so whenever the CPU stands in for the GPU it must
// compute the same delayed block from the state the GPU had: from a fetched GPU snapshot when
// one is at hand, else caught up over the history and held for a while, and after a retry the
// GPU is seeded from the CPU. The branch is only taken while the GPU client holds an instance,
// which needs a GPU back end.

#include "core/engine/GpuArbiter.h"

#include <algorithm>
#include <chrono>

#include "core/engine/EngineLimits.h"
#include "core/engine/NetworkStatePacking.h"
#include "core/inference/AudioNetSession.h"

namespace aureline
{

bool GpuArbiter::isValidGpuBlockSize (int b) noexcept
{
    return b >= 256 && b <= maxModelBlock && b % 256 == 0;
}

uint64_t GpuArbiter::monotonicNanos() noexcept
{
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- set-up and host thread --------------------------------------------------------------------

void GpuArbiter::resetPipelineDepthLocked()
{
    pipelineDepth.store (2, std::memory_order_relaxed);
    client->setPipelineDepth (2);
}

void GpuArbiter::setSynchronous (bool on)
{
    if (on == synchronous)
        return;
    synchronous = on;
    // Called on the audio thread, which never waits for the engine mutex: the client learns of
    // the change under the mutex, at the next GPU block or preparation.
    synchronousChanged.store (true, std::memory_order_relaxed);
    if (on)
    {
        startupPending = false;
        warmupBlocks = 0;
    }
}

GpuArbiter::PrepareResult GpuArbiter::prepare (double r, int b, int c, bool resampling, std::mutex& engineMutex)
{
    // Quick re-preparation: a host that prepares again and again right after the GPU path was
    // switched off would otherwise keep switching it back on.
    const bool same = r == lastPrepareRate && b == lastPrepareBlock && c == lastPrepareChannels;
    const uint64_t nowNs = now();
    const bool recentSwitch = switchTimeNs != 0 && nowNs - switchTimeNs < 1000000000ull;
    const bool quick = same && eligible.load (std::memory_order_relaxed) && recentSwitch;
    const bool allowedBefore = allowed.load (std::memory_order_relaxed);
    const bool wasAllowed = quick && allowedBefore;
    const bool keepAdopted = wasAllowed && gpuBlockSize != b;
    const int previousGpuBlock = gpuBlockSize;

    if (quick && allowedBefore)
        repeatedPrepares = 0;
    else if (quick)
    {
        if (++repeatedPrepares >= 3)
            prepareLockout = true;
    }
    else if (same)
        repeatedPrepares = 0;
    else
    {
        prepareLockout = false;
        repeatedPrepares = 0;
    }
    lastPrepareRate = r;
    lastPrepareBlock = b;
    lastPrepareChannels = c;
    switchTimeNs = 0;

    PrepareResult result;
    result.eligible = ! resampling && isValidGpuBlockSize (b) && (backendInjected || quillfen::gpu::GpuEngineClient::isEngineAvailable());
    eligible.store (result.eligible, std::memory_order_relaxed);
    allowed.store (result.eligible, std::memory_order_relaxed);
    preparedBlockSize = b;
    // Nothing plays between preparations: the path takes the user's switch as it stands, and
    // the CPU path starts afresh rather than from a GPU state of the last preparation.
    active.store (enabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
    lastBlockOnGpu.store (false, std::memory_order_relaxed);
    cpuTakeOverRequested.store (false, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    blockSizeLockout = false;
    samplesAtGpuBlock = 1e15;

    if (result.eligible)
    {
        if (prepareLockout)
        {
            blockSizeLockout = true;
            allowed.store (false, std::memory_order_relaxed);
        }
        else if (quick && ! wasAllowed)
        {
            allowed.store (false, std::memory_order_relaxed);
        }
        maxGpuBlock.store (std::max (4096, 2 * b), std::memory_order_relaxed);
        gpuBlockSize = b;

        historyScratch.assign (2 * (size_t) maxModelBlock, 0.0f);
        discardL.assign ((size_t) maxModelBlock, 0.0f);
        discardR.assign ((size_t) maxModelBlock, 0.0f);
        for (size_t i = 0; i < historyL.size(); ++i)
        {
            historyL[i].assign ((size_t) maxModelBlock, 0.0f);
            historyR[i].assign ((size_t) maxModelBlock, 0.0f);
        }
        historyIndex = 0;

        if (keepAdopted && ! prepareLockout)
        {
            {
                const std::lock_guard<std::mutex> lock (engineMutex);
                applyModelBlockSize (previousGpuBlock);
            }
            samplesAtGpuBlock = 1e15;
            switchTimeNs = 0;
            result.keepBlock = previousGpuBlock;
        }
    }
    return result;
}

void GpuArbiter::restartAfterPrepare (std::mutex& engineMutex)
{
    {
        const std::lock_guard<std::mutex> lock (engineMutex);
        passSynchronousLocked();
        client->reset();
        stateUntrusted = true;
        clientResetRequested = false;
        startupRearmRequested = false;
        // The housekeeping thread may release the client's instance: it is read under the mutex.
        armStartupGateLocked();
    }
}

void GpuArbiter::armStartupGateLocked() noexcept
{
    lastDiscontinuitySeq = client->discontinuitySeq();
    cpuStateStale = true;
    skipIdleReset = false;
    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    warmupBlocks = synchronous ? 0 : pipelineDepth.load (std::memory_order_relaxed);
    startupPending = ! synchronous;
}

void GpuArbiter::passSynchronousLocked() noexcept
{
    if (synchronousChanged.exchange (false, std::memory_order_relaxed))
        client->setSynchronous (synchronous);
}

void GpuArbiter::restartLocked() noexcept
{
    passSynchronousLocked();
    client->reset();
    stateUntrusted = true;
    clientResetRequested = false;
    startupRearmRequested = false;
    cpuStateStale = true;
    skipIdleReset = false;
    lastDiscontinuitySeq = client->discontinuitySeq();
    warmupBlocks = pipelineDepth.load (std::memory_order_relaxed);
    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    startupPending = true;
}

void GpuArbiter::applyModelBlockSize (int b)
{
    gpuBlockSize = b;
    clearHistory();
    clientResetRequested = true;
    stateUntrusted = true;
    allowed.store (true, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    samplesAtGpuBlock = 0.0;
    switchTimeNs = now();
}

void GpuArbiter::configureLocked (int streams, double modelRate, int modelKey, const uint8_t* audioNetBytes,
                                  size_t audioNetLength, const std::vector<float*>& weights,
                                  const std::vector<uint64_t>& weightCounts, uint64_t weightsGeneration, bool havePair)
{
    weightsRefused = false;
    clientReleaseRequested = false;
    if (! (eligible.load (std::memory_order_relaxed) && havePair && audioNetBytes != nullptr && audioNetLength != 0))
    {
        client->release();
        return;
    }

    client->setSampleRate (modelRate);
    client->setPipelineDepth (pipelineDepth.load (std::memory_order_relaxed));
    if (! client->configure ((uint32_t) modelKey, audioNetBytes, audioNetLength, streams, maxGpuBlock.load (std::memory_order_relaxed)))
        return;

    // A hypernetwork whose outputs do not match the audio network's tensors keeps the GPU off.
    if (weights.size() != weightCounts.size() || ! client->updateWeights (weights.data(), weightCounts.data(), (int) weights.size()))
    {
        client->release();
        return;
    }
    stagedWeightCounts = weightCounts;
    stagedWeightsGeneration = weightsGeneration;

    const auto c = (size_t) client->streamCount();
    const auto f = (size_t) client->stateFloatsPerStream();
    gpuStateBuffer.assign (c * f, 0.0f);
    savedCpuState.assign (c * f, 0.0f);

    const auto& config = client->modelConfig();
    size_t largest = 0;
    for (int i = 0; i < quillfen::gpu::kLayerCount; ++i)
        largest = std::max (largest, (size_t) config.layerStateFloats (i) * c);
    stateScratch.assign (largest, 0.0f);
}

void GpuArbiter::releaseClientAfterRefusedWeightsLocked()
{
    if (clientReleaseRequested.exchange (false))
        client->release();
    weightsRefused = false;
}

// ---- audio thread ------------------------------------------------------------------------------

int GpuArbiter::watchHostBlockSize (int n, double modelRate)
{
    if (! eligible.load (std::memory_order_relaxed))
        return 0;

    const bool isAllowed = allowed.load (std::memory_order_relaxed);
    if (n == gpuBlockSize && (isAllowed || blockSizeLockout.load (std::memory_order_relaxed)))
    {
        samplesAtGpuBlock += n;
        return 0;
    }

    if (isAllowed)
    {
        // The host changed its block size while the GPU path ran; the CPU path takes the
        // network's state over from the GPU.
        allowed.store (false, std::memory_order_relaxed);
        cpuTakeOverRequested.store (lastBlockOnGpu.load (std::memory_order_relaxed), std::memory_order_relaxed);
        switchTimeNs = now();
        if (samplesAtGpuBlock < modelRate * 10.0)
            blockSizeLockout = true;
        samplesAtGpuBlock = 0.0;
        candidateBlockSize = candidateRepeats = 0;
        return 0;
    }

    samplesAtGpuBlock += n;
    if (blockSizeLockout.load (std::memory_order_relaxed) || ! client->isConfigured())
        return 0;

    if (isValidGpuBlockSize (n) && n <= preparedBlockSize)
    {
        if (n == candidateBlockSize)
        {
            if (++candidateRepeats >= 4)
            {
                applyModelBlockSize (n);
                return n;
            }
        }
        else
        {
            candidateBlockSize = n;
            candidateRepeats = 1;
        }
    }
    else
    {
        candidateBlockSize = candidateRepeats = 0;
    }
    return 0;
}

bool GpuArbiter::isBranchUsable (bool stereo) const noexcept
{
    return allowed.load (std::memory_order_relaxed) && active.load (std::memory_order_relaxed) != 0 && client->isConfigured()
           && (! stereo || client->streams.load (std::memory_order_relaxed) == 2);
}

bool GpuArbiter::isHistoryReady (int n) const noexcept
{
    const auto slot = (size_t) maxModelBlock;
    return n <= maxModelBlock && historyL[0].size() >= slot && historyScratch.size() >= 2 * slot;
}

// ---- the GPU part of a model block (audio thread, engine mutex held) ---------------------------

ModelPairHost::RunOutcome GpuArbiter::runBlock (ModelPairHost& models, const float* inLeft, const float* inRight, int n,
                                                bool stereo, float* outLeft, float* outRight, const float*& activityLeft,
                                                const float*& activityRight) noexcept
{
    using Outcome = ModelPairHost::RunOutcome;
    // Offline rendering waits for the mutex as the CPU path does: a skipped block would be a
    // hole in a bounce, and nobody listens in real time.
    const auto lock = synchronous ? models.lock() : models.tryLockForBlock();
    if (! lock.owns_lock())
        return Outcome::busy;
    if (! client->isConfigured())
        return Outcome::unavailable;
    passSynchronousLocked();

    // Weights the housekeeping thread published since the last block become the current ones
    // here, and the GPU instance gets them for its next batch: a weight update never holds the
    // mutex, so it can never make this block find it taken.
    models.adoptPublishedWeightsLocked();
    if (! weightsRefused && (! stageWeightsLocked (models) || client->weightsRefused()))
    {
        weightsRefused = true;
        clientReleaseRequested = true;
    }

    if (switchOnResetRequested.load())
        resetClientForSwitchOnLocked();
    if (clientResetRequested.exchange (false, std::memory_order_relaxed))
    {
        client->reset();
        stateUntrusted = true;
    }
    if (startupRearmRequested.exchange (false, std::memory_order_relaxed))
    {
        // Back on after the CPU path: the CPU session holds the state after the block before
        // this one, which is where the GPU instance takes over (without it, from silence).
        // Offline there is no gate and the first blocks miss: computed on a cleared history
        // they come out near silent instead of repeating what played before the switch.
        clearHistory();
        if (! gpuStateBuffer.empty() && packCpuStateLocked (models, gpuStateBuffer))
            client->resetFromCpuState (gpuStateBuffer.data());
        else
        {
            client->reset();
            stateUntrusted = true;
        }
        armStartupGateLocked();
    }

    // Auto-retry: the degraded client has waited out its back-off; seed it from the CPU.
    if (client->degraded.load (std::memory_order_relaxed) && client->tryAutoRetry())
    {
        skipIdleReset = true;
        stateUntrusted = true;
        handOverStateToGpuLocked (models, n, stereo);
    }

    historyIndex = (historyIndex + 1) % historySlots;
    std::copy (inLeft, inLeft + n, historyL[(size_t) historyIndex].begin());
    if (stereo)
        std::copy (inRight, inRight + n, historyR[(size_t) historyIndex].begin());
    const auto aligned = (size_t) slotBack (pipelineDepth.load (std::memory_order_relaxed));
    activityLeft = historyL[aligned].data();
    activityRight = stereo ? historyR[aligned].data() : activityLeft;

    bool ok = true;
    if (! weightsRefused && ! client->degraded.load (std::memory_order_relaxed))
    {
        // The client only reads its inputs.
        float* inputs[2] = { const_cast<float*> (inLeft), const_cast<float*> (inRight) };
        float* outputs[2] = { outLeft, outRight };
        const bool delivered = client->process (inputs, outputs, n);
        if (! handleGpuStartupLocked (delivered, n, stereo, outLeft, outRight))
        {
            serveIdleGapLocked (models);
            ok = resolveGpuResultLocked (models, delivered, n, stereo, outLeft, outRight);
        }
    }
    else
    {
        // Degraded, or new weights refused: every block on the CPU, at the GPU path's delay.
        startupPending.store (false, std::memory_order_relaxed);
        ok = runCpuBlockLocked (models, n, stereo, outLeft, outRight);
    }
    // A CPU block played above has made any cross-fade owed to new weights; a GPU block plays
    // them without one (its instance takes them at its next batch). Either way a later CPU
    // block must not fade from weights that stopped playing long before.
    models.settleWeightFadeLocked();
    lastBlockOnGpu.store (ok, std::memory_order_relaxed);
    return ok ? Outcome::ran : Outcome::unavailable;
}

bool GpuArbiter::handleGpuStartupLocked (bool delivered, int n, bool stereo, float* outLeft, float* outRight) noexcept
{
    if (! startupPending.load (std::memory_order_relaxed))
        return false;

    const int w = warmupBlocks;
    bool success = false, over = false;
    if (w > 0)
        warmupBlocks = w - 1;
    else
    {
        ++startupBlocks;
        startupDeliveries = delivered ? startupDeliveries + 1 : 0;
        success = startupDeliveries >= 2;
        over = success || synchronous || (double) startupBlocks * n > lastPrepareRate * 0.25;
    }

    if (over)
    {
        startupPending.store (false, std::memory_order_relaxed);
        if (success)
        {
            client->idleGap = false;
            lastDiscontinuitySeq = client->discontinuitySeq();
            skipIdleReset = false;
            stateUntrusted = false;
            cpuHoldBlocks = 0;
        }
        return false;
    }

    // Hold: the pipeline fills; the GPU output is played as it arrives, silence otherwise.
    client->idleGap = false;
    lastDiscontinuitySeq = client->discontinuitySeq();
    skipIdleReset = false;
    cpuStateStale = true;
    if (w > 0 || ! delivered)
    {
        std::fill (outLeft, outLeft + n, 0.0f);
        if (stereo)
            std::fill (outRight, outRight + n, 0.0f);
    }
    return true;
}

void GpuArbiter::serveIdleGapLocked (ModelPairHost& models) noexcept
{
    if (! client->idleGap)
        return;
    client->idleGap = false;
    if (skipIdleReset)
    {
        skipIdleReset = false;
        return;
    }
    if (auto* session = models.audioNetLocked())
        session->resetState();
    cpuStateStale = true;
}

bool GpuArbiter::resolveGpuResultLocked (ModelPairHost& models, bool delivered, int n, bool stereo, float* outLeft,
                                         float* outRight) noexcept
{
    const uint64_t d = client->discontinuitySeq();
    if (d > lastDiscontinuitySeq)
    {
        lastDiscontinuitySeq = d;
        stateUntrusted = true;
    }

    if (delivered)
    {
        if (cpuHoldBlocks > 0)
        {
            --cpuHoldBlocks;
            const bool ok = runCpuBlockLocked (models, n, stereo, outLeft, outRight);
            if (cpuHoldBlocks == 0)
                stateUntrusted = false;
            return ok;
        }
        cpuStateStale = true;
        return true;
    }

    if (cpuStateStale)
    {
        // The GPU's own state after the block before the missed one, as far as it is at hand
        // (a host snapshot, or a state the back end serves at once): the audio thread never
        // waits for the GPU here.
        const uint64_t r = client->requestedSeq();
        if (r > 1 && ! gpuStateBuffer.empty())
        {
            double micros = 0.0;
            ++stateFetches;
            const bool fetched = client->copyStateAfter (r - 1, gpuStateBuffer.data(), quillfen::gpu::WaitLimit::noWait(), &micros);
            longestFetchMicros = std::max (longestFetchMicros, micros);
            if (fetched && unpackCpuStateLocked (models, gpuStateBuffer))
            {
                cpuStateStale = false;
                stateUntrusted = false;
            }
            else
                ++stateFetchFailures;
        }
    }
    cpuHoldBlocks = (cpuStateStale || stateUntrusted.load (std::memory_order_relaxed)) ? cpuHoldAfterMiss : 0;
    return runCpuBlockLocked (models, n, stereo, outLeft, outRight);
}

bool GpuArbiter::stageWeightsLocked (ModelPairHost& models) noexcept
{
    const uint64_t generation = models.weightsGenerationLocked();
    if (generation == stagedWeightsGeneration)
        return true;
    const auto& weights = models.weightsLocked();
    if (weights.size() != stagedWeightCounts.size()
        || ! client->updateWeights (weights.data(), stagedWeightCounts.data(), (int) weights.size()))
        return false;
    stagedWeightsGeneration = generation;
    return true;
}

bool GpuArbiter::runCpuBlockLocked (ModelPairHost& models, int n, bool stereo, float* outLeft, float* outRight) noexcept
{
    return catchUpCpuStateLocked (models, n, stereo) && runCpuOnHistoryLocked (models, n, stereo, outLeft, outRight);
}

bool GpuArbiter::catchUpCpuStateLocked (ModelPairHost& models, int n, bool stereo) noexcept
{
    if (! cpuStateStale)
        return true;
    // Two blocks of signal before the aligned one bring the state close to what the GPU held.
    const int depth = pipelineDepth.load (std::memory_order_relaxed);
    const bool ok = advanceCpuOnSlotLocked (models, slotBack (depth + 2), n, stereo)
                    && advanceCpuOnSlotLocked (models, slotBack (depth + 1), n, stereo);
    cpuStateStale = false;
    return ok;
}

bool GpuArbiter::runCpuOnHistoryLocked (ModelPairHost& models, int n, bool stereo, float* outLeft, float* outRight) noexcept
{
    cpuStateStale = false;
    const float* input = historyInput (slotBack (pipelineDepth.load (std::memory_order_relaxed)), n, stereo);
    // The output is copied out while the lock is still held, as the CPU path does. The next
    // block may come from the GPU, so a weight fade this block owes ends within it.
    return models.runLocked (input, n, stereo ? 2 : 1, outLeft, outRight, ModelPairHost::BlockUse::playedAlone)
           == ModelPairHost::RunOutcome::ran;
}

bool GpuArbiter::advanceCpuOnSlotLocked (ModelPairHost& models, int slot, int n, bool stereo) noexcept
{
    return models.runLocked (historyInput (slot, n, stereo), n, stereo ? 2 : 1, discardL.data(), discardR.data(),
                             ModelPairHost::BlockUse::stateOnly)
           == ModelPairHost::RunOutcome::ran;
}

void GpuArbiter::clearHistory() noexcept
{
    for (size_t i = 0; i < historyL.size(); ++i)
    {
        std::fill (historyL[i].begin(), historyL[i].end(), 0.0f);
        std::fill (historyR[i].begin(), historyR[i].end(), 0.0f);
    }
    historyIndex = 0;
}

const float* GpuArbiter::historyInput (int slot, int n, bool stereo) noexcept
{
    const auto& left = historyL[(size_t) slot];
    if (! stereo)
        return left.data();
    const auto& right = historyR[(size_t) slot];
    std::copy (left.begin(), left.begin() + n, historyScratch.begin());
    std::copy (right.begin(), right.begin() + n, historyScratch.begin() + n);
    return historyScratch.data();
}

void GpuArbiter::handOverStateToGpuLocked (ModelPairHost& models, int n, bool stereo) noexcept
{
    if (gpuStateBuffer.empty() || cpuStateStale)
        return;

    // The CPU state is after the aligned block's predecessor; the GPU needs the state after the
    // newest block, so advance a copy over the newest `pipelineDepth` blocks and put it back.
    bool ok = packCpuStateLocked (models, savedCpuState);
    if (ok)
    {
        for (int k = pipelineDepth.load (std::memory_order_relaxed) - 1; k >= 0 && ok; --k)
            ok = advanceCpuOnSlotLocked (models, slotBack (k), n, stereo);
        ok = ok && packCpuStateLocked (models, gpuStateBuffer);
        if (ok)
            client->resetFromCpuState (gpuStateBuffer.data());
        ok = unpackCpuStateLocked (models, savedCpuState) && ok;
    }

    if (ok)
    {
        ++handOvers;
        stateUntrusted = false;
        // The reset just requested is the hand-over itself, not a discontinuity.
        lastDiscontinuitySeq = client->discontinuitySeq();
        return;
    }
    ++handOverFailures;
    cpuStateStale = true;
    stateUntrusted = true;
}

bool GpuArbiter::packCpuStateLocked (ModelPairHost& models, std::vector<float>& destination) noexcept
{
    auto* session = models.audioNetLocked();
    if (session == nullptr)
        return false;
    SessionStateTensors tensors (*session);
    return packNetworkState (client->modelConfig(), client->streamCount(), client->stateFloatsPerStream(), tensors,
                             destination.data(), destination.size(), stateScratch);
}

bool GpuArbiter::unpackCpuStateLocked (ModelPairHost& models, const std::vector<float>& source) noexcept
{
    auto* session = models.audioNetLocked();
    if (session == nullptr)
        return false;
    SessionStateTensors tensors (*session);
    return unpackNetworkState (client->modelConfig(), client->streamCount(), client->stateFloatsPerStream(), tensors,
                               source.data(), source.size(), stateScratch);
}

// ---- queries -----------------------------------------------------------------------------------

int GpuArbiter::getLatencySamples (int modelBlockSize, int baseLatency) const noexcept
{
    if (allowed.load (std::memory_order_relaxed) && active.load (std::memory_order_relaxed) != 0 && client->isConfigured())
        return modelBlockSize * pipelineDepth.load (std::memory_order_relaxed) + baseLatency;
    return baseLatency;
}

int GpuArbiter::getMaxLatencySamples (int baseLatency) const noexcept
{
    if (eligible.load (std::memory_order_relaxed))
        return preparedBlockSize * pipelineDepth.load (std::memory_order_relaxed) + baseLatency;
    return baseLatency;
}

bool GpuArbiter::isStartupActive() const noexcept
{
    return startupPending.load() && allowed.load (std::memory_order_relaxed) && active.load (std::memory_order_relaxed) != 0
           && client->isConfigured() && ! client->degraded.load (std::memory_order_relaxed);
}

EngineStatus GpuArbiter::getEngineStatus() const noexcept
{
    const int s = client->status();
    if (s == 2 || s == 3)
    {
        if (! allowed.load (std::memory_order_relaxed))
            return engineStatusGpuUnavailable;
        if (enabled.load (std::memory_order_relaxed) == 0)
            return engineStatusGpuSwitchedOff;
    }
    return (EngineStatus) s;
}

void GpuArbiter::resetClientForSwitchOnLocked() noexcept
{
    switchOnResetRequested.store (false);
    client->resetBackoffAndState();
    stateUntrusted = true;
}

// ---- message thread ----------------------------------------------------------------------------

int GpuArbiter::setEnabled (bool on, std::mutex& engineMutex, bool adoptNow)
{
    // The audio thread makes its client calls under the same mutex, so the reset cannot meet a
    // submission; and only a real off-to-on change resets, so "on" while on keeps the GPU path,
    // as does "on" again before a held "off" reached the audio path. The switch comes from the
    // user's click on the message thread, which must not wait for a model load or a CPU block:
    // when the mutex is taken, the next GPU block resets the client (it takes the mutex anyway,
    // and uses the client only after the reset).
    if (on && enabled.load (std::memory_order_relaxed) == 0)
    {
        if (active.load (std::memory_order_relaxed) == 0)
        {
            std::unique_lock<std::mutex> lock (engineMutex, std::try_to_lock);
            if (lock.owns_lock())
                resetClientForSwitchOnLocked();
            else
                switchOnResetRequested.store (true);
        }
        if (prepareLockout)
        {
            prepareLockout = false;
            repeatedPrepares = 0;
            blockSizeLockout = false;
        }
    }
    const int previous = enabled.exchange (on ? 1 : 0);
    if (adoptNow)
        adoptSwitch();
    return previous;
}

void GpuArbiter::adoptSwitch() noexcept
{
    const int want = enabled.load (std::memory_order_relaxed);
    if (active.exchange (want, std::memory_order_relaxed) == want)
        return;
    // Back on, the history holds the blocks from before the switch went off: replaying them
    // would be old audio. The next GPU block seeds the instance from the CPU session and the
    // pipeline fills again in silence behind the start-up gate. Off, the CPU path first takes
    // the network's state over from the GPU.
    if (want != 0)
        startupRearmRequested.store (true, std::memory_order_relaxed);
    else
        cpuTakeOverRequested.store (lastBlockOnGpu.load (std::memory_order_relaxed), std::memory_order_relaxed);
}

void GpuArbiter::enterCpuPath (ModelPairHost& models, bool wait) noexcept
{
    startupPending.store (false, std::memory_order_relaxed);
    lastBlockOnGpu.store (false, std::memory_order_relaxed);
    if (! cpuTakeOverRequested.load (std::memory_order_relaxed))
        return;
    const auto lock = wait ? models.lock() : models.tryLock();
    if (! lock.owns_lock())
        return;
    cpuTakeOverRequested.store (false, std::memory_order_relaxed);
    if (client->isConfigured())
        takeStateFromGpuLocked (models);
}

void GpuArbiter::takeStateFromGpuLocked (ModelPairHost& models) noexcept
{
    // The CPU state is after the aligned block when the CPU computed it (miss, hold, degraded),
    // else the GPU's state after that block is fetched; a fetch that is not ready at once leaves
    // the CPU's own state, which the two blocks below bring close.
    const int n = gpuBlockSize;
    const bool stereo = client->streamCount() == 2;
    if (n <= 0 || ! isHistoryReady (n))
        return;
    if (cpuStateStale)
    {
        const uint64_t r = client->requestedSeq();
        double micros = 0.0;
        if (r >= 1 && ! gpuStateBuffer.empty()
            && client->copyStateAfter (r, gpuStateBuffer.data(), quillfen::gpu::WaitLimit::noWait(), &micros))
            unpackCpuStateLocked (models, gpuStateBuffer);
    }
    // Then over the blocks the GPU was given after the aligned one, oldest first.
    bool ok = true;
    for (int k = pipelineDepth.load (std::memory_order_relaxed) - 1; k >= 0 && ok; --k)
        ok = advanceCpuOnSlotLocked (models, slotBack (k), n, stereo);
    cpuStateStale = true;
    ++cpuTakeOvers;
}

} // namespace aureline
