#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/engine/EngineLimits.h"
#include "core/engine/models/ModelPairLoader.h"
#include "core/resources/ModelPairFiles.h"

namespace aureline
{

AurelineCompressor::AurelineCompressor (GpuPath gpuPath) : gpu (mutex, weights, std::move (gpuPath))
{
    setupSampleRate (familyRate.load (std::memory_order_relaxed));
    framing.allocate();
    resampler.reset (latencyPlan().getRatio());
    planRuns (hostBlockSize.load (std::memory_order_relaxed));
}

AurelineCompressor::~AurelineCompressor()
{
    // The housekeeping thread uses every part; it must be gone before any of them is.
    housekeeping.stop();
}

// ---- set-up ------------------------------------------------------------------------------------

void AurelineCompressor::setModuleFolder (const std::string& moduleFolder)
{
    models.setModuleFolder (moduleFolder);
    framing.allocate();
}

void AurelineCompressor::setTickObserver (std::function<void()> observer)
{
    housekeeping.setTickObserver (std::move (observer));
}

void AurelineCompressor::startHousekeeping()
{
    housekeeping.start (*this);
}

void AurelineCompressor::stopHousekeeping()
{
    housekeeping.stop();
}

void AurelineCompressor::resetPipelineDepth()
{
    const auto lock = mutex.lock();
    gpu.resetPipelineDepthLocked();
}

// ---- parameter setters -------------------------------------------------------------------------

void AurelineCompressor::setGain (float value)
{
    const float held = conditioningGain.load (std::memory_order_relaxed);
    // A NaN on either side never compares equal, so it always asks for new weights.
    if (! (value == held))
    {
        conditioningGain.store (value, std::memory_order_relaxed);
        housekeeping.requestWeights();
    }
}

void AurelineCompressor::setDualMono (bool on)
{
    dualMono = on;
    if (! admission.holdSwitch() && stereoInput.load (std::memory_order_relaxed))
        housekeeping.requestReprime();
}

void AurelineCompressor::setQuality (float value)
{
    if (! (value == quality.load()))
    {
        quality = value;
        if (! admission.holdSwitch())
            housekeeping.requestReload();
    }
}

// ---- rules -------------------------------------------------------------------------------------

int AurelineCompressor::setupSampleRate (double r)
{
    const auto plan = LatencyPlan::forHostRate (r);
    if (! plan)
        return 1;
    familyRate.store (r, std::memory_order_relaxed);
    models.setWeightFadeLength ((int) std::lround (weightFadeSeconds * plan->getModelRate()));
    return 0;
}

LatencyPlan AurelineCompressor::latencyPlan() const noexcept
{
    // Only rates a family serves are stored.
    return LatencyPlan::forHostRate (familyRate.load (std::memory_order_relaxed)).value_or (LatencyPlan());
}

int AurelineCompressor::roundToModelBlock (int b) noexcept
{
    if (b > maxModelBlock)
        return maxModelBlock;
    if (b % 256 == 0)
        return b;
    const int rounded = (int) (std::trunc ((float) b / 256.0f) * 256.0f);
    return std::clamp (rounded, 256, (int) maxModelBlock);
}

std::vector<int> AurelineCompressor::modelBlockLengthsUpTo (int longestModelRateBlock)
{
    std::vector<int> lengths;
    const int longest = roundToModelBlock (std::max (longestModelRateBlock, 256));
    for (int n = 256; n <= longest; n += 256)
        lengths.push_back (n);
    return lengths;
}

void AurelineCompressor::planRuns (int hostBlock)
{
    // Host blocks of any length up to the prepared one may come, each rounded to its own model
    // block; the resampled families run twice or half as many samples as the host gives. No
    // model block is longer than the plan's longest, that of an earlier preparation included.
    auto lengths = modelBlockLengthsUpTo (latencyPlan().longestModelRun (hostBlock));
    longestPlannedRun = lengths.back();
    if (modelBlockSize.load (std::memory_order_relaxed) > longestPlannedRun)
        modelBlockSize.store (longestPlannedRun, std::memory_order_relaxed);
    models.setRunPlan ({ std::move (lengths), framing.streamInput (0), framing.planarBuffer() });
}

int AurelineCompressor::streamsFor (int channels) const noexcept
{
    // Channels beyond the second are left alone; the first two are framed as stereo.
    return (channels >= 2 && dualMono.load (std::memory_order_relaxed)) ? 2 : 1;
}

int AurelineCompressor::currentStreams() const noexcept
{
    return streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1);
}

