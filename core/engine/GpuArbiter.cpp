// The GPU branch keeps the GPU path's timing (its output is the block submitted `pipelineDepth`
// blocks earlier). The network is stateful, so whenever the CPU stands in for the GPU it must
// compute the same delayed block from the state the GPU had (`GpuStateHandOver`, over the
// `GpuInputHistory`). The branch is only taken while the GPU client holds an instance, which
// needs a GPU back end.

#include "core/engine/GpuArbiter.h"

#include <algorithm>

namespace aureline
{

GpuArbiter::GpuArbiter (EngineMutex& engineMutex, WeightExchange& weightExchange, GpuPath path)
    : mutex (engineMutex), weights (weightExchange),
      client (path.engine != nullptr ? std::make_unique<quillfen::gpu::GpuEngineClient> (*path.engine, path.clock)
                                     : std::make_unique<quillfen::gpu::GpuEngineClient>()),
      backendInjected (path.engine != nullptr),
      watcher (std::move (path.clock))
{
}

// ---- set-up and host thread --------------------------------------------------------------------

void GpuArbiter::resetPipelineDepthLocked()
{
    pipelineDepth.store (2, std::memory_order_relaxed);
    client->setPipelineDepth (2);
}

void GpuArbiter::setSynchronous (bool on) noexcept
{
    if (on == synchronous)
        return;
    synchronous = on;
    // Called on the audio thread, which never waits for the engine mutex: the client learns of
    // the change under the mutex, at the next GPU block or preparation.
    synchronousChanged.store (true, std::memory_order_relaxed);
    if (on)
        startupGate.closeForOffline();
}

GpuArbiter::PrepareResult GpuArbiter::prepare (double r, int b, int c, bool resampling)
{
    const bool wasEligible = eligibility.isEligible();
    // The process-wide engine is only created for a preparation the GPU could take.
    const bool possible = ! resampling && isValidGpuBlockSize (b);
    const bool available = possible && (backendInjected || quillfen::gpu::GpuEngineClient::isEngineAvailable());

    PrepareResult result;
    result.eligible = eligibility.prepare (b, resampling, available);
    const auto verdict = watcher.prepare (r, b, c, wasEligible, result.eligible);
    userSwitch.followOnPrepare();

    if (result.eligible)
    {
        history.allocate();
        handOver.allocate();
        if (verdict.keepBlock != 0)
        {
            {
                const auto lock = mutex.lock();
                applyModelBlockSize (verdict.keepBlock);
            }
            watcher.settleAfterKeptBlock();
            result.keepBlock = verdict.keepBlock;
        }
    }
    return result;
}

void GpuArbiter::restartAfterPrepare()
{
    {
        const auto lock = mutex.lock();
        passSynchronousLocked();
        client->reset();
        handOver.markUntrusted();
        clientResetRequested = false;
        userSwitch.clearStartupRearmRequest();
        // The housekeeping thread may release the client's instance: it is read under the mutex.
        armStartupGateLocked();
    }
}

void GpuArbiter::armStartupGateLocked() noexcept
{
    handOver.restartLocked (*client);
    startupGate.arm (synchronous, depth());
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
    handOver.markUntrusted();
    clientResetRequested = false;
    userSwitch.clearStartupRearmRequest();
    handOver.restartLocked (*client);
    startupGate.armRealtime (depth());
}

void GpuArbiter::applyModelBlockSize (int b)
{
    history.clear();
    clientResetRequested = true;
    handOver.markUntrusted();
    watcher.adopt (b);
}

void GpuArbiter::configureLocked (int streams, double modelRate, const ModelPairHost::GpuModel& model)
{
    weightsRefused = false;
    clientReleaseRequested = false;
    if (! (eligibility.isEligible() && model.bytes != nullptr && model.length != 0))
    {
        client->release();
        return;
    }

    client->setSampleRate (modelRate);
    client->setPipelineDepth (depth());
    if (! client->configure ((uint32_t) model.key, model.bytes, model.length, streams, eligibility.getMaxGpuBlock()))
        return;

    // A hypernetwork whose outputs do not match the audio network's tensors keeps the GPU off.
    const auto& newest = weights.newestLocked();
    auto counts = weights.floatCountsLocked();
    if (newest.size() != counts.size() || ! client->updateWeights (newest.data(), counts.data(), (int) newest.size()))
    {
        client->release();
        return;
    }
    stagedWeightCounts = std::move (counts);
    stagedWeightsGeneration = weights.generationLocked();
    handOver.configureLocked (*client);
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
    if (! eligibility.isEligible())
        return 0;
    const auto verdict = watcher.watch (n, modelRate, client->isConfigured(), eligibility.getPreparedBlockSize());
    // The host changed its block size while the GPU path ran; the CPU path takes the network's
    // state over from the GPU.
    if (verdict.leftGpuPath)
        userSwitch.requestCpuTakeOverIfOnGpu();
    if (verdict.adopt != 0)
        applyModelBlockSize (verdict.adopt);
    return verdict.adopt;
}

bool GpuArbiter::isBranchUsable (bool stereo) const noexcept
{
    return watcher.isAllowed() && userSwitch.isActive() && client->isConfigured()
           && (! stereo || client->configuredStreams() == 2);
}

bool GpuArbiter::isHistoryReady (int n) const noexcept
{
    return history.isReady (n);
}

// ---- the GPU part of a model block (audio thread, engine mutex held) ---------------------------

ModelPairHost::RunOutcome GpuArbiter::runBlock (ModelPairHost& models, const float* inLeft, const float* inRight, int n,
                                                bool stereo, float* outLeft, float* outRight, const float*& activityLeft,
                                                const float*& activityRight) noexcept
{
    using Outcome = ModelPairHost::RunOutcome;
    // Offline rendering waits for the mutex as the CPU path does: a skipped block would be a
    // hole in a bounce, and nobody listens in real time.
    const auto lock = synchronous ? mutex.lock() : mutex.tryLockForBlock();
    if (! lock.owns_lock())
        return Outcome::busy;
    if (! client->isConfigured())
        return Outcome::unavailable;
    passSynchronousLocked();

    // Weights the housekeeping thread published since the last block become the current ones
    // here, and the GPU instance gets them for its next batch: a weight update never holds the
    // mutex, so it can never make this block find it taken.
    weights.adoptPublishedLocked();
    if (! weightsRefused && (! stageWeightsLocked() || client->weightsRefused()))
    {
        weightsRefused = true;
        clientReleaseRequested = true;
    }

    if (userSwitch.isSwitchOnResetRequested())
        resetClientForSwitchOnLocked();
    if (clientResetRequested.exchange (false, std::memory_order_relaxed))
    {
        client->reset();
        handOver.markUntrusted();
    }
    if (userSwitch.takeStartupRearmRequest())
    {
        // Back on after the CPU path: the CPU session holds the state after the block before
        // this one, which is where the GPU instance takes over (without it, from silence).
        // Offline there is no gate and the first blocks miss: computed on a cleared history
        // they come out near silent instead of repeating what played before the switch.
        history.clear();
        handOver.seedGpuFromCpuLocked (*client, models);
        armStartupGateLocked();
    }

    // Auto-retry: the degraded client has waited out its back-off; seed it from the CPU.
    if (client->isDegraded() && client->tryAutoRetry())
        handOver.afterAutoRetryLocked (*client, models, n, stereo, depth());

    history.push (inLeft, inRight, n, stereo);
    activityLeft = history.left (depth());
    activityRight = stereo ? history.right (depth()) : activityLeft;

    bool ok = true;
    if (! weightsRefused && ! client->isDegraded())
    {
        // The client only reads its inputs.
        float* inputs[2] = { const_cast<float*> (inLeft), const_cast<float*> (inRight) };
        float* outputs[2] = { outLeft, outRight };
        const bool delivered = client->process (inputs, outputs, n);
        const auto gate = startupGate.step (delivered, n, synchronous, watcher.getPreparedRate());
        if (gate == GpuStartupGate::Step::holdPlaying || gate == GpuStartupGate::Step::holdSilent)
        {
            // Hold: the pipeline fills; the GPU output is played as it arrives, silence otherwise.
            handOver.startupHoldingLocked (*client);
            if (gate == GpuStartupGate::Step::holdSilent)
            {
                std::fill (outLeft, outLeft + n, 0.0f);
                if (stereo)
                    std::fill (outRight, outRight + n, 0.0f);
            }
        }
        else
        {
            if (gate == GpuStartupGate::Step::passed)
                handOver.startupPassedLocked (*client);
            handOver.serveIdleGapLocked (*client, models);
            ok = handOver.resolveGpuResultLocked (*client, models, delivered, n, stereo, depth(), outLeft, outRight);
        }
    }
    else
    {
        // Degraded, or new weights refused: every block on the CPU, at the GPU path's delay.
        startupGate.close();
        ok = handOver.runCpuBlockLocked (models, n, stereo, depth(), outLeft, outRight);
    }
    // A CPU block played above has made any cross-fade owed to new weights; a GPU block plays
    // them without one (its instance takes them at its next batch). Either way a later CPU
    // block must not fade from weights that stopped playing long before.
    weights.settleLocked();
    userSwitch.noteBlockOnGpu (ok);
    return ok ? Outcome::ran : Outcome::unavailable;
}

bool GpuArbiter::stageWeightsLocked() noexcept
{
    const uint64_t generation = weights.generationLocked();
    if (generation == stagedWeightsGeneration)
        return true;
    const auto& newest = weights.newestLocked();
    if (newest.size() != stagedWeightCounts.size()
        || ! client->updateWeights (newest.data(), stagedWeightCounts.data(), (int) newest.size()))
        return false;
    stagedWeightsGeneration = generation;
    return true;
}

// ---- queries -----------------------------------------------------------------------------------

int GpuArbiter::pipelineBlock (int modelBlockSize) const noexcept
{
    return watcher.isAllowed() && userSwitch.isActive() && client->isConfigured() ? modelBlockSize : 0;
}

int GpuArbiter::maxPipelineBlock() const noexcept
{
    return eligibility.isEligible() ? eligibility.getPreparedBlockSize() : 0;
}

bool GpuArbiter::isStartupActive() const noexcept
{
    return startupGate.isPending() && watcher.isAllowed() && userSwitch.isActive() && client->isConfigured()
           && ! client->isDegraded();
}

EngineStatus GpuArbiter::getEngineStatus() const noexcept
{
    using Status = quillfen::gpu::GpuEngineClient::Status;
    const auto s = client->status();
    switch (s)
    {
        case Status::noBackend:
            return engineStatusNoBackend;
        case Status::notConfigured:
            return engineStatusGpuUnavailable;
        case Status::running:
        case Status::degraded:
            if (! watcher.isAllowed())
                return engineStatusGpuUnavailable;
            if (! userSwitch.isEnabled())
                return engineStatusGpuSwitchedOff;
            return s == Status::running ? engineStatusGpu : engineStatusDegraded;
    }
    return engineStatusNoBackend;
}

void GpuArbiter::resetClientForSwitchOnLocked() noexcept
{
    userSwitch.clearSwitchOnResetRequest();
    client->resetBackoffAndState();
    handOver.markUntrusted();
}

// ---- message thread ----------------------------------------------------------------------------

int GpuArbiter::setEnabled (bool on, bool adoptNow)
{
    // The audio thread makes its client calls under the same mutex, so the reset cannot meet a
    // submission; and only a real off-to-on change resets, so "on" while on keeps the GPU path,
    // as does "on" again before a held "off" reached the audio path. The switch comes from the
    // user's click on the message thread, which must not wait for a model load or a CPU block:
    // when the mutex is taken, the next GPU block resets the client (it takes the mutex anyway,
    // and uses the client only after the reset).
    if (on && ! userSwitch.isEnabled())
    {
        if (! userSwitch.isActive())
        {
            const auto lock = mutex.tryLock();
            if (lock.owns_lock())
                resetClientForSwitchOnLocked();
            else
                userSwitch.requestSwitchOnReset();
        }
        watcher.liftPrepareLockout();
    }
    const int previous = userSwitch.exchangeEnabled (on);
    if (adoptNow)
        adoptSwitch();
    return previous;
}

void GpuArbiter::adoptSwitch() noexcept
{
    userSwitch.adopt();
}

void GpuArbiter::enterCpuPath (ModelPairHost& models, bool wait) noexcept
{
    startupGate.close();
    userSwitch.noteBlockOnGpu (false);
    if (! userSwitch.isCpuTakeOverRequested())
        return;
    const auto lock = wait ? mutex.lock() : mutex.tryLock();
    if (! lock.owns_lock())
        return;
    userSwitch.clearCpuTakeOverRequest();
    if (! client->isConfigured())
        return;
    const int n = watcher.getGpuBlockSize();
    if (n <= 0 || ! history.isReady (n))
        return;
    handOver.takeStateFromGpuLocked (*client, models, n, depth());
}

} // namespace aureline
