#include "tests/support/ExportedNetworks.h"

#include <algorithm>
#include <cmath>

#include <juce_core/juce_core.h>

#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/OnnxGraph.h"
#include "gpu/model/OnnxModelChecker.h"
#include "tests/support/TestRuntime.h"

using namespace quillfen::gpu;

namespace aureline::test
{

/** Where the build leaves the export tool's networks for the tests. */
std::string exportedModelPath (const std::string& name)
{
    return std::string (AURELINE_BINARY_DIR) + "/test-models/" + name;
}


namespace
{
std::string folderOf (const std::string& manifestPath)
{
    return juce::File (manifestPath).getParentDirectory().getFullPathName().toStdString();
}
} // namespace

/** The audio networks the export tool wrote for the tests: its test networks and the
    unenciphered networks of the eight shipped pairs. */
std::vector<NetworkFiles> exportedNetworks()
{
    std::vector<NetworkFiles> networks;
    const std::string testManifest = exportedModelPath ("manifest.json");
    const std::string shippedManifest = exportedModelPath ("shipped/manifest.json");

    const auto tests = juce::JSON::parse (juce::File (testManifest));
    if (auto* models = tests["models"].getArray())
        for (const auto& m : *models)
        {
            const std::string folder = folderOf (testManifest);
            const auto hyper = m["hypernet"];
            networks.push_back ({ m["name"].toString().toStdString(),
                                  hyper.isString() ? folder + "/" + hyper.toString().toStdString() : std::string(),
                                  folder + "/" + m["audio"].toString().toStdString() });
        }

    const auto shipped = juce::JSON::parse (juce::File (shippedManifest));
    if (auto* pairs = shipped["pairs"].getArray())
        for (const auto& p : *pairs)
        {
            const std::string folder = folderOf (shippedManifest);
            networks.push_back ({ "shipped " + p["plainAudio"].toString().toStdString(),
                                  folder + "/" + p["plainHypernet"].toString().toStdString(),
                                  folder + "/" + p["plainAudio"].toString().toStdString() });
        }
    return networks;
}

/** Test signal for one stream: a sweep-like tone over noise, different in every stream. */
std::vector<float> makeSignal (int streams, int frames, int blockIndex)
{
    std::vector<float> signal ((size_t) (streams * frames));
    juce::Random random (1000 + blockIndex);
    for (int s = 0; s < streams; ++s)
        for (int t = 0; t < frames; ++t)
        {
            const double phase = (double) (blockIndex * 4096 + t) * (0.013 + 0.021 * s);
            signal[(size_t) (s * frames + t)] = (float) (0.6 * std::sin (phase + 0.1 * phase * phase * 1e-4)
                                                         + 0.3 * (random.nextDouble() * 2.0 - 1.0));
        }
    return signal;
}

namespace
{
int countStateInputs (const OnnxGraph& graph)
{
    int count = 0;
    for (const auto& input : graph.inputs)
        if (input.name.size() > 2 && input.name.compare (input.name.size() - 2, 2, "_s") == 0)
            ++count;
    return count;
}
} // namespace


::testing::AssertionResult prepare (const NetworkFiles& files, Prepared& p, float gain)
{
    p.audioBytes = aureline::test::readBinaryFile (files.audio);
    if (p.audioBytes.empty())
        return ::testing::AssertionFailure() << "cannot read " << files.audio;

    std::string error;
    if (! checkEffectModel (p.audioBytes.data(), p.audioBytes.size(), p.config, &error))
        return ::testing::AssertionFailure() << "model check refused it: " << error;

    OnnxGraph graph;
    if (! graph.parseModel (p.audioBytes.data(), p.audioBytes.size()))
        return ::testing::AssertionFailure() << "the reader cannot read it";
    p.stateInputs = countStateInputs (graph);

    FixedModelWeights fixed;
    if (! readFixedModelWeights (graph, p.config, fixed, &error))
        return ::testing::AssertionFailure() << error;
    if (! p.reference.load (p.config, fixed, &error))
        return ::testing::AssertionFailure() << "reference refused it: " << error;

    if (p.config.isStatic)
        return ::testing::AssertionSuccess();

    if (files.hypernet.empty())
        return ::testing::AssertionFailure() << "a hypernet model without a hypernetwork";
    const auto hyperBytes = aureline::test::readBinaryFile (files.hypernet);
    p.hypernet = aureline::HypernetSession::create (hyperBytes.data(), hyperBytes.size());

    std::vector<std::vector<float>> inputs;
    std::vector<const float*> inputPointers;
    for (size_t i = 0; i < p.hypernet->getInputCount(); ++i)
    {
        inputs.emplace_back ((size_t) p.hypernet->getInputElementCount (i), 0.0f);
        inputs.back()[0] = gain;
        inputPointers.push_back (inputs.back().data());
    }
    const auto result = p.hypernet->run (inputPointers);
    if (! p.hypernet->copyOutputs (result))
        return ::testing::AssertionFailure() << "hypernetwork outputs do not fit their buffers";
    p.sessionWeights = p.hypernet->getOutputs();

    if (p.sessionWeights.size() != p.config.tensors.size())
        return ::testing::AssertionFailure() << p.sessionWeights.size() << " hypernetwork outputs for "
                                             << p.config.tensors.size() << " weight tensors";
    for (size_t i = 0; i < p.sessionWeights.size(); ++i)
    {
        if (p.hypernet->getOutputElementCount (i) != p.config.tensors[i].floatCount)
            return ::testing::AssertionFailure() << "weight tensor " << i << " size differs";
        p.referenceWeights.insert (p.referenceWeights.end(), p.sessionWeights[i],
                                   p.sessionWeights[i] + p.config.tensors[i].floatCount);
    }
    return ::testing::AssertionSuccess();
}

/** Largest difference between the session's state tensors and the reference's packed state,
    relative to the value where it exceeds 1 (hidden layers carry values far above the signal's). */
float stateDifference (const Prepared& p, const aureline::AudioNetSession& session, int streams,
                       const std::vector<float>& packed, std::string& problem)
{
    const int64_t perStream = p.reference.stateFloatsPerStream();
    float worst = 0.0f;
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const int t = p.config.stateInput[slot];
        const int64_t floats = p.config.layerStateFloats (slot);
        if (floats == 0)
            continue;
        if (t < 0)
        {
            problem = std::string (layerName (slot)) + " keeps history but has no state tensor";
            return INFINITY;
        }
        if (session.getInputElementCount ((size_t) t) != streams * floats)
        {
            problem = std::string ("state tensor of ") + layerName (slot) + " has another size";
            return INFINITY;
        }
        std::vector<float> tensor ((size_t) (streams * floats));
        if (! session.getStateOutput (t, tensor.data()))
        {
            problem = std::string ("cannot read the state of ") + layerName (slot);
            return INFINITY;
        }
        const int64_t offset = p.config.layerStateOffset (slot);
        for (int s = 0; s < streams; ++s)
            for (int64_t n = 0; n < floats; ++n)
            {
                const float expected = packed[(size_t) (s * perStream + offset + n)];
                const float difference = std::fabs (tensor[(size_t) (s * floats + n)] - expected);
                worst = std::max (worst, difference / std::max (1.0f, std::fabs (expected)));
            }
    }
    return worst;
}

} // namespace aureline::test