long AurelineCompressor::latencyInModelSamples() const noexcept
{
    return latencyPlan().toModelSamples (getLatencySamples());
}

// ---- preparation -------------------------------------------------------------------------------

void AurelineCompressor::prepare (double r, int b, int c)
{
    // An unsupported rate keeps the previous family; process raises the alert.
    setupSampleRate (r);

    framing.allocate();
    resampler.allocate (b);
    // The host starts its signal afresh too (the processor clears its dry path).
    inputTaken = false;
    missingTail = 0;
    resetStreams();
    housekeeping.dropStreamReset();

    autoGain.prepare (latencyPlan().getModelRate());

    int plannedBlock = b;
    const auto gpuPrepared = gpu.prepare (r, b, c, isResampling());
    if (gpuPrepared.eligible)
    {
        const int block = gpuPrepared.keepBlock != 0 ? gpuPrepared.keepBlock : b;
        hostBlockSize.store (block, std::memory_order_relaxed);
        modelBlockSize.store (block, std::memory_order_relaxed);
        plannedBlock = std::max (b, block);
    }
    gpu.restartAfterPrepare();
    planRuns (plannedBlock);

    configureGpuEngine (currentStreams());

    // The meter compares each output block with the input that produced it, in model samples.
    const int d = (int) latencyInModelSamples();
    const int dmax = std::max (d, (int) latencyPlan().toModelSamples (getMaxLatencySamples()));
    autoGain.setMeterDelay (d, dmax);
}

void AurelineCompressor::setSynchronous (bool on) noexcept
{
    offline.store (on, std::memory_order_relaxed);
    gpu.setSynchronous (on);
}

// ---- resets ------------------------------------------------------------------------------------

void AurelineCompressor::resetStreams (bool afterSignal) noexcept
{
    framing.reset (0, afterSignal);
    resampler.reset (latencyPlan().getRatio());
    admission.streamsStarted();
    streamSamples = 0;
}

void AurelineCompressor::reset()
{
    resetStreams (inputTaken);
    // A restart plays dry until the engine has produced a full latency: a held switch goes now.
    gpu.adoptSwitch();

    // Never wait here: when another thread holds the lock, the GPU side stays as it is.
    const auto lock = mutex.tryLock();
    if (lock.owns_lock())
        gpu.restartLocked();
}

// ---- queries -----------------------------------------------------------------------------------

int AurelineCompressor::getLatencySamples() const
{
    return latencyPlan().latency (gpu.pipelineBlock (modelBlockSize.load (std::memory_order_relaxed)), gpu.getPipelineDepth());
}

int AurelineCompressor::getMaxLatencySamples() const
{
    return latencyPlan().latency (gpu.maxPipelineBlock(), gpu.getPipelineDepth());
}

bool AurelineCompressor::isReady() const
{
    return ! housekeeping.isReloadRequested() && ! housekeeping.isReprimeRequested() && models.isLoaded() && ! models.hasFailed()
           && ! blockSkipped.load (std::memory_order_relaxed) && ! admission.isRateUnsupported();
}

bool AurelineCompressor::isLoadingNetwork() const
{
    if (isReady())
        return false;
    if (admission.isRateUnsupported() || ! models.isLoaded() || models.hasFailed())
        return true;
    // The model key holds the host rate the pair was loaded for, times ten.
    return models.getModelKey() / 10 != static_cast<int> (hostRate.load (std::memory_order_relaxed));
}

bool AurelineCompressor::isNetworkUnloadable() const
{
    return ! housekeeping.isReloadRequested() && pairUnloadable.load (std::memory_order_relaxed) && isLoadingNetwork();
}

bool AurelineCompressor::isGpuStartupActive() const
{
    return gpu.isStartupActive();
}

EngineStatus AurelineCompressor::getEngineStatus() const
{
    return gpu.getEngineStatus();
}

bool AurelineCompressor::isGpuEnabled() const
{
    return gpu.isEnabled();
}

