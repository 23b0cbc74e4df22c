// The engine's housekeeping thread: model loading, re-priming, weight updates and the
// unsupported-rate alert. Everything slow happens here so the audio thread never waits for it.

#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <exception>

#include "core/AlertSink.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/inference/ModelPairCheck.h"
#include "core/resources/ResourceFile.h"
#include "core/resources/Sha256.h"

namespace aureline
{
namespace
{
    // Lookup names of the key material: one pair per family, shared by both qualities.
    const char* const keyNames[8] = { "common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel" };

    // Family of a host rate: 0 (44.1), 1 (48), 2 (88.2), 3 (96); -1 for any other rate.
    int familyOf (int rate) noexcept
    {
        switch (rate)
        {
            case 22050: case 44100: return 0;
            case 24000: case 48000: return 1;
            case 88200: case 176400: return 2;
            case 96000: case 192000: return 3;
            default: return -1;
        }
    }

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

    // The float count of each hypernetwork output, which the GPU client checks against the
    // audio network's weight tensors.
    std::vector<uint64_t> outputFloatCounts (const HypernetSession& session)
    {
        std::vector<uint64_t> counts;
        for (size_t i = 0; i < session.getOutputCount(); ++i)
            counts.push_back ((uint64_t) session.getOutputElementCount (i));
        return counts;
    }
} // namespace

void AurelineCompressor::serviceTick()
{
    // A runtime error on another thread left the pair unusable: drop it as a failed load would.
    if (runtimeFailed.load())
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            dropPairLocked();
        }
        configureGpuEngine (streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1));
        runtimeFailed = false;
    }

    if (reloadRequested.load())
    {
        loadModelPair ((int) hostRate.load (std::memory_order_relaxed));
        reloadRequested = false;
    }
    if (reprimeRequested.load())
    {
        reprimeCpuNetwork();
        reprimeRequested = false;
    }
    if (weightsRequested.load())
    {
        recomputeWeights();
        weightsRequested = false;
    }
    if (alertRequested.load() && ! alertShown)
    {
        postUnsupportedRateAlert();
        alertShown = true;
        alertRequested = false;
    }
}

void AurelineCompressor::postUnsupportedRateAlert()
{
    // The shared sink posts to the message thread and returns at once: this thread must never
    // wait for the message thread, which joins it when the processor is destroyed.
    AlertSink::shared().showAlert (juce::MessageBoxIconType::WarningIcon, "Unsupported sampling rate!",
                                   "AURELINE does not support this sampling rate.");
}

void AurelineCompressor::fillConditioningVector()
{
    const float gain = conditioningGain.load (std::memory_order_relaxed);
    lastConditioning.store (gain, std::memory_order_relaxed);
    if (hypernetInput.size() < (size_t) hypernetInputSize)
        hypernetInput.resize ((size_t) hypernetInputSize, 0.0f);
    hypernetInput[0] = gain;
}

void AurelineCompressor::dropPairLocked() noexcept
{
    pairLoaded = false;
    cpuStreamCount.store (0, std::memory_order_relaxed);
    cpuResult = nullptr;
    audioNetSession.reset();
    hypernetSession.reset();
    audioNetLength = 0;
}

bool AurelineCompressor::loadModelPair (int r)
{
    const int family = familyOf (r);
    if (family < 0)
        return false;

    const float q = quality.load();
    const std::string* paths[2] = { nullptr, nullptr };
    if (q == 0.0f || q == 1.0f)
    {
        const size_t first = (q == 1.0f ? 8u : 0u) + 2u * (size_t) family;
        paths[0] = &resourcePaths[first];
        paths[1] = &resourcePaths[first + 1];
        loadedQuality.store (q, std::memory_order_relaxed);
    }
    if (paths[0] == nullptr)
        return false;

    auto hypernetFile = readOne (*paths[0], keyNames[2 * family]);
    if (! hypernetFile)
        return false;
    auto audioNetFile = readOne (*paths[1], keyNames[2 * family + 1]);
    if (! audioNetFile)
        return false;

    fillConditioningVector();

    {
        const std::lock_guard<std::mutex> lock (mutex);
        hypernetBytes = std::move (hypernetFile.data);
        audioNetBytes = std::move (audioNetFile.data);
        audioNetLength = audioNetFile.length;

        dropPairLocked();
        audioNetLength = audioNetFile.length;
        try
        {
            hypernetSession = HypernetSession::create (hypernetBytes.get(), hypernetFile.length);
            audioNetSession = AudioNetSession::create (audioNetBytes.get(), audioNetLength, stateInputCount);

            const auto mismatch = findModelPairMismatch (*hypernetSession, *audioNetSession);
            if (! mismatch.empty())
            {
                logLine ("model pair refused: " + juce::String (mismatch));
                dropPairLocked();
                return false;
            }

            auto weights = hypernetSession->run ({ hypernetInput.data() });
            hypernetRuns.fetch_add (1, std::memory_order_relaxed);
            if (! hypernetSession->copyOutputs (weights))
            {
                logLine ("model pair refused: the hypernetwork's outputs do not match its declared shapes");
                dropPairLocked();
                return false;
            }
        }
        catch (const std::exception& e)
        {
            logLine ("model pair not loaded: " + juce::String (e.what()));
            dropPairLocked();
            return false;
        }
        modelKey.store (r * 10 + (int) loadedQuality.load (std::memory_order_relaxed), std::memory_order_relaxed);
    }

    configureGpuEngine (streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1));

    {
        // Settle the new network's state on silence so the first audible block starts calm.
        const std::lock_guard<std::mutex> lock (mutex);
        const int n = std::clamp (modelBlockSize.load (std::memory_order_relaxed), 1, maxModelBlock);
        const std::vector<float> zeros ((size_t) n, 0.0f);
        try
        {
            for (int i = 0; i < warmupRuns; ++i)
                audioNetSession->run (zeros.data(), hypernetSession->getOutputs(), n);
        }
        catch (const std::exception& e)
        {
            logLine ("model pair dropped, warm-up failed: " + juce::String (e.what()));
            dropPairLocked();
            gpuClient.release();
            return false;
        }
        cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
        pairLoaded = true;
    }

    alertShown = false;
    streamResetRequested = true;
    meterResetRequested = true;
    return true;
}

