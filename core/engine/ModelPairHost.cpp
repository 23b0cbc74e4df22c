#include "core/engine/ModelPairHost.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <juce_core/juce_core.h>

#include "core/engine/EngineLimits.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/inference/ModelPairCheck.h"
#include "core/resources/ResourceFile.h"
#include "core/resources/Sha256.h"

namespace aureline
{
namespace
{
    ResourceBytes readOne (const std::string& path, const char* keyName)
    {
        char key[resourceKeyBufferSize] = {};
        lookupResourceKey (keyName, key);
        auto bytes = readResourceFile (path.c_str(), key);
        secureZero (key, sizeof (key)); // key material must not linger in memory
        return bytes;
    }

    void logLine (const juce::String& text)
    {
        juce::Logger::writeToLog ("AURELINE: " + text);
    }

    // Settles a network's state on silence with the weights that will play, so the first
    // audible block starts calm and from the same state however the network got its weights.
    // Every other weight set runs once first, so the session has wrapped each of them before
    // the audio thread first switches between them, and every other planned length runs twice:
    // the runtime's first two runs of a length allocate more than the runs after them.
    template <typename Sets>
    void warmUp (AudioNetSession& session, const Sets& sets, int current, int streams, int block, const std::vector<int>& lengths)
    {
        const int n = std::clamp (block, 1, (int) maxModelBlock);
        int longest = n;
        for (const int length : lengths)
            longest = std::max (longest, length);
        const std::vector<float> zeros ((size_t) (streams * longest), 0.0f);
        for (const int length : lengths)
            for (int i = 0; i < 2 && length != n; ++i)
                session.run (zeros.data(), sets[(size_t) current].pointers, length);
        for (size_t i = 0; i < sets.size(); ++i)
            if ((int) i != current)
                session.run (zeros.data(), sets[i].pointers, n);
        for (int i = 0; i < warmupRuns; ++i)
            session.run (zeros.data(), sets[(size_t) current].pointers, n);
    }

} // namespace

ModelPairHost::ModelPairHost (EngineMutex& engineMutex, WeightExchange& weightExchange)
    : hypernetInput ((size_t) hypernetInputCapacity, 0.0f), mutex (engineMutex), weights (weightExchange)
{
}

ModelPairHost::~ModelPairHost() = default;

void ModelPairHost::setModuleFolder (const std::string& moduleFolder)
{
    resourcePaths = resourcePathsUnder (moduleFolder);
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

void ModelPairHost::applyRunPlan (AudioNetSession& session, const RunPlan& plan, bool settle)
{
    const float* input = session.getStreamCount() == 2 ? plan.planarInput : plan.monoInput;
    session.prepareFrameCounts (plan.lengths, input);
    if (settle)
        runOnSilenceLocked (session, plan.lengths, 2);
}

void ModelPairHost::runOnSilenceLocked (AudioNetSession& session, const std::vector<int>& lengths, int times)
{
    if (lengths.empty() || hypernetSession == nullptr)
        return;
    const int longest = *std::max_element (lengths.begin(), lengths.end());
    const std::vector<float> zeros ((size_t) session.getStreamCount() * (size_t) longest, 0.0f);
    for (const int n : lengths)
        for (int i = 0; i < times; ++i)
        {
            session.run (zeros.data(), weights.playingLocked(), n);
            session.rewindLastRun();
        }
}

void ModelPairHost::adoptNewerRunPlanLocked (AudioNetSession& session, uint64_t versionUsed) noexcept
{
    // The engine was prepared again while this session was built: rare, so the runtime's own
    // first run of a new length is left to the audio thread rather than done under the lock.
    if (versionUsed == runPlanVersion)
        return;
    try
    {
        applyRunPlan (session, runPlan, false);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, a block length could not be prepared: " + juce::String (e.what()));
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
            applyRunPlan (*audioNetSession, runPlan, false);
        applyRunPlan (*audioNetSession, added, true);
        // After runs of new lengths, the runtime's next run of each length it ran before makes
        // a few heap calls more, once: they go here too.
        if (! added.lengths.empty())
            runOnSilenceLocked (*audioNetSession, runPlan.lengths, 1);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, a block length could not be prepared: " + juce::String (e.what()));
        runtimeFailed = true;
    }
}

void ModelPairHost::dropLocked() noexcept
{
    pairLoaded = false;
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

    auto hypernetFile = readOne (resourcePaths[(size_t) pair->hypernetIndex], pair->hypernetKey);
    if (! hypernetFile)
        return false;
    auto audioNetFile = readOne (resourcePaths[(size_t) pair->audioNetIndex], pair->audioNetKey);
    if (! audioNetFile)
        return false;

    hypernetInput[0] = gain;
    lastConditioning.store (gain, std::memory_order_relaxed);
    RunPlan plan;
    uint64_t planVersion = 0;
    {
        const auto guard = mutex.lock();
        plan = runPlan;
        planVersion = runPlanVersion;
    }

    // Built and settled where no other thread can see them.
    WeightExchange::Sets sets;
    std::unique_ptr<HypernetSession> hypernet;
    std::unique_ptr<AudioNetSession> audioNet;
    try
    {
        hypernet = HypernetSession::create (hypernetFile.data.get(), hypernetFile.length);
        audioNet = AudioNetSession::create (audioNetFile.data.get(), audioNetFile.length, audioNetStateCount);

        const auto mismatch = findModelPairMismatch (*hypernet, *audioNet);
        if (! mismatch.empty())
        {
            logLine ("model pair refused: " + juce::String (mismatch));
            drop();
            return false;
        }

        const auto firstWeights = hypernet->run ({ hypernetInput.data() });
        hypernetRuns.fetch_add (1, std::memory_order_relaxed);
        if (! WeightExchange::makeSets (sets, *hypernet, firstWeights))
        {
            logLine ("model pair refused: the hypernetwork's outputs do not match its declared shapes");
            drop();
            return false;
        }
    }
    catch (const std::exception& e)
    {
        logLine ("model pair not loaded: " + juce::String (e.what()));
        drop();
        return false;
    }

    WeightFade::States states;
    try
    {
        applyRunPlan (*audioNet, plan, false);
        warmUp (*audioNet, sets, 0, 1, warmupBlock, plan.lengths);
        states = WeightFade::statesFor (*audioNet);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, warm-up failed: " + juce::String (e.what()));
        drop();
        return false;
    }

    {
        const auto guard = mutex.lock();
        adoptNewerRunPlanLocked (*audioNet, planVersion);
        std::swap (hypernetSession, hypernet);
        std::swap (audioNetSession, audioNet);
        hypernetBytes = std::move (hypernetFile.data);
        audioNetBytes = std::move (audioNetFile.data);
        audioNetLength = audioNetFile.length;
        // A new network starts from its own warm-up: there is nothing to fade from, and weights
        // published for the previous network are not adopted.
        weights.replaceLocked (sets);
        fade.swapStatesLocked (states);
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
    if (audioNetSession == nullptr || hypernetSession == nullptr || audioNetBytes == nullptr)
        return false;

    RunPlan plan;
    uint64_t planVersion = 0;
    {
        const auto guard = mutex.lock();
        plan = runPlan;
        planVersion = runPlanVersion;
    }

    std::unique_ptr<AudioNetSession> fresh;
    WeightFade::States states;
    int newestSettled = 0;
    try
    {
        fresh = AudioNetSession::create (audioNetBytes.get(), audioNetLength, audioNetStateCount);
        fresh->setStreamCount (streams);
        fresh->resetState();
        applyRunPlan (*fresh, plan, false);
        // Sets are only written and published by this thread, and the audio thread never moves
        // an index onto a set that was neither referred to nor published; the newest weights are
        // what will play.
        int newest = 0;
        {
            const auto guard = mutex.lock();
            newest = weights.newestSetLocked();
        }
        warmUp (*fresh, weights.allSets(), newest, streams, warmupBlock, plan.lengths);
        newestSettled = newest;
        states = WeightFade::statesFor (*fresh);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, re-prime failed: " + juce::String (e.what()));
        drop();
        return false;
    }

    {
        const auto guard = mutex.lock();
        adoptNewerRunPlanLocked (*fresh, planVersion);
        std::swap (audioNetSession, fresh);
        fade.swapStatesLocked (states);
        settleBlock = warmupBlock;
        // The fresh network settled on the newest weights; the processor fades it in anyway.
        weights.restartLocked (newestSettled);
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

    hypernetInput[0] = gain;
    lastConditioning.store (gain, std::memory_order_relaxed);

    // Only this thread runs the hypernetwork and writes weight sets, and it writes only a set no
    // block reads; the blocks adopt it when they next hold the mutex. So this never takes the
    // mutex, and a block never finds it taken because of new weights.
    try
    {
        auto result = hypernetSession->run ({ hypernetInput.data() });
        hypernetRuns.fetch_add (1, std::memory_order_relaxed);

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
                    warmUp (*audioNetSession, weights.allSets(), weights.playingSetLocked(), audioNetSession->getStreamCount(),
                            settleBlock, runPlan.lengths);
                return true;
            }
        }
        // Otherwise the next block adopts them: they wait for the next played block to fade to
        // them.
        weights.publish (spare);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, weight update failed: " + juce::String (e.what()));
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

        const float* result = audioNetSession->run (input, use == BlockUse::stateOnly ? weights.newestLocked() : weights.playingLocked(), n);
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