int AurelineCompressor::setGpuEnabled (bool on)
{
    // Held like a quality switch: the change of path moves the output by two model blocks and
    // restarts a network state, so the processor fades to dry before it happens.
    return gpu.setEnabled (on, ! admission.isHoldingSwitches());
}

// ---- housekeeping ------------------------------------------------------------------------------

void AurelineCompressor::serviceTick()
{
    housekeeping.tick (*this);
}

void AurelineCompressor::dropFailedPair()
{
    if (! models.hasFailed())
        return;
    models.drop();
    configureGpuEngine (currentStreams());
    reloadLostPair();
}

void AurelineCompressor::reloadLostPair()
{
    // A runtime error (a block length or a re-prime the runtime could not prepare, a failed
    // weight update) is seldom the files' fault, and nothing else would ask for the pair again:
    // the editor showed "Loading..." for good and the output stayed dry. A pair that keeps
    // failing is said to be unloadable instead of reloaded without end.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPairLoss > pairLossWindow)
        pairReloadsLeft = pairReloadLimit;
    lastPairLoss = now;
    if (pairReloadsLeft > 0)
    {
        --pairReloadsLeft;
        reloadingLostPair = true;
        ModelPairLoader::log ("loading the model pair again after a runtime error");
        housekeeping.requestReload();
    }
    else
    {
        ModelPairLoader::log ("the model pair failed again; it is not loaded again until the rate or quality changes");
        pairUnloadable.store (true, std::memory_order_relaxed);
    }
}

void AurelineCompressor::releaseRefusedGpuClient()
{
    if (! gpu.isClientReleaseRequested())
        return;
    const auto lock = mutex.lock();
    gpu.releaseClientAfterRefusedWeightsLocked();
}

void AurelineCompressor::loadModelPair()
{
    const int r = (int) hostRate.load (std::memory_order_relaxed);
    const float q = quality.load();
    const bool loaded = models.load (r, q, conditioningGain.load (std::memory_order_relaxed),
                                     modelBlockSize.load (std::memory_order_relaxed));
    // A rate no pair serves is not a matter of files (it has its own alert).
    pairUnloadable.store (! loaded && modelPairFor (r, q).has_value(), std::memory_order_relaxed);
    // A pair loaded for a new rate or quality has reloads of its own, whatever its predecessor
    // used up.
    if (loaded && ! std::exchange (reloadingLostPair, false))
        pairReloadsLeft = pairReloadLimit;
    if (! loaded)
    {
        // A failed load may have dropped the pair the GPU client was configured with.
        if (! models.isLoaded())
            configureGpuEngine (currentStreams());
        return;
    }
    configureGpuEngine (currentStreams());

    housekeeping.allowRateAlertAgain();
    housekeeping.requestStreamReset();
    autoGain.requestMeterReset();
}

void AurelineCompressor::reprimeCpuNetwork()
{
    const int streams = currentStreams();
    const bool reprimed = models.reprime (streams, modelBlockSize.load (std::memory_order_relaxed));
    housekeeping.requestStreamReset();
    configureGpuEngine (streams);
    if (! reprimed)
        reloadLostPair();
}

void AurelineCompressor::recomputeWeights()
{
    // The next model block adopts the new weights, on the CPU or the GPU path alike.
    if (! models.recomputeWeights (conditioningGain.load (std::memory_order_relaxed)))
    {
        configureGpuEngine (currentStreams());
        reloadLostPair();
    }
}

void AurelineCompressor::configureGpuEngine (int streams)
{
    const auto lock = mutex.lock();
    gpu.configureLocked (streams, latencyPlan().getModelRate(), models.gpuModelLocked());
}

} // namespace aureline

// ---- the audio path ----------------------------------------------------------------------------
// Audio thread: no allocation, no waiting. The engine mutex is only tried, once per model block;
// a block that finds it taken is not run, and the engine reports itself not ready for that host
// block and where its silence comes out, so the processor leaves the wet signal for its dry one
// there (the latency stays as it is).

