/*
 * Turns a model pair's resource files into sessions the audio thread can use without allocating.
 * `read` deciphers both files, `build` creates the two sessions, checks that they match, computes
 * the first weights from the gain and settles the audio network, and `rebuild` makes a new
 * audio-network session with another stream count from bytes already read. Each step returns
 * nothing and logs a line on failure, so a caller sees no exception. The static helpers make runs
 * ready and settle a session on silence.
 */
#include "core/engine/models/ModelPairLoader.h"

#include <algorithm>
#include <exception>

#include "core/engine/EngineLimits.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/ModelPairCheck.h"
#include "core/resources/Sha256.h"

namespace aureline
{
namespace
{
    // The key buffer is filled by name lookup, used for one read and then wiped, so each file gets
    // its own short-lived key.
    ResourceBytes readOne (const std::string& path, const char* keyName)
    {
        char key[resourceKeyBufferSize] = {};
        lookupResourceKey (keyName, key);
        auto bytes = readResourceFile (path.c_str(), key);
        secureZero (key, sizeof (key)); // key material must not linger in memory
        return bytes;
    }
} // namespace

// Sized once with zeros; only element 0 is ever written, so the hypernetwork always sees the gain
// followed by zeros.
ModelPairLoader::ModelPairLoader() : hypernetInput ((size_t) hypernetInputCapacity, 0.0f) {}

ModelPairLoader::~ModelPairLoader() = default;

void ModelPairLoader::setModuleFolder (const std::string& moduleFolder)
{
    resourcePaths = resourcePathsUnder (moduleFolder);
}

void ModelPairLoader::log (const juce::String& text)
{
    juce::Logger::writeToLog ("AURELINE: " + text);
}

std::optional<ModelPairLoader::Files> ModelPairLoader::read (const ModelPairFiles& pair) const
{
    Files files;
    // The hypernetwork file is read first; if it fails, the audio-network file is not read at all.
    files.hypernet = readOne (resourcePaths[(size_t) pair.hypernetIndex], pair.hypernetKey);
    if (! files.hypernet)
        return std::nullopt;
    files.audioNet = readOne (resourcePaths[(size_t) pair.audioNetIndex], pair.audioNetKey);
    if (! files.audioNet)
        return std::nullopt;
    return files;
}

HypernetSession::Result ModelPairLoader::runHypernetwork (HypernetSession& hypernet, float gain)
{
    // Every call counts toward `hypernetRuns`, including the first one made during `build`.
    hypernetInput[0] = gain;
    auto result = hypernet.run ({ hypernetInput.data() });
    hypernetRuns.fetch_add (1, std::memory_order_relaxed);
    return result;
}

std::optional<ModelPairLoader::Built> ModelPairLoader::build (Files files, float gain, const RunPlan& plan, int warmupBlock)
{
    Built built;
    // The files are moved into `built` before the sessions are created from their bytes, so those
    // bytes are returned together with the sessions.
    built.files = std::move (files);
    try
    {
        built.hypernet = HypernetSession::create (built.files.hypernet.data.get(), built.files.hypernet.length);
        built.audioNet = AudioNetSession::create (built.files.audioNet.data.get(), built.files.audioNet.length, audioNetStateCount);

        const auto mismatch = findModelPairMismatch (*built.hypernet, *built.audioNet);
        if (! mismatch.empty())
        {
            log ("model pair refused: " + juce::String (mismatch));
            return std::nullopt;
        }

        // The audio network is checked against the hypernetwork before any weights are computed; a
        // mismatch is logged as refused rather than as a load error.
        const auto firstWeights = runHypernetwork (*built.hypernet, gain);
        if (! WeightExchange::makeSets (built.weights, *built.hypernet, firstWeights))
        {
            log ("model pair refused: the hypernetwork's outputs do not match its declared shapes");
            return std::nullopt;
        }
    }
    catch (const std::exception& e)
    {
        log ("model pair not loaded: " + juce::String (e.what()));
        return std::nullopt;
    }

    // A separate try block gives warm-up failures their own log line, different from load and
    // check failures.
    try
    {
        // Settling is left to `warmUp`, so `prepareRuns` here only makes the planned lengths
        // ready.
        prepareRuns (*built.audioNet, plan, built.weights[0].pointers, false);
        warmUp (*built.audioNet, built.weights, 0, 1, warmupBlock, plan.lengths);
        built.fadeStates = WeightFade::statesFor (*built.audioNet);
    }
    catch (const std::exception& e)
    {
        log ("model pair dropped, warm-up failed: " + juce::String (e.what()));
        return std::nullopt;
    }
    return built;
}

std::optional<ModelPairLoader::Rebuilt> ModelPairLoader::rebuild (const uint8_t* audioNetBytes, size_t length, int streams,
                                                                  const RunPlan& plan, const WeightExchange::Sets& weights,
                                                                  int newest, int warmupBlock)
{
    Rebuilt rebuilt;
    try
    {
        rebuilt.audioNet = AudioNetSession::create (audioNetBytes, length, audioNetStateCount);
        rebuilt.audioNet->setStreamCount (streams);
        // The state is reset before warm-up, so the rebuilt session starts from a fresh state and
        // then settles on the `newest` weight set.
        rebuilt.audioNet->resetState();
        prepareRuns (*rebuilt.audioNet, plan, weights[(size_t) newest].pointers, false);
        warmUp (*rebuilt.audioNet, weights, newest, streams, warmupBlock, plan.lengths);
        rebuilt.fadeStates = WeightFade::statesFor (*rebuilt.audioNet);
    }
    catch (const std::exception& e)
    {
        log ("model pair dropped, re-prime failed: " + juce::String (e.what()));
        return std::nullopt;
    }
    return rebuilt;
}

void ModelPairLoader::warmUp (AudioNetSession& session, const WeightExchange::Sets& sets, int current, int streams, int block,
                              const std::vector<int>& lengths)
{
    // Example: lengths {64,128}, block 128, four sets, current 0. Length 64 runs twice, and 128 is
    // skipped because it equals n. Sets 1 to 3 each run once at 128. Then `warmupRuns` runs at 128
    // with set 0. The current set runs last and none of the runs is rewound, so the state ends
    // settled on the weights that will play.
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

void ModelPairLoader::prepareRuns (AudioNetSession& session, const RunPlan& plan, const std::vector<float*>& weights, bool settle)
{
    const float* input = session.getStreamCount() == 2 ? plan.planarInput : plan.monoInput;
    session.prepareFrameCounts (plan.lengths, input);
    if (settle)
        runOnSilence (session, plan.lengths, weights, 2);
}

void ModelPairLoader::runOnSilence (AudioNetSession& session, const std::vector<int>& lengths, const std::vector<float*>& weights,
                                    int times)
{
    // With no planned lengths, `max_element` would have nothing to read, so the function returns
    // early.
    if (lengths.empty())
        return;
    const int longest = *std::max_element (lengths.begin(), lengths.end());
    const std::vector<float> zeros ((size_t) session.getStreamCount() * (size_t) longest, 0.0f);
    for (const int n : lengths)
        for (int i = 0; i < times; ++i)
        {
            // Each run is rewound at once, so repeated runs only warm the runtime and never move
            // the network's state.
            session.run (zeros.data(), weights, n);
            session.rewindLastRun();
        }
}

} // namespace aureline
