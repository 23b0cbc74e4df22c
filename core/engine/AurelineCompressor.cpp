// The engine's state, construction, preparation, resets, setters and queries.

#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline
{
namespace
{
    // Resampling staging holds one host chunk plus the few samples the interpolators carry.
    constexpr int defaultResampleChunk = 4096;
    constexpr int stageMargin = 16;

    // Host blocks are resampled in pieces of at most this many samples, so the staging buffers
    // sized in prepare also serve a host that exceeds its announced block size.
    int chunkFor (int maximumBlockSize) noexcept
    {
        return std::max (maximumBlockSize, 512);
    }
} // namespace

AurelineCompressor::AurelineCompressor()
{
    resetResamplers();
}

AurelineCompressor::~AurelineCompressor()
{
    // The housekeeping thread uses everything below; it must be gone before any of it is.
    housekeeping.stop();
}

// ---- set-up ------------------------------------------------------------------------------------

bool AurelineCompressor::buildResourcePaths (const std::string& base)
{
    static const char* const names[16] = { "common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel",
                                           "common3", "tableL", "common4", "styleL", "sec3", "paramIn", "sec4", "paramOut" };
    const auto folder = base + "/../Resources";
    for (size_t i = 0; i < resourcePaths.size(); ++i)
        resourcePaths[i] = folder + "/" + names[i] + ".rsc";
    return true;
}

void AurelineCompressor::allocateBuffers()
{
    fifoCount = 0;
    fifoL.assign ((size_t) maxModelBlock, 0.0f);
    fifoR.assign ((size_t) maxModelBlock, 0.0f);
    outRingL = std::make_unique<SampleRing> (ringCapacity, ringGap);
    outRingR = std::make_unique<SampleRing> (ringCapacity, ringGap);
    activityRing = std::make_unique<SampleRing> (ringCapacity, ringGap);
    silentSamples = silentSamplesIdle;
    gateGain = 0.0f;
    planarScratch.assign (2 * (size_t) maxModelBlock, 0.0f);

    // Until the first preparation, the resampling path can already take blocks of any length.
    resampleChunk = defaultResampleChunk;
    const int stage = resampleStageCapacity();
    hostStage.setSize (2, resampleChunk + stageMargin);
    modelStage.setSize (2, stage);
    hostStage.clear();
    modelStage.clear();
    hostStageCount = modelStageCount = 0;
}

void AurelineCompressor::startHousekeeping()
{
    housekeeping.start ([this] { serviceTick(); });
}

void AurelineCompressor::resetPipelineDepth()
{
    pipelineDepth.store (2, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock (mutex);
    gpuClient.setPipelineDepth (2);
}

void AurelineCompressor::resetResamplers() noexcept
{
    for (auto& r : inputResamplers)
        r.reset();
    for (auto& r : outputResamplers)
        r.reset();
    hostStageCount = modelStageCount = 0;

    // Each Lagrange interpolator delays by two samples of its input, so from their fresh start
    // the path would delay by 131 host samples at half rate and 518 at double rate, against
    // the 133 and 517 the engine reports. At half rate two silent host samples lead the input;
    // at double rate both interpolators start half-way between samples (input 1.5, output
    // 1.25), which takes one sample off while every model sample is still read only once it
    // has been made.
    double inputPhase = 1.0, outputPhase = 1.0;
    int leadingSilence = 0;
    if (resampleRatio > 1.0)
    {
        inputPhase = 1.5;
        outputPhase = 1.25;
    }
    else if (resampleRatio < 1.0)
    {
        leadingSilence = 2;
    }

    // A fresh interpolator stands at 1.0; one output made at speed x from one (silent) input
    // leaves it at x, with its history still silent.
    const float silence = 0.0f;
    float discarded = 0.0f;
    if (inputPhase != 1.0)
        for (auto& r : inputResamplers)
            r.process (inputPhase, &silence, &discarded, 1);
    if (outputPhase != 1.0)
        for (auto& r : outputResamplers)
            r.process (outputPhase, &silence, &discarded, 1);
    inputResamplePosition = inputPhase;
    outputResamplePosition = outputPhase;

    if (leadingSilence > 0 && hostStage.getNumSamples() >= leadingSilence)
    {
        for (int c = 0; c < hostStage.getNumChannels(); ++c)
            std::fill (hostStage.getWritePointer (c), hostStage.getWritePointer (c) + leadingSilence, 0.0f);
        hostStageCount = leadingSilence;
    }
}

int AurelineCompressor::resampleStageCapacity() const noexcept
{
    // The model side of the slowest family (host at half the model rate) holds twice the chunk.
    return 2 * (resampleChunk + stageMargin) + stageMargin;
}

// ---- parameter setters -------------------------------------------------------------------------

void AurelineCompressor::setGain (float value)
{
    const float held = conditioningGain.load (std::memory_order_relaxed);
    // A NaN on either side never compares equal, so it always asks for new weights.
    if (! (value == held))
    {
        conditioningGain.store (value, std::memory_order_relaxed);
        weightsRequested = true;
    }
}

void AurelineCompressor::setDualMono (bool on)
{
    dualMono = on;
    if (stereoInput.load (std::memory_order_relaxed))
        reprimeRequested = true;
}

void AurelineCompressor::setQuality (float value)
{
    if (! (value == quality.load()))
    {
        quality = value;
        reloadRequested = true;
    }
}

void AurelineCompressor::setAutoGainEnabled (bool on)
{
    if (on && ! autoGainEnabled.load())
        autoGainJustEnabled = true;
    autoGainEnabled = on;
}

void AurelineCompressor::setAutoGainMode (float value)
{
    const long rounded = std::isfinite (value) ? std::lround (value) : 2;
    autoGainMode = (int) juce::jlimit (0L, 2L, rounded);
}

// ---- rules -------------------------------------------------------------------------------------

int AurelineCompressor::setupSampleRate (double r)
{
    if (r == 44100.0 || r == 48000.0 || r == 88200.0 || r == 96000.0)
    {
        resampling.store (false, std::memory_order_relaxed);
        modelRate.store (r, std::memory_order_relaxed);
        baseLatency.store (256, std::memory_order_relaxed);
        return 0;
    }
    if (r == 22050.0 || r == 24000.0)
    {
        resampleRatio = 0.5;
        resampling.store (true, std::memory_order_relaxed);
        modelRate.store (2.0 * r, std::memory_order_relaxed);
        baseLatency.store (133, std::memory_order_relaxed); // 256 x 0.5 + the two interpolators
        return 0;
    }
    if (r == 176400.0 || r == 192000.0)
    {
        resampleRatio = 2.0;
        resampling.store (true, std::memory_order_relaxed);
        modelRate.store (r / 2.0, std::memory_order_relaxed);
        baseLatency.store (517, std::memory_order_relaxed); // 256 x 2 + the two interpolators
        return 0;
    }
    return 1;
}

int AurelineCompressor::roundToModelBlock (int b) noexcept
{
    if (b > maxModelBlock)
        return maxModelBlock;
    if (b % 256 == 0)
        return b;
    const int rounded = (int) (std::trunc ((float) b / 256.0f) * 256.0f);
    return std::clamp (rounded, 256, maxModelBlock);
}

bool AurelineCompressor::isValidGpuBlockSize (int b) noexcept
{
    return b >= 256 && b <= maxModelBlock && b % 256 == 0;
}

uint64_t AurelineCompressor::monotonicNanos() noexcept
{
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int AurelineCompressor::streamsFor (int channels) const noexcept
{
    // Channels beyond the second are left alone; the first two are framed as stereo.
    return (channels >= 2 && dualMono.load (std::memory_order_relaxed)) ? 2 : 1;
}

// ---- preparation -------------------------------------------------------------------------------

void AurelineCompressor::prepare (double r, int b, int c)
{
    // An unsupported rate keeps the previous family; process raises the alert.
    setupSampleRate (r);

    if (outRingL == nullptr)
        allocateBuffers();

    // Sized here, never on the audio thread: the resampling path's staging for this block size.
    resampleChunk = chunkFor (b);
    if (hostStage.getNumSamples() < resampleChunk + stageMargin)
        hostStage.setSize (2, resampleChunk + stageMargin);
    if (modelStage.getNumSamples() < resampleStageCapacity())
        modelStage.setSize (2, resampleStageCapacity());
    resetStreams();
    streamResetRequested.store (false);

    const double rateOfModel = modelRate.load (std::memory_order_relaxed);
    meter.prepare (rateOfModel, 5.0, 0.2, 0.4, -60.0, -70.0, 2.0, 0.0132);
    trackCorrectionDb = 0.0f;
    trackCorrecting = false;
    lastBaseLevelDb = autoGainBaseDb.load (std::memory_order_relaxed);

    // Quick re-preparation: a host that prepares again and again right after the GPU path was
    // switched off would otherwise keep switching it back on.
    const bool same = r == lastPrepareRate && b == lastPrepareBlock && c == lastPrepareChannels;
    const uint64_t now = monotonicNanos();
    const bool recentSwitch = gpuSwitchTimeNs != 0 && now - gpuSwitchTimeNs < 1000000000ull;
    const bool wasEligible = gpuEligible.load (std::memory_order_relaxed);
    const bool quick = same && wasEligible && recentSwitch;
    const bool allowedBefore = gpuAllowed.load (std::memory_order_relaxed);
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
    gpuSwitchTimeNs = 0;

    const bool eligible = ! resampling.load (std::memory_order_relaxed) && isValidGpuBlockSize (b)
                          && quillfen::gpu::GpuEngineClient::isEngineAvailable();
    gpuEligible.store (eligible, std::memory_order_relaxed);
    gpuAllowed.store (eligible, std::memory_order_relaxed);
    preparedBlockSize = b;
    candidateBlockSize = candidateRepeats = 0;
    blockSizeLockout = false;
    samplesAtGpuBlock = 1e15;

    if (eligible)
    {
        if (prepareLockout)
        {
            blockSizeLockout = true;
            gpuAllowed.store (false, std::memory_order_relaxed);
        }
        else if (quick && ! wasAllowed)
        {
            gpuAllowed.store (false, std::memory_order_relaxed);
        }
        maxGpuBlock.store (std::max (4096, 2 * b), std::memory_order_relaxed);
        gpuBlockSize = b;

        hostBlockSize.store (b, std::memory_order_relaxed);
        modelBlockSize.store (b, std::memory_order_relaxed);
        blockOutL.assign ((size_t) maxModelBlock, 0.0f);
        blockOutR.assign ((size_t) maxModelBlock, 0.0f);
        historyScratch.assign (2 * (size_t) maxModelBlock, 0.0f);
        for (size_t i = 0; i < historyL.size(); ++i)
        {
            historyL[i].assign ((size_t) maxModelBlock, 0.0f);
            historyR[i].assign ((size_t) maxModelBlock, 0.0f);
        }
        historyIndex = 0;
    }

    if (eligible && keepAdopted && ! prepareLockout)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            applyModelBlockSize (previousGpuBlock);
        }
        samplesAtGpuBlock = 1e15;
        gpuSwitchTimeNs = 0;
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        gpuClient.reset();
        gpuStateUntrusted = true;
    }

    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    warmupBlocks = synchronous ? 0 : pipelineDepth.load (std::memory_order_relaxed);
    gpuStartupPending = ! synchronous;

    configureGpuEngine (streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1));

    // The meter compares each output block with the input that produced it, in model samples.
    const double ratio = resampling.load (std::memory_order_relaxed) ? resampleRatio : 1.0;
    const int d = (int) std::lround (getLatencySamples() / ratio);
    int dmax = d;
    if (gpuEligible.load (std::memory_order_relaxed))
        dmax = std::max (d, (int) std::lround ((preparedBlockSize * pipelineDepth.load (std::memory_order_relaxed)
                                                + baseLatency.load (std::memory_order_relaxed)) / ratio));
    meter.setInputDelay (d, dmax);
}