namespace aureline
{

AurelineCompressor::BlockReport AurelineCompressor::reportBlock() const noexcept
{
    BlockReport report;
    report.latency = getLatencySamples();
    report.outputQueuedAtBlockStart = queuedAtBlockStart;
    report.firstMissingSample = firstMissingHostSample;
    report.ready = isReady();
    report.gpuStartupActive = isGpuStartupActive();
    report.switchPending = isSwitchPending();
    return report;
}

AurelineCompressor::BlockReport AurelineCompressor::process (juce::AudioBuffer<float>& buffer, double r)
{
    blockSkipped.store (false, std::memory_order_relaxed);
    queuedAtBlockStart = framing.queuedOutput();
    missingTail = 0;
    framing.beginHostBlock();
    const bool served = ! offline.load (std::memory_order_relaxed) || serveBeforeOfflineBlock (buffer, r);
    if (! served)
        streamSamples += buffer.getNumSamples();
    if (! served || ! processAtModelRate (buffer, r))
        firstMissingHostSample = 0;
    else
        firstMissingHostSample = framing.firstMissingEmitted() >= 0 ? framing.firstMissingEmitted() : buffer.getNumSamples();
    return reportBlock();
}

AurelineCompressor::BlockReport AurelineCompressor::processResampled (juce::AudioBuffer<float>& buffer, double r)
{
    blockSkipped.store (false, std::memory_order_relaxed);
    // The GPU path is never taken at the resampled rates, so the latency never moves within a
    // block here.
    queuedAtBlockStart = 0;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const int chunk = resampler.chunkLength();

    // Samples the network did not make are found at the model rate; the output filter is causal,
    // so such a sample reaches the host output from its own place on, over one filter span.
    const auto plan = latencyPlan();
    const double ratio = plan.getRatio();
    const int filterSpan = plan.outputFilterSpan();
    // An empty block (a host's flush of parameters) carries no audio: nothing of the stream goes
    // missing with it, nor does anything wait for it.
    if (numSamples == 0)
    {
        firstMissingHostSample = 0;
        return reportBlock();
    }
    // Before any of the block enters the resampling filters: a load or re-prime starts the
    // streams afresh, and a fresh start between a chunk's two halves would drop that chunk.
    if (offline.load (std::memory_order_relaxed) && ! serveBeforeOfflineBlock (buffer, r))
    {
        // Passed untouched: none of it, nor what the filters carry of it, is the network's.
        firstMissingHostSample = 0;
        streamSamples += plan.toModelSamples (numSamples);
        missingTail = std::max (missingTail, getLatencySamples() + filterSpan);
        return reportBlock();
    }
    firstMissingHostSample = numSamples;
    auto missingFrom = [this] (int index) { firstMissingHostSample = std::min (firstMissingHostSample, index); };

    // Longer blocks than announced go through in slices, so the staging sized at preparation
    // always suffices.
    int start = 0;
    do
    {
        const int length = std::min (chunk, numSamples - start);
        juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), numChannels, start, length);
        if (missingTail > 0)
        {
            missingFrom (start);
            missingTail = std::max (missingTail - length, 0);
        }
        if (numChannels > 0)
        {
            auto modelBlock = resampler.toModelRate (slice);
            framing.beginHostBlock();
            modelChunkOpen = true;
            // A single host sample at twice the model rate may make no model sample: it waits in
            // the input filter for its partner, and the output side hands out the sample it made
            // ahead. Nothing is missing then; refused as an empty block, it would count as one
            // that could not run, and every other sample of a host playing single samples would
            // leave the wet signal.
            const bool ran = modelBlock.getNumSamples() == 0 || processAtModelRate (modelBlock, r);
            modelChunkOpen = false;
            resampler.fromModelRate (slice);
            if (! ran)
            {
                // The chunk (and the filter's memory of it) is not the network's; when streams
                // start afresh after it, neither is their silent start, nor the onset the input
                // filter makes of the signal as it starts from silence.
                missingFrom (start);
                missingTail = std::max (missingTail, getLatencySamples() + filterSpan);
            }
            else if (framing.firstMissingEmitted() >= 0)
            {
                missingFrom (start + std::max (0, (int) std::floor (framing.firstMissingEmitted() * ratio) - 1));
                const int reach = (int) std::ceil ((framing.lastMissingEmitted() + 1) * ratio) + filterSpan;
                missingTail = std::max (missingTail, reach - length);
            }
        }
        start += length;
    }
    while (start < numSamples);
    return reportBlock();
}

