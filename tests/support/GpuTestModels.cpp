#include "tests/support/GpuTestModels.h"

#include <gtest/gtest.h>

#include "gpu/model/OnnxGraph.h"
#include "gpu/model/OnnxModelChecker.h"

using namespace quillfen::gpu;

namespace aureline::test
{

std::vector<float> GpuTestModel::defaultWeights() const
{
    if (config.isStatic)
        return config.staticWeights;
    return std::vector<float> ((size_t) weightFloats(), 0.0f);
}

std::vector<float> GpuTestModel::someWeights (uint32_t seed) const
{
    std::vector<float> w ((size_t) weightFloats());
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& v : w)
    {
        x = x * 1664525u + 1013904223u;
        v = ((float) (x >> 8) / (float) (1u << 24) - 0.5f) * 0.8f;
    }
    return w;
}

std::vector<float> GpuTestModel::run (const std::vector<float>& input, int length, int streams,
                                      std::vector<float>& state, const std::vector<float>* weights) const
{
    const std::vector<float> defaults = weights == nullptr ? defaultWeights() : std::vector<float>();
    const float* w = weights != nullptr ? weights->data() : defaults.data();
    std::vector<const float*> columnWeights ((size_t) streams, w);
    std::vector<float> output ((size_t) length * (size_t) streams, 0.0f);
    std::string error;
    if (state.empty() && stateFloatsPerStream() > 0)
        state.assign ((size_t) (streams * stateFloatsPerStream()), 0.0f);
    const bool ok = stateFloatsPerStream() == 0
                        ? reference.process (input.data(), output.data(), length, streams, columnWeights.data(), nullptr, nullptr, &error)
                        : reference.processPacked (input.data(), output.data(), length, streams, columnWeights.data(), state, &error);
    EXPECT_TRUE (ok) << error;
    return output;
}

GpuTestModel makeGpuTestModel (const onnxtest::AudioNetOptions& options)
{
    GpuTestModel model;
    model.bytes = onnxtest::buildAudioNet (options).modelBytes();
    std::string error;
    EXPECT_TRUE (checkEffectModel (model.bytes.data(), model.bytes.size(), model.config, &error)) << error;

    OnnxGraph graph;
    EXPECT_TRUE (graph.parseModel (model.bytes.data(), model.bytes.size()));
    FixedModelWeights fixed;
    EXPECT_TRUE (readFixedModelWeights (graph, model.config, fixed, &error)) << error;
    EXPECT_TRUE (model.reference.load (model.config, fixed, &error)) << error;
    return model;
}

onnxtest::AudioNetOptions tinyStaticNet()
{
    onnxtest::AudioNetOptions o;
    o.D = 1;
    o.factors = { 2, 2, 2, 2 };
    return o;
}

onnxtest::AudioNetOptions tinyHypernetNet()
{
    onnxtest::AudioNetOptions o = tinyStaticNet();
    o.hypernet = true;
    return o;
}

onnxtest::AudioNetOptions statelessNet()
{
    onnxtest::AudioNetOptions o = tinyStaticNet();
    o.kernel.fill (1);
    o.stateInputs = false;
    return o;
}

} // namespace aureline::test