void AurelineCompressor::setSynchronous (bool on)
{
    if (on == synchronous)
        return;
    synchronous = on;
    gpuClient.setSynchronous (on);
    if (on)
    {
        gpuStartupPending = false;
        warmupBlocks = 0;
    }
}

// ---- resets ------------------------------------------------------------------------------------

void AurelineCompressor::resetStreams() noexcept
{
    if (outRingL != nullptr)
        outRingL->reset();
    if (outRingR != nullptr)
        outRingR->reset();
    if (activityRing != nullptr)
        activityRing->reset();
    silentSamples = silentSamplesIdle;
    gateGain = 0.0f;
    fifoCount = 0;
    resetResamplers();
}

void AurelineCompressor::applyPendingStreamReset() noexcept
{
    // Acquire pairs with the housekeeping thread's raise, which follows its session changes.
    if (streamResetRequested.exchange (false, std::memory_order_acquire))
        resetStreams();
}

void AurelineCompressor::reset()
{
    resetStreams();

    // Never wait here: when the housekeeping thread holds the lock, the GPU side stays as it is.
    std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);
    if (! lock.owns_lock())
        return;
    gpuClient.reset();
    gpuStateUntrusted = true;
    warmupBlocks = pipelineDepth.load (std::memory_order_relaxed);
    startupDeliveries = startupBlocks = 0;
    cpuHoldBlocks = 0;
    gpuStartupPending = true;
}