bool AurelineCompressor::serveBeforeOfflineBlock (juce::AudioBuffer<float>& buffer, double r)
{
    // A load and the re-prime that follows it take one pass each; a few passes always suffice.
    // The last admission takes up the fresh start of the streams the housekeeping work asked
    // for, so the whole block goes through the new network from its first sample.
    for (int pass = 0;; ++pass)
    {
        if (admitBlock (buffer, r) == BlockAdmission::Verdict::refused)
            return false;
        if (pass >= 4 || ! housekeeping.isWorkPending() || ! housekeeping.waitUntilServed())
            return true;
    }
}

bool AurelineCompressor::processAtModelRate (juce::AudioBuffer<float>& buffer, double r)
{
    const bool admitted = admitBlock (buffer, r) == BlockAdmission::Verdict::admitted;
    if (admitted)
        runAdmittedBlock (buffer);
    // Played or passed untouched, the samples went by on the stream's grid of model blocks.
    streamSamples += buffer.getNumSamples();
    return admitted;
}

BlockAdmission::Verdict AurelineCompressor::admitBlock (juce::AudioBuffer<float>& buffer, double r)
{
    // A resampled chunk under way when the streams start afresh belongs to neither stream (it
    // comes out silent), so its input must not enter the fresh streams either: they start with
    // the next chunk, which keeps their delay exact and their silent start marked.
    bool chunkLost = false;
    // The new network starts on the stream's grid of model blocks: a real-time block that passed
    // by while it was built must not shift every block after it (a render would then depend on
    // how long the load took, unlike the offline render that waited for it). A lost chunk is one
    // of the samples that went by.
    if (housekeeping.takeStreamReset())
    {
        chunkLost = modelChunkOpen;
        const int64_t wentBy = streamSamples + (chunkLost ? buffer.getNumSamples() : 0);
        framing.reset ((int) (wentBy % modelBlockGranule), inputTaken || chunkLost);
        resampler.reset (latencyPlan().getRatio());
        admission.streamsStarted();
    }

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (housekeeping.isReloadRequested())
        return BlockAdmission::Verdict::deferred;

    // Without a usable pair the block stays untouched, but a new rate or quality is still
    // noticed: a pair that failed to load at one rate must not keep the engine from trying the
    // pair of the rate the host actually runs at.
    const bool usable = models.isLoaded() && ! models.hasFailed();

    // Blocks of more than two channels are framed from their first two and left alone above.
    if (numChannels >= 2)
        stereoInput.store (true, std::memory_order_relaxed);
    else if (numChannels == 1)
        stereoInput.store (false, std::memory_order_relaxed);

    if (r != hostRate.load (std::memory_order_relaxed))
    {
        if (setupSampleRate (r) != 0)
        {
            const auto verdict = admission.refuseUnsupportedRate();
            housekeeping.requestRateAlert();
            return verdict;
        }
        hostRate.store (r, std::memory_order_relaxed);
        housekeeping.requestReload();
        housekeeping.requestReprime();
        housekeeping.withdrawRateAlert();
    }

    BlockAdmission::Block block;
    block.channels = numChannels;
    block.samples = numSamples;
    block.pairUsable = usable;
    block.streamsDiffer = usable && numChannels >= 1 && models.getStreamCount() != streamsFor (numChannels);
    block.qualityDiffers = ! (quality.load() == models.getLoadedQuality());
    block.gpuSwitchPending = gpu.isSwitchPending();
    block.gainChanged = ! (models.getLastConditioning() == conditioningGain.load (std::memory_order_relaxed));
    block.chunkLost = chunkLost;
    const auto result = admission.admit (block, housekeeping);
    if (result.switchesServed)
        gpu.adoptSwitch();
    return result.verdict;
}

