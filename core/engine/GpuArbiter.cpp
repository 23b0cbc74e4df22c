// The GPU branch keeps the GPU path's timing (its output is the block submitted `pipelineDepth`
// blocks earlier); the engine computes that block on the CPU, as the degraded GPU path does,
// until the arbitration between GPU results and CPU computation lands here. The branch is only
// taken while the GPU client holds an instance, which needs a GPU back end.

#include "core/engine/GpuArbiter.h"

#include <algorithm>
#include <chrono>

#include "core/engine/EngineLimits.h"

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
    client.setPipelineDepth (2);
}

void GpuArbiter::setSynchronous (bool on)
{
    if (on == synchronous)
        return;
    synchronous = on;
    client.setSynchronous (on);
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
    const uint64_t now = monotonicNanos();
    const bool recentSwitch = switchTimeNs != 0 && now - switchTimeNs < 1000000000ull;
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
    result.eligible = ! resampling && isValidGpuBlockSize (b) && quillfen::gpu::GpuEngineClient::isEngineAvailable();
    eligible.store (result.eligible, std::memory_order_relaxed);
    allowed.store (result.eligible, std::memory_order_relaxed);
    preparedBlockSize = b;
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
        client.reset();
        stateUntrusted = true;
    }
    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    warmupBlocks = synchronous ? 0 : pipelineDepth.load (std::memory_order_relaxed);
    startupPending = ! synchronous;
}

void GpuArbiter::restartLocked() noexcept
{
    client.reset();
    stateUntrusted = true;
    warmupBlocks = pipelineDepth.load (std::memory_order_relaxed);
    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    startupPending = true;
}

void GpuArbiter::applyModelBlockSize (int b)
{
    gpuBlockSize = b;
    for (size_t i = 0; i < historyL.size(); ++i)
    {
        std::fill (historyL[i].begin(), historyL[i].end(), 0.0f);
        std::fill (historyR[i].begin(), historyR[i].end(), 0.0f);
    }
    historyIndex = 0;
    client.reset();
    stateUntrusted = true;
    allowed.store (true, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    samplesAtGpuBlock = 0.0;
    switchTimeNs = monotonicNanos();
}

void GpuArbiter::configureLocked (int streams, double modelRate, int modelKey, const uint8_t* audioNetBytes,
                                  size_t audioNetLength, const std::vector<float*>& weights, bool havePair)
{
    if (! (eligible.load (std::memory_order_relaxed) && havePair && audioNetBytes != nullptr && audioNetLength != 0))
    {
        client.release();
        return;
    }

    client.setSampleRate (modelRate);
    client.setPipelineDepth (pipelineDepth.load (std::memory_order_relaxed));
    if (! client.configure ((uint32_t) modelKey, audioNetBytes, audioNetLength, streams, maxGpuBlock.load (std::memory_order_relaxed)))
        return;

    client.updateWeights (weights.data(), (int) weights.size());

    const auto c = (size_t) client.streamCount();
    const auto f = (size_t) client.stateFloatsPerStream();
    gpuStateBuffer.assign (c * f, 0.0f);
    savedCpuState.assign (c * f, 0.0f);

    const auto& config = client.modelConfig();
    size_t largest = 0;
    for (int i = 0; i < quillfen::gpu::kLayerCount; ++i)
        largest = std::max (largest, (size_t) config.layerStateFloats (i) * c);
    stateScratch.assign (largest, 0.0f);
}

void GpuArbiter::updateWeightsLocked (const std::vector<float*>& weights)
{
    if (client.isConfigured())
        client.updateWeights (weights.data(), (int) weights.size());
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
        // The host changed its block size while the GPU path ran.
        allowed.store (false, std::memory_order_relaxed);
        switchTimeNs = monotonicNanos();
        if (samplesAtGpuBlock < modelRate * 10.0)
            blockSizeLockout = true;
        samplesAtGpuBlock = 0.0;
        candidateBlockSize = candidateRepeats = 0;
        return 0;
    }

    samplesAtGpuBlock += n;
    if (blockSizeLockout.load (std::memory_order_relaxed) || ! client.isConfigured())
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
    return allowed.load (std::memory_order_relaxed) && enabled.load (std::memory_order_relaxed) != 0 && client.isConfigured()
           && (! stereo || client.streams == 2);
}

bool GpuArbiter::isHistoryReady (int n) const noexcept
{
    const auto slot = (size_t) maxModelBlock;
    return n <= maxModelBlock && historyL[0].size() >= slot && historyScratch.size() >= 2 * slot;
}

void GpuArbiter::pushHistory (const float* left, const float* right, int n, bool stereo, const float*& alignedLeft,
                              const float*& alignedRight, const float*& alignedPlanar) noexcept
{
    historyIndex = (historyIndex + 1) % historySlots;
    std::copy (left, left + n, historyL[(size_t) historyIndex].begin());
    if (stereo)
        std::copy (right, right + n, historyR[(size_t) historyIndex].begin());

    const int depth = pipelineDepth.load (std::memory_order_relaxed);
    const auto aligned = (size_t) ((historyIndex - depth + historySlots) % historySlots);
    alignedLeft = historyL[aligned].data();
    alignedRight = historyR[aligned].data();
    alignedPlanar = alignedLeft;
    if (stereo)
    {
        std::copy (historyL[aligned].begin(), historyL[aligned].begin() + n, historyScratch.begin());
        std::copy (historyR[aligned].begin(), historyR[aligned].begin() + n, historyScratch.begin() + n);
        alignedPlanar = historyScratch.data();
    }
}

// ---- queries -----------------------------------------------------------------------------------

int GpuArbiter::getLatencySamples (int modelBlockSize, int baseLatency) const noexcept
{
    if (allowed.load (std::memory_order_relaxed) && enabled.load (std::memory_order_relaxed) != 0 && client.isConfigured())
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
    return startupPending.load() && allowed.load (std::memory_order_relaxed) && enabled.load (std::memory_order_relaxed) != 0
           && client.isConfigured() && ! client.degraded.load (std::memory_order_relaxed);
}

EngineStatus GpuArbiter::getEngineStatus() const noexcept
{
    const int s = client.status();
    if (s == 2 || s == 3)
    {
        if (! allowed.load (std::memory_order_relaxed))
            return engineStatusGpuUnavailable;
        if (enabled.load (std::memory_order_relaxed) == 0)
            return engineStatusGpuSwitchedOff;
    }
    return (EngineStatus) s;
}

// ---- message thread ----------------------------------------------------------------------------

int GpuArbiter::setEnabled (bool on, std::mutex& engineMutex)
{
    if (on)
    {
        const std::lock_guard<std::mutex> lock (engineMutex);
        client.resetBackoffAndState();
        stateUntrusted = true;
        if (prepareLockout)
        {
            prepareLockout = false;
            repeatedPrepares = 0;
            blockSizeLockout = false;
        }
    }
    return enabled.exchange (on ? 1 : 0);
}

} // namespace aureline