void AurelineCompressor::reprimeCpuNetwork()
{
    const int streams = streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1);

    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (audioNetSession != nullptr && hypernetSession != nullptr)
        {
            const int n = std::clamp (modelBlockSize.load (std::memory_order_relaxed), 1, maxModelBlock);
            try
            {
                audioNetSession->setStreamCount (streams);
                audioNetSession->resetState();
                const std::vector<float> zeros ((size_t) (streams * n), 0.0f);
                for (int i = 0; i < warmupRuns; ++i)
                    audioNetSession->run (zeros.data(), hypernetSession->getOutputs(), n);
                cpuStreamCount.store (audioNetSession->getStreamCount(), std::memory_order_relaxed);
            }
            catch (const std::exception& e)
            {
                logLine ("model pair dropped, re-prime failed: " + juce::String (e.what()));
                dropPairLocked();
            }
        }
    }

    streamResetRequested = true;
    configureGpuEngine (streams);
}

bool AurelineCompressor::recomputeWeights()
{
    // Nothing to recompute without a pair (missing files or a failed load); the next successful
    // load runs the hypernetwork with the gain of that moment.
    if (hypernetSession == nullptr)
        return true;

    fillConditioningVector();

    // Only this thread runs the hypernetwork, so the run needs no lock; the copy into the
    // weight buffers does, so a CPU block never sees half old and half new weights.
    try
    {
        auto result = hypernetSession->run ({ hypernetInput.data() });
        hypernetRuns.fetch_add (1, std::memory_order_relaxed);

        const std::lock_guard<std::mutex> lock (mutex);
        if (hypernetSession == nullptr || ! hypernetSession->copyOutputs (result))
            return true;
        if (gpuClient.isConfigured())
        {
            const auto& outputs = hypernetSession->getOutputs();
            const auto counts = outputFloatCounts (*hypernetSession);
            gpuClient.updateWeights (outputs.data(), counts.data(), (int) outputs.size());
        }
    }
    catch (const std::exception& e)
    {
        logLine ("model pair dropped, weight update failed: " + juce::String (e.what()));
        {
            const std::lock_guard<std::mutex> lock (mutex);
            dropPairLocked();
        }
        configureGpuEngine (streamsFor (stereoInput.load (std::memory_order_relaxed) ? 2 : 1));
    }
    return true;
}

void AurelineCompressor::configureGpuEngine (int streams)
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (! (gpuEligible.load (std::memory_order_relaxed) && audioNetBytes != nullptr && audioNetLength != 0
           && hypernetSession != nullptr))
    {
        gpuClient.release();
        return;
    }

    gpuClient.setSampleRate (modelRate.load (std::memory_order_relaxed));
    gpuClient.setPipelineDepth (pipelineDepth.load (std::memory_order_relaxed));
    if (! gpuClient.configure ((uint32_t) modelKey.load (std::memory_order_relaxed), audioNetBytes.get(), audioNetLength,
                               streams, maxGpuBlock.load (std::memory_order_relaxed)))
        return;

    // A hypernetwork whose outputs do not match the audio network's tensors keeps the GPU off.
    const auto& outputs = hypernetSession->getOutputs();
    const auto counts = outputFloatCounts (*hypernetSession);
    if (! gpuClient.updateWeights (outputs.data(), counts.data(), (int) outputs.size()))
    {
        gpuClient.release();
        return;
    }

    const auto c = (size_t) gpuClient.streamCount();
    const auto f = (size_t) gpuClient.stateFloatsPerStream();
    gpuStateBuffer.assign (c * f, 0.0f);
    savedCpuState.assign (c * f, 0.0f);

    const auto& config = gpuClient.modelConfig();
    size_t largest = 0;
    for (int i = 0; i < quillfen::gpu::kLayerCount; ++i)
        largest = std::max (largest, (size_t) config.layerStateFloats (i) * c);
    stateScratch.assign (largest, 0.0f);
}

} // namespace aureline
