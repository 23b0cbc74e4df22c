#include "core/engine/ModelPairHost.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <juce_core/juce_core.h>

#include "core/engine/EngineLimits.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline
{

ModelPairHost::ModelPairHost (EngineMutex& engineMutex, WeightExchange& weightExchange)
    : mutex (engineMutex), weights (weightExchange)
{
}

ModelPairHost::~ModelPairHost() = default;

void ModelPairHost::setModuleFolder (const std::string& moduleFolder)
{
    loader.setModuleFolder (moduleFolder);
}

bool ModelPairHost::hasPairLocked() const noexcept
{
    return hypernetSession != nullptr && audioNetSession != nullptr && audioNetBytes != nullptr && audioNetLength != 0;
}

ModelPairHost::GpuModel ModelPairHost::gpuModelLocked() const noexcept
{
    GpuModel model;
    model.key = modelKey.load (std::memory_order_relaxed);
    if (hasPairLocked())
    {
        model.bytes = audioNetBytes.get();
        model.length = audioNetLength;
    }
    return model;
}

void ModelPairHost::adoptNewerRunPlanLocked (AudioNetSession& session, uint64_t versionUsed) noexcept
{
    // The engine was prepared again while this session was built: rare, so the runtime's own
    // first run of a new length is left to the audio thread rather than done under the lock.
    if (versionUsed == runPlanVersion)
        return;
    try
    {
        ModelPairLoader::prepareRuns (session, runPlan, weights.playingLocked(), false);
    }
    catch (const std::exception& e)
    {
        ModelPairLoader::log ("model pair dropped, a block length could not be prepared: " + juce::String (e.what()));
        runtimeFailed = true;
    }
}

void ModelPairHost::setRunPlan (RunPlan plan)
{
    const auto guard = mutex.lock();
    RunPlan added { {}, plan.monoInput, plan.planarInput };
    for (const int n : plan.lengths)
        if (std::find (runPlan.lengths.begin(), runPlan.lengths.end(), n) == runPlan.lengths.end())
            added.lengths.push_back (n);
    const bool buffersMoved = plan.monoInput != runPlan.monoInput || plan.planarInput != runPlan.planarInput;
    runPlan = std::move (plan);
    ++runPlanVersion;
    if (audioNetSession == nullptr || runtimeFailed.load())
        return;
    try
    {
        // Lengths the session has run before need no settling run of the runtime's, only
        // tensors over buffers that moved.
        if (buffersMoved)
            ModelPairLoader::prepareRuns (*audioNetSession, runPlan, weights.playingLocked(), false);
        ModelPairLoader::prepareRuns (*audioNetSession, added, weights.playingLocked(), true);
        // After runs of new lengths, the runtime's next run of each length it ran before makes
        // a few heap calls more, once: they go here too.
        if (! added.lengths.empty())
            ModelPairLoader::runOnSilence (*audioNetSession, runPlan.lengths, weights.playingLocked(), 1);
    }
    catch (const std::exception& e)
    {
        ModelPairLoader::log ("model pair dropped, a block length could not be prepared: " + juce::String (e.what()));
        runtimeFailed = true;
    }
}

void ModelPairHost::dropLocked() noexcept
{
    pairLoaded = false;
    // No pair, no failure: a failure is always of the pair that is there.
    runtimeFailed = false;
    cpuStreamCount.store (0, std::memory_order_relaxed);
    audioNetSession.reset();
    hypernetSession.reset();
    audioNetLength = 0;
    weights.clearLocked();
}

void ModelPairHost::drop()
{
    // The sessions are released outside the lock; only the hand-over happens under it.
    std::unique_ptr<HypernetSession> oldHypernet;
    std::unique_ptr<AudioNetSession> oldAudioNet;
    const auto guard = mutex.lock();
    oldHypernet = std::move (hypernetSession);
    oldAudioNet = std::move (audioNetSession);
    dropLocked();
}

bool ModelPairHost::load (int hostRate, float quality, float gain, int warmupBlock)
{
    const auto pair = modelPairFor (hostRate, quality);
    if (! pair)
        return false;
    // Set before anything is read: a pair that fails to load is not asked for again.
    loadedQuality.store (quality, std::memory_order_relaxed);

    auto files = loader.read (*pair);
    if (! files)
        return false;

    lastConditioning.store (gain, std::memory_order_relaxed);
    RunPlan plan;
    uint64_t planVersion = 0;
    {
        const auto guard = mutex.lock();
        plan = runPlan;
        planVersion = runPlanVersion;
    }

    // Built and settled where no other thread can see them.
    auto built = loader.build (std::move (*files), gain, plan, warmupBlock);
    if (! built)
    {
        drop();
        return false;
    }

    {
        const auto guard = mutex.lock();
        // A failure of the pair being replaced is not the new pair's.
        runtimeFailed = false;
        adoptNewerRunPlanLocked (*built->audioNet, planVersion);
        std::swap (hypernetSession, built->hypernet);
        std::swap (audioNetSession, built->audioNet);
        audioNetBytes = std::move (built->files.audioNet.data);
        audioNetLength = built->files.audioNet.length;
        // A new network starts from its own warm-up: there is nothing to fade from, and weights
        // published for the previous network are not adopted.
        weights.replaceLocked (built->weights);
        fade.swapStatesLocked (built->fadeStates);
        settleBlock = warmupBlock;
        modelKey.store (hostRate * 10 + (int) quality, std::memory_order_relaxed);
        cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
        pairLoaded = true;
    }
    // The previous pair's sessions and weights are released here, outside the lock.
    return true;
}

bool ModelPairHost::reprime (int streams, int warmupBlock)
{
    // Only this thread replaces the sessions and the bytes, so it reads them without the lock.
    // Without a pair there is nothing to re-prime: the next load builds the streams it needs.
    if (audioNetSession == nullptr || hypernetSession == nullptr || audioNetBytes == nullptr)
        return true;

    RunPlan plan;
    uint64_t planVersion = 0;
    // Sets are only written and published by this thread, and a block never moves an index
    // onto a set that was neither referred to nor published (nor away from the newest one): the
    // newest weights are what will play.
    int newest = 0;
    {
        const auto guard = mutex.lock();
        plan = runPlan;
        planVersion = runPlanVersion;
        newest = weights.newestSetLocked();
    }

    auto rebuilt = loader.rebuild (audioNetBytes.get(), audioNetLength, streams, plan, weights.allSets(), newest, warmupBlock);
    if (! rebuilt)
    {
        drop();
        return false;
    }

    {
        const auto guard = mutex.lock();
        // A failure of the session being replaced is not the new session's.
        runtimeFailed = false;
        adoptNewerRunPlanLocked (*rebuilt->audioNet, planVersion);
        std::swap (audioNetSession, rebuilt->audioNet);
        fade.swapStatesLocked (rebuilt->fadeStates);
        settleBlock = warmupBlock;
        // The fresh network settled on the newest weights; the processor fades it in anyway.
        weights.restartLocked (newest);
        cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
    }
    return true;
}

bool ModelPairHost::recomputeWeights (float gain)
{
    // Nothing to recompute without a pair (missing files or a failed load); the next successful
    // load runs the hypernetwork with the gain of that moment.
    if (hypernetSession == nullptr)
        return true;

    lastConditioning.store (gain, std::memory_order_relaxed);

    // Only this thread runs the hypernetwork and writes weight sets, and it writes only a set no
    // block reads; the blocks adopt it when they next hold the mutex. So this never takes the
    // mutex, and a block never finds it taken because of new weights.
    try
    {
        const auto result = loader.runHypernetwork (*hypernetSession, gain);

        const int spare = weights.takeSpare();
        if (! weights.fill (spare, result))
            return true;

        // Weights no block has played yet (a fresh network) are simply replaced, and the network
        // settles again on the new ones: it starts as a network built with them would (a session
        // restored before its first block sounds as it does once warmed up). Nothing plays
        // while it settles, so only then is the mutex taken. A block played since the last load
        // or re-prime keeps its weights heard until this thread's next one.
        if (! weights.isHeard())
        {
            const auto guard = mutex.lock();
            if (weights.replaceUnheardLocked (spare))
            {
                if (audioNetSession != nullptr)
                    ModelPairLoader::warmUp (*audioNetSession, weights.allSets(), weights.playingSetLocked(),
                                             audioNetSession->getStreamCount(), settleBlock, runPlan.lengths);
                return true;
            }
        }
        // Otherwise the next block adopts them: they wait for the next played block to fade to
        // them.
        weights.publish (spare);
    }
    catch (const std::exception& e)
    {
        ModelPairLoader::log ("model pair dropped, weight update failed: " + juce::String (e.what()));
        drop();
        return false;
    }
    return true;
}

void ModelPairHost::countNetworkRuns (int n, int64_t runs) noexcept
{
    const bool multiple = n > 0 && n <= maxModelBlock && n % 256 == 0;
    networkRunsByLength[multiple ? (size_t) (n / 256) : 0].fetch_add (runs, std::memory_order_relaxed);
}

ModelPairHost::RunOutcome ModelPairHost::tryRun (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept
{
    const auto guard = mutex.tryLockForBlock();
    if (! guard.owns_lock())
        return RunOutcome::busy;
    return runLocked (input, n, streams, outLeft, outRight);
}

ModelPairHost::RunOutcome ModelPairHost::runWaiting (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept
{
    const auto guard = mutex.lock();
    return runLocked (input, n, streams, outLeft, outRight);
}

ModelPairHost::RunOutcome ModelPairHost::runLocked (const float* input, int n, int streams, float* outLeft, float* outRight,
                                                    BlockUse use) noexcept
{
    // The housekeeping thread may have replaced, dropped or re-streamed the session since this
    // block began; run only what matches the block. The output lives in the session until its
    // next use, so it is copied out before the lock goes.
    if (audioNetSession == nullptr || hypernetSession == nullptr || runtimeFailed.load()
        || audioNetSession->getStreamCount() != streams)
        return RunOutcome::unavailable;

    try
    {
        // Weights the housekeeping thread published since the last block join here, under the
        // lock this block holds anyway: a weight update never takes the lock itself.
        weights.adoptPublishedLocked();
        if (use == BlockUse::stateOnly)
        {
            // The old weights' state cannot follow a block it does not see: a fade in progress
            // ends here, on its new weights.
            weights.endFadeLocked();
        }
        else
        {
            if (! weights.isFadingLocked() && weights.hasWaitingLocked())
                fade.startLocked (weights, n);
            if (weights.isFadingLocked())
            {
                // The next block may be played from elsewhere: the rest of the fade, from where
                // it stands, happens within this one.
                if (use == BlockUse::playedAlone)
                    fade.endWithinLocked (n);
                if (! fade.runLocked (*audioNetSession, weights, input, n, streams, outLeft, outRight))
                    return RunOutcome::unavailable;
                cpuBlockRuns.fetch_add (1, std::memory_order_relaxed);
                countNetworkRuns (n, 2);
                return RunOutcome::ran;
            }
        }

        const auto& played = use == BlockUse::stateOnly ? weights.newestLocked() : weights.playingLocked();
        const float* result = audioNetSession->run (input, played, n);
        if (result == nullptr)
            return RunOutcome::unavailable;
        if (use != BlockUse::stateOnly)
            weights.markHeardLocked();
        cpuBlockRuns.fetch_add (1, std::memory_order_relaxed);
        countNetworkRuns (n, 1);
        std::memcpy (outLeft, result, (size_t) n * sizeof (float));
        if (streams == 2 && outRight != nullptr)
            std::memcpy (outRight, result + n, (size_t) n * sizeof (float));
        return RunOutcome::ran;
    }
    catch (...)
    {
        // The engine drops the pair on its next tick; until then it is not ready and the
        // processor plays the dry signal.
        runtimeFailed = true;
        return RunOutcome::unavailable;
    }
}

} // namespace aureline
