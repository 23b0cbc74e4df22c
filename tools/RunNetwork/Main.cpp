// aureline_run_network: runs one audio network over raw float32 audio on a chosen path (ONNX
// Runtime, the reference computation, or the Vulkan back end on any Vulkan device, CPU devices
// included), so that a disagreement between the paths can be reproduced outside the tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/base/ModuleContext.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/resources/ResourceFile.h"
#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/OnnxGraph.h"
#include "gpu/model/OnnxModelChecker.h"
#include "gpu/reference/ReferenceNetwork.h"
#if defined(AURELINE_WITH_VULKAN)
 #include "gpu/vulkan/VulkanBackend.h"
#endif

using namespace quillfen::gpu;

namespace
{
const char* const usage =
    "usage: aureline_run_network --model FILE [--hypernet FILE] --path ort|reference|vulkan\n"
    "                            --in FILE --out FILE [--state-out FILE]\n"
    "                            [--gain G] [--streams 1|2] [--block N] [--bundle DIR]\n"
    "\n"
    "Runs the audio network FILE over the input and writes its output.\n"
    "  --model FILE      the audio network: a plain ONNX file or a model resource file (.rsc)\n"
    "  --hypernet FILE   its hypernetwork (plain or .rsc); needed unless the network holds its weights\n"
    "  --path P          ort: ONNX Runtime (the CPU path); reference: the plain reference computation;\n"
    "                    vulkan: the Vulkan back end, on any Vulkan device including CPU devices\n"
    "                    (pick one with VK_ICD_FILENAMES)\n"
    "  --gain G          the tone control fed to the hypernetwork, 0..1 (default 0)\n"
    "  --streams S       1 or 2 (default 1); the input holds S interleaved channels\n"
    "  --block N         block length, a multiple of the network's minimum block (default 512)\n"
    "  --in FILE         raw little-endian float32 samples, S interleaved channels; the last block\n"
    "                    is padded with silence\n"
    "  --out FILE        the output in the same format and length as the input\n"
    "  --state-out FILE  the packed network state after the last block (float32, stream after stream)\n"
    "  --bundle DIR      the plug-in bundle whose ONNX Runtime library the ort path and the\n"
    "                    hypernetwork use (default: the one this build made)\n";

int failWith (const std::string& text)
{
    std::fprintf (stderr, "aureline_run_network: %s\n", text.c_str());
    return 1;
}

std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::vector<uint8_t> (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
}

/** A plain file, or a resource file deciphered with the key of whichever model pair accepts it. */
std::vector<uint8_t> readNetwork (const std::string& path, bool audioNetwork)
{
    std::vector<uint8_t> bytes = readFile (path);
    if (bytes.size() < 8 || std::memcmp (bytes.data(), aureline::resourceFileMagic, 8) != 0)
        return bytes;
    const char* const keyNames[] = { "common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel" };
    for (const char* name : keyNames)
    {
        char key[aureline::resourceKeyBufferSize] = {};
        aureline::lookupResourceKey (name, key);
        auto plain = aureline::readResourceFile (path.c_str(), key);
        std::memset (key, 0, sizeof (key));
        if (! plain)
            continue;
        ModelConfig config;
        OnnxGraph graph;
        const bool fits = audioNetwork ? checkEffectModel (plain.data.get(), plain.length, config)
                                       : graph.parseModel (plain.data.get(), plain.length);
        if (fits)
            return std::vector<uint8_t> (plain.data.get(), plain.data.get() + plain.length);
    }
    return {};
}

bool writeFloats (const std::string& path, const std::vector<float>& values)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (values.data()), (std::streamsize) (values.size() * sizeof (float)));
    return (bool) out;
}
} // namespace