// ---- queries -----------------------------------------------------------------------------------

int AurelineCompressor::getLatencySamples() const
{
    const int base = baseLatency.load (std::memory_order_relaxed);
    if (gpuAllowed.load (std::memory_order_relaxed) && gpuEnabled.load (std::memory_order_relaxed) != 0
        && gpuClient.isConfigured())
        return modelBlockSize.load (std::memory_order_relaxed) * pipelineDepth.load (std::memory_order_relaxed) + base;
    return base;
}

int AurelineCompressor::getMaxLatencySamples() const
{
    const int base = baseLatency.load (std::memory_order_relaxed);
    if (gpuEligible.load (std::memory_order_relaxed))
        return preparedBlockSize * pipelineDepth.load (std::memory_order_relaxed) + base;
    return base;
}

bool AurelineCompressor::isReady() const
{
    return ! reloadRequested.load() && ! reprimeRequested.load() && pairLoaded.load() && ! runtimeFailed.load();
}

bool AurelineCompressor::isGpuStartupActive() const
{
    return gpuStartupPending.load() && gpuAllowed.load (std::memory_order_relaxed)
           && gpuEnabled.load (std::memory_order_relaxed) != 0 && gpuClient.isConfigured()
           && ! gpuClient.degraded.load (std::memory_order_relaxed);
}

EngineStatus AurelineCompressor::getEngineStatus() const
{
    const int s = gpuClient.status();
    if (s == 2 || s == 3)
    {
        if (! gpuAllowed.load (std::memory_order_relaxed))
            return engineStatusGpuUnavailable;
        if (gpuEnabled.load (std::memory_order_relaxed) == 0)
            return engineStatusGpuSwitchedOff;
        return (EngineStatus) s;
    }
    return (EngineStatus) s;
}

bool AurelineCompressor::isGpuEnabled() const
{
    return gpuEnabled.load (std::memory_order_relaxed) != 0;
}

int AurelineCompressor::setGpuEnabled (bool on)
{
    if (on)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        gpuClient.resetBackoffAndState();
        gpuStateUntrusted = true;
        if (prepareLockout)
        {
            prepareLockout = false;
            repeatedPrepares = 0;
            blockSizeLockout = false;
        }
    }
    return gpuEnabled.exchange (on ? 1 : 0);
}

} // namespace aureline