void AurelineCompressor::runAdmittedBlock (juce::AudioBuffer<float>& buffer)
{
    admission.blockPlayed();
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    // The session's own layout: while a dual-mono switch waits, the old one goes on playing.
    const bool dual = models.getStreamCount() == 2;

    const double rate = latencyPlan().getModelRate();
    if (const int adopted = gpu.watchHostBlockSize (numSamples, rate); adopted != 0)
    {
        hostBlockSize.store (adopted, std::memory_order_relaxed);
        modelBlockSize.store (adopted, std::memory_order_relaxed);
    }

    if (numSamples != hostBlockSize.load (std::memory_order_relaxed))
    {
        hostBlockSize.store (numSamples, std::memory_order_relaxed);
        // A block longer than prepared (a caller that exceeds the size it announced) runs in
        // model blocks the sessions were made ready for: any other length would set up tensors
        // and the runtime's first run of it on the audio thread. Shorter runs give the same output.
        const int rounded = std::min (roundToModelBlock (numSamples), longestPlannedRun);
        if (rounded != modelBlockSize.load (std::memory_order_relaxed))
            modelBlockSize.store (rounded, std::memory_order_relaxed);
    }

    framing.setModelRate (rate);
    inputTaken = true;
    autoGain.beginBlock();
    autoGain.feedInput (buffer, numSamples, latencyInModelSamples());

    const bool stereo = numChannels >= 2;
    const auto layout = ! stereo ? StreamLayout::mono : dual ? StreamLayout::dualMono : StreamLayout::summedStereo;
    const bool twoStreams = layout == StreamLayout::dualMono;
    const float* left = buffer.getReadPointer (0);
    const float* right = stereo ? buffer.getReadPointer (1) : left;
    const int blockLength = modelBlockSize.load (std::memory_order_relaxed);

    int emitted = 0;
    for (int k = 0; k < numSamples; ++k)
    {
        const int waiting = framing.write (layout, left[k], right[k]);

        // A short block now keeps the output rings ahead of the emission points that follow.
        if (waiting == 256 && blockLength > 256 && k > blockLength - 256)
        {
            runModelBlock (256, twoStreams);
            framing.consume (256);
        }
        if (framing.waiting() >= blockLength)
        {
            runModelBlock (blockLength, twoStreams);
            framing.consume (blockLength);
        }

        if (blockLength > 0 && (k + 1) % blockLength == 0)
            for (int j = 0; j < blockLength && emitted < numSamples; ++j)
                framing.emit (buffer, emitted++, layout);
    }
    while (emitted < numSamples)
        framing.emit (buffer, emitted++, layout);

    autoGain.feedOutput (buffer, numSamples);
    autoGain.apply (buffer, numSamples, rate);
}

void AurelineCompressor::runModelBlock (int n, bool twoStreams)
{
    const float* input = twoStreams ? framing.planarInput (n) : framing.streamInput (0);

    if (gpu.isBranchUsable (twoStreams) && gpu.isHistoryReady (n))
    {
        runGpuBranch (n, twoStreams);
        return;
    }

    gpu.enterCpuPath (models, offline.load (std::memory_order_relaxed));
    const auto outcome = offline.load (std::memory_order_relaxed)
                             ? models.runWaiting (input, n, twoStreams ? 2 : 1, framing.blockOutput (0), framing.blockOutput (1))
                             : models.tryRun (input, n, twoStreams ? 2 : 1, framing.blockOutput (0), framing.blockOutput (1));
    finishModelBlock (outcome, n, twoStreams, framing.streamInput (0), framing.streamInput (1));
}

void AurelineCompressor::runGpuBranch (int n, bool twoStreams)
{
    const float *activityLeft = nullptr, *activityRight = nullptr;
    const auto outcome = gpu.runBlock (models, framing.streamInput (0), framing.streamInput (1), n, twoStreams,
                                       framing.blockOutput (0), framing.blockOutput (1), activityLeft, activityRight);
    if (outcome == ModelPairHost::RunOutcome::ran)
    {
        // Activity follows the delayed block, so the gate stays aligned with what is played.
        framing.pushBlock (n, twoStreams, activityLeft, activityRight);
        return;
    }
    finishModelBlock (outcome, n, twoStreams, nullptr, nullptr);
}

void AurelineCompressor::finishModelBlock (ModelPairHost::RunOutcome outcome, int n, bool twoStreams,
                                           const float* activityLeft, const float* activityRight) noexcept
{
    if (outcome == ModelPairHost::RunOutcome::ran)
    {
        framing.pushBlock (n, twoStreams, activityLeft, activityRight);
        return;
    }
    if (outcome == ModelPairHost::RunOutcome::busy)
        blockSkipped.store (true, std::memory_order_relaxed);
    framing.pushSilence (n, twoStreams);
}

} // namespace aureline
