#include "core/engine/ModelPairHost.h"

#include <algorithm>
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

    // Settles a new network's state on silence so the first audible block starts calm.
    void warmUp (AudioNetSession& session, const std::vector<float*>& weights, int streams, int block)
    {
        const int n = std::clamp (block, 1, (int) maxModelBlock);
        const std::vector<float> zeros ((size_t) (streams * n), 0.0f);
        for (int i = 0; i < warmupRuns; ++i)
            session.run (zeros.data(), weights, n);
    }
} // namespace

ModelPairHost::ModelPairHost()
    : hypernetInput ((size_t) hypernetInputCapacity, 0.0f)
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

const std::vector<float*>& ModelPairHost::weightsLocked() const noexcept
{
    static const std::vector<float*> none;
    return hypernetSession != nullptr ? hypernetSession->getOutputs() : none;
}

void ModelPairHost::dropLocked() noexcept
{
    pairLoaded = false;
    cpuStreamCount.store (0, std::memory_order_relaxed);
    audioNetSession.reset();
    hypernetSession.reset();
    audioNetLength = 0;
}

void ModelPairHost::drop()
{
    // The sessions are released outside the lock; only the hand-over happens under it.
    std::unique_ptr<HypernetSession> oldHypernet;
    std::unique_ptr<AudioNetSession> oldAudioNet;
    const std::lock_guard<std::mutex> guard (mutex);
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

    // Built and settled where no other thread can see them.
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

        auto weights = hypernet->run ({ hypernetInput.data() });
        hypernetRuns.fetch_add (1, std::memory_order_relaxed);
        if (! hypernet->copyOutputs (weights))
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

    try
    {
        warmUp (*audioNet, hypernet->getOutputs(), 1, warmupBlock);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, warm-up failed: " + juce::String (e.what()));
        drop();
        return false;
    }

    {
        const std::lock_guard<std::mutex> guard (mutex);
        std::swap (hypernetSession, hypernet);
        std::swap (audioNetSession, audioNet);
        hypernetBytes = std::move (hypernetFile.data);
        audioNetBytes = std::move (audioNetFile.data);
        audioNetLength = audioNetFile.length;
        modelKey.store (hostRate * 10 + (int) quality, std::memory_order_relaxed);
        cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
        pairLoaded = true;
    }
    // The previous pair's sessions are released here, outside the lock.
    return true;
}

bool ModelPairHost::reprime (int streams, int warmupBlock)
{
    // Only this thread replaces the sessions and the bytes, so it reads them without the lock.
    if (audioNetSession == nullptr || hypernetSession == nullptr || audioNetBytes == nullptr)
        return false;

    std::unique_ptr<AudioNetSession> fresh;
    try
    {
        fresh = AudioNetSession::create (audioNetBytes.get(), audioNetLength, audioNetStateCount);
        fresh->setStreamCount (streams);
        fresh->resetState();
        // The weights are only written by this thread (under the lock), so reading them here is safe.
        warmUp (*fresh, hypernetSession->getOutputs(), streams, warmupBlock);
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, re-prime failed: " + juce::String (e.what()));
        drop();
        return false;
    }

    {
        const std::lock_guard<std::mutex> guard (mutex);
        std::swap (audioNetSession, fresh);
        cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
    }
    return true;
}

bool ModelPairHost::recomputeWeights (float gain, const std::function<void (const std::vector<float*>&)>& alsoUnderLock)
{
    // Nothing to recompute without a pair (missing files or a failed load); the next successful
    // load runs the hypernetwork with the gain of that moment.
    if (hypernetSession == nullptr)
        return true;

    hypernetInput[0] = gain;
    lastConditioning.store (gain, std::memory_order_relaxed);

    // Only this thread runs the hypernetwork, so the run needs no lock; the copy into the weight
    // buffers does, so a CPU block never sees half old and half new weights.
    try
    {
        auto result = hypernetSession->run ({ hypernetInput.data() });
        hypernetRuns.fetch_add (1, std::memory_order_relaxed);

        const std::lock_guard<std::mutex> guard (mutex);
        if (hypernetSession->copyOutputs (result) && alsoUnderLock)
            alsoUnderLock (hypernetSession->getOutputs());
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, weight update failed: " + juce::String (e.what()));
        drop();
        return false;
    }
    return true;
}

ModelPairHost::RunOutcome ModelPairHost::tryRun (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept
{
    const auto guard = tryLock();
    if (! guard.owns_lock())
    {
        busyBlocks.fetch_add (1, std::memory_order_relaxed);
        return RunOutcome::busy;
    }
    return runLocked (input, n, streams, outLeft, outRight);
}

ModelPairHost::RunOutcome ModelPairHost::runWaiting (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept
{
    const std::lock_guard<std::mutex> guard (mutex);
    return runLocked (input, n, streams, outLeft, outRight);
}

ModelPairHost::RunOutcome ModelPairHost::runLocked (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept
{
    // The housekeeping thread may have replaced, dropped or re-streamed the session since this
    // block began; run only what matches the block. The output lives in the session until its
    // next use, so it is copied out before the lock goes.
    if (audioNetSession == nullptr || hypernetSession == nullptr || runtimeFailed.load()
        || audioNetSession->getStreamCount() != streams)
        return RunOutcome::unavailable;

    try
    {
        const float* result = audioNetSession->run (input, hypernetSession->getOutputs(), n);
        if (result == nullptr)
            return RunOutcome::unavailable;
        cpuBlockRuns.fetch_add (1, std::memory_order_relaxed);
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