int run (int argc, char** argv)
{
    std::string model, hypernet, path, inPath, outPath, statePath;
    std::string bundle = AURELINE_DEFAULT_BUNDLE;
    float gain = 0.0f;
    int streams = 1, block = 512;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
        {
            std::fputs (usage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            return failWith ("missing value after " + a + "\n" + usage);
        const std::string v = argv[++i];
        if (a == "--model") model = v;
        else if (a == "--hypernet") hypernet = v;
        else if (a == "--path") path = v;
        else if (a == "--in") inPath = v;
        else if (a == "--out") outPath = v;
        else if (a == "--state-out") statePath = v;
        else if (a == "--bundle") bundle = v;
        else if (a == "--gain") gain = std::strtof (v.c_str(), nullptr);
        else if (a == "--streams") streams = std::atoi (v.c_str());
        else if (a == "--block") block = std::atoi (v.c_str());
        else return failWith ("unknown option " + a + "\n" + usage);
    }
    if (model.empty() || inPath.empty() || outPath.empty() || (path != "ort" && path != "reference" && path != "vulkan"))
        return failWith (std::string ("--model, --path, --in and --out are required\n") + usage);
    if (streams != 1 && streams != 2)
        return failWith ("--streams must be 1 or 2");

    const std::vector<uint8_t> audioBytes = readNetwork (model, true);
    ModelConfig config;
    std::string error;
    if (audioBytes.empty() || ! checkEffectModel (audioBytes.data(), audioBytes.size(), config, &error))
        return failWith ("not an audio network this plug-in runs: " + model + (error.empty() ? "" : " (" + error + ")"));
    if (block <= 0 || block % config.minBlock() != 0)
        return failWith ("--block must be a positive multiple of " + std::to_string (config.minBlock()));

    aureline::ModuleContext::useModuleDirectory (bundle + "/Contents/x86_64-linux");
    std::unique_ptr<aureline::HypernetSession> hyper;
    std::vector<float*> sessionWeights;
    std::vector<float> layerWeights = config.staticWeights;
    if (! config.isStatic)
    {
        if (hypernet.empty())
            return failWith ("this network takes its weights from a hypernetwork: give --hypernet");
        if (! aureline::ModuleContext::isRuntimeAvailable())
            return failWith ("ONNX Runtime not found in " + bundle);
        const auto hyperBytes = readNetwork (hypernet, false);
        hyper = aureline::HypernetSession::create (hyperBytes.data(), hyperBytes.size());
        std::vector<std::vector<float>> inputs;
        std::vector<const float*> pointers;
        for (size_t i = 0; i < hyper->getInputCount(); ++i)
        {
            inputs.emplace_back ((size_t) hyper->getInputElementCount (i), 0.0f);
            inputs.back()[0] = gain;
            pointers.push_back (inputs.back().data());
        }
        if (! hyper->copyOutputs (hyper->run (pointers)) || hyper->getOutputs().size() != config.tensors.size())
            return failWith ("the hypernetwork's outputs do not fit the audio network");
        sessionWeights = hyper->getOutputs();
        layerWeights.clear();
        for (size_t t = 0; t < sessionWeights.size(); ++t)
            layerWeights.insert (layerWeights.end(), sessionWeights[t], sessionWeights[t] + config.tensors[t].floatCount);
    }

    const std::vector<uint8_t> raw = readFile (inPath);
    const size_t frames = raw.size() / (sizeof (float) * (size_t) streams);
    const size_t blocks = (frames + (size_t) block - 1) / (size_t) block;
    std::vector<float> interleaved (blocks * (size_t) block * (size_t) streams, 0.0f);
    std::memcpy (interleaved.data(), raw.data(), frames * (size_t) streams * sizeof (float));
    std::vector<float> output (interleaved.size(), 0.0f);
    const int64_t perStream = config.stateFloatsPerStream();
    std::vector<float> state ((size_t) (streams * perStream), 0.0f);

    OnnxGraph graph;
    graph.parseModel (audioBytes.data(), audioBytes.size());
    FixedModelWeights fixed;
    ReferenceNetwork reference;
    std::unique_ptr<aureline::AudioNetSession> session;
#if defined(AURELINE_WITH_VULKAN)
    std::unique_ptr<Backend> backend;
    int32_t instance = -1;
#endif
    if (path == "reference")
    {
        if (! readFixedModelWeights (graph, config, fixed, &error) || ! reference.load (config, fixed, &error))
            return failWith ("the reference computation refuses it: " + error);
    }
    else if (path == "ort")
    {
        if (! aureline::ModuleContext::isRuntimeAvailable())
            return failWith ("ONNX Runtime not found in " + bundle);
        int stateInputs = 0;
        for (const auto& input : graph.inputs)
            if (input.name.size() > 2 && input.name.compare (input.name.size() - 2, 2, "_s") == 0)
                ++stateInputs;
        session = aureline::AudioNetSession::create (audioBytes.data(), audioBytes.size(), stateInputs);
        session->setStreamCount (streams);
    }
    else
    {
#if defined(AURELINE_WITH_VULKAN)
        VulkanDevicePolicy policy;
        policy.acceptCpuDevice = true;
        backend = createVulkanBackend (error, policy);
        if (backend == nullptr)
            return failWith ("no Vulkan back end: " + error);
        std::fprintf (stderr, "Vulkan device: %s\n", backend->deviceDescription().c_str());
        const int32_t index = backend->loadModel (config, audioBytes.data(), audioBytes.size());
        instance = index >= 0 ? backend->createInstance (index, streams) : -1;
        if (instance < 0 || ! backend->updateWeights (instance, layerWeights.data(), layerWeights.size()))
            return failWith ("the Vulkan back end refuses this network");
#else
        return failWith ("this build has no Vulkan back end");
#endif
    }

    std::vector<float> in ((size_t) (block * streams)), out ((size_t) (block * streams));
    for (size_t b = 0; b < blocks; ++b)
    {
        for (int s = 0; s < streams; ++s)
            for (int t = 0; t < block; ++t)
                in[(size_t) (s * block + t)] = interleaved[(b * (size_t) block + (size_t) t) * (size_t) streams + (size_t) s];
        if (path == "reference")
        {
            std::vector<const float*> columnWeights ((size_t) streams, layerWeights.data());
            if (! reference.processPacked (in.data(), out.data(), block, streams, columnWeights.data(), state, &error))
                return failWith (error);
        }
        else if (path == "ort")
        {
            const float* result = session->run (in.data(), sessionWeights, block);
            std::copy (result, result + out.size(), out.begin());
        }
#if defined(AURELINE_WITH_VULKAN)
        else
        {
            const float* inputs[2] = { in.data(), in.data() + block };
            float* outputs[2] = { out.data(), out.data() + block };
            const BatchItem item { instance, inputs, outputs };
            if (! backend->runBatch (&item, 1, block))
                return failWith ("the Vulkan batch failed at block " + std::to_string (b));
        }
#endif
        for (int s = 0; s < streams; ++s)
            for (int t = 0; t < block; ++t)
                output[(b * (size_t) block + (size_t) t) * (size_t) streams + (size_t) s] = out[(size_t) (s * block + t)];
    }

    if (path == "ort")
        for (int slot = 0; slot < kLayerCount; ++slot)
        {
            const int64_t floats = config.layerStateFloats (slot);
            if (floats == 0 || config.stateInput[slot] < 0)
                continue;
            std::vector<float> tensor ((size_t) (streams * floats));
            session->getStateOutput (config.stateInput[slot], tensor.data());
            for (int s = 0; s < streams; ++s)
                std::copy_n (tensor.data() + s * floats, floats, state.data() + s * perStream + config.layerStateOffset (slot));
        }
#if defined(AURELINE_WITH_VULKAN)
    if (path == "vulkan" && ! state.empty() && ! backend->readState (instance, state.data(), 0, WaitLimit::noWait(), nullptr))
        return failWith ("cannot read the Vulkan state");
#endif

    output.resize (frames * (size_t) streams);
    if (! writeFloats (outPath, output))
        return failWith ("cannot write " + outPath);
    if (! statePath.empty() && ! writeFloats (statePath, state))
        return failWith ("cannot write " + statePath);
    return 0;
}

int main (int argc, char** argv)
{
    try
    {
        return run (argc, argv);
    }
    catch (const std::exception& e)
    {
        return failWith (e.what());
    }
}
