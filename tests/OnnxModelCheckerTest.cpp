#include "gpu/model/OnnxModelChecker.h"

#include "support/OnnxModelBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>

using namespace quillfen::gpu;
using onnxtest::AudioNetOptions;
using onnxtest::GraphSpec;
using onnxtest::NodeSpec;
using onnxtest::TensorSpec;

namespace
{

struct CheckResult
{
    bool accepted = false;
    std::string error;
    ModelConfig config;
};

CheckResult check (const GraphSpec& g)
{
    const std::vector<uint8_t> bytes = g.modelBytes();
    CheckResult r;
    r.accepted = checkEffectModel (bytes.data(), bytes.size(), r.config, &r.error);
    return r;
}

NodeSpec& nodeAt (GraphSpec& g, const std::string& name)
{
    if (auto* n = g.node (name))
        return *n;
    throw std::runtime_error ("no node " + name);
}

TensorSpec& initializerAt (GraphSpec& g, const std::string& name)
{
    if (auto* t = g.initializer (name))
        return *t;
    throw std::runtime_error ("no initializer " + name);
}

// Gives an initializer new dimensions and exactly as many values as they hold.
void reshape (GraphSpec& g, const std::string& name, std::vector<int64_t> dims)
{
    auto& t = initializerAt (g, name);
    int64_t count = 1;
    for (const auto d : dims)
        count *= d;
    t.dims = std::move (dims);
    t.values.assign (size_t (count), 0.5f);
}

void setScale (GraphSpec& g, const std::string& resizeModule, float value)
{
    nodeAt (g, "/" + resizeModule + "/Constant").valueTensor->values.back() = value;
}

AudioNetOptions withPair (int slot)
{
    AudioNetOptions o;
    o.pair[size_t (slot)] = true;
    return o;
}

AudioNetOptions hypernet()
{
    AudioNetOptions o;
    o.hypernet = true;
    return o;
}

using onnxtest::layerConvNode;
using onnxtest::layerWeightName;

// The descriptors and floats a static model built with these options must yield: slot
// order, first convolution before pointwise, weight before bias.
void expectStaticLayout (const ModelConfig& c, const AudioNetOptions& o)
{
    std::vector<DynamicTensorDesc> tensors;
    std::vector<float> weights;
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        if (slot == kOcSlot && ! o.withOc)
            continue;
        const int in = onnxtest::expectedInChannels (slot, o.D, o.io);
        const int out = onnxtest::expectedOutChannels (slot, o.D);
        const int k = o.kernel[size_t (slot)];
        struct Part
        {
            bool pointwise;
            int64_t weightCount, biasCount;
        };
        const std::vector<Part> parts = o.pair[size_t (slot)]
                                            ? std::vector<Part> { { false, int64_t (in) * k, in }, { true, int64_t (out) * in, out } }
                                            : std::vector<Part> { { false, int64_t (out) * in * k, out } };
        for (const auto& p : parts)
        {
            tensors.push_back ({ slot, uint8_t (p.pointwise), 0, p.weightCount });
            for (int64_t i = 0; i < p.weightCount; ++i)
                weights.push_back (onnxtest::staticWeightValue (slot, p.pointwise, false, i));
            tensors.push_back ({ slot, uint8_t (p.pointwise), 1, p.biasCount });
            for (int64_t i = 0; i < p.biasCount; ++i)
                weights.push_back (onnxtest::staticWeightValue (slot, p.pointwise, true, i));
        }
    }
    ASSERT_EQ (c.tensors.size(), tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i)
    {
        SCOPED_TRACE (testing::Message() << "tensor " << i);
        EXPECT_EQ (c.tensors[i].layer, tensors[i].layer);
        EXPECT_EQ (c.tensors[i].pointwise, tensors[i].pointwise);
        EXPECT_EQ (c.tensors[i].isBias, tensors[i].isBias);
        EXPECT_EQ (c.tensors[i].floatCount, tensors[i].floatCount);
    }
    EXPECT_EQ (c.staticWeights, weights);
}

} // namespace

TEST (OnnxModelChecker, acceptsAStaticModelAndDescribesIt)
{
    const AudioNetOptions o;
    const auto r = check (onnxtest::buildAudioNet (o));
    ASSERT_TRUE (r.accepted) << r.error;
    const ModelConfig& c = r.config;

    EXPECT_EQ (c.D, 2);
    EXPECT_EQ (c.ioChannels, 1);
    EXPECT_TRUE (c.isStatic);
    EXPECT_EQ (std::vector<int32_t> (c.factors, c.factors + 8), (std::vector<int32_t> { 2, 4, 2, 4, 4, 2, 4, 2 }));
    EXPECT_EQ (c.minBlock(), 64);

    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        SCOPED_TRACE (layerName (slot));
        const LayerDesc& l = c.layers[slot];
        EXPECT_TRUE (l.present);
        EXPECT_EQ (l.inChannels, onnxtest::expectedInChannels (slot, 2, 1));
        EXPECT_EQ (l.outChannels, onnxtest::expectedOutChannels (slot, 2));
        EXPECT_EQ (l.kernel, o.kernel[size_t (slot)]);
        EXPECT_EQ (l.group, 1);
        EXPECT_EQ (l.activation, o.activation[size_t (slot)]);
        EXPECT_EQ (l.pointwiseOut, 0);
    }

    // State inputs exist for the layers with kernel > 1 (all but OC), in slot order.
    const int32_t expectedState[kLayerCount] = { 0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ (std::vector<int32_t> (c.stateInput, c.stateInput + kLayerCount),
               std::vector<int32_t> (expectedState, expectedState + kLayerCount));
    // In-channels x (kernel - 1): C1 1 x 4, C2..C5 (2+4+8+16) x 2, U5..UC2 (32+32+16+16+8+8+4+4) x 2, OC none.
    EXPECT_EQ (c.stateFloatsPerStream(), 4 + 60 + 240);

    expectStaticLayout (c, o);
}

TEST (OnnxModelChecker, modelVariants)
{
    struct Case
    {
        const char* what;
        std::function<void (AudioNetOptions&)> options;
        std::function<void (const ModelConfig&, const AudioNetOptions&)> expect;
    };
    const Case cases[] = {
        { "hypernet weights keep the order of the graph inputs",
          [] (AudioNetOptions& o) { o.hypernet = true; },
          [] (const ModelConfig& c, const AudioNetOptions&) {
              EXPECT_FALSE (c.isStatic);
              EXPECT_TRUE (c.staticWeights.empty());
              ASSERT_EQ (c.tensors.size(), 28u);
              // Inputs are declared C1_k, C1_b, C2_k, ...: C1 weight 2x1x5, bias 2; C2 weight 4x2x3.
              EXPECT_EQ (c.tensors[0].layer, 0);
              EXPECT_EQ (c.tensors[0].isBias, 0);
              EXPECT_EQ (c.tensors[0].floatCount, 10);
              EXPECT_EQ (c.tensors[1].isBias, 1);
              EXPECT_EQ (c.tensors[1].floatCount, 2);
              EXPECT_EQ (c.tensors[2].layer, 1);
              EXPECT_EQ (c.tensors[2].floatCount, 24);
              EXPECT_EQ (c.tensors[27].layer, 13);
              EXPECT_EQ (c.layerWeightFloats(), 2 * 5 + 2 + 4 * 2 * 3 + 4 + 8 * 4 * 3 + 8 + 16 * 8 * 3 + 16 + 32 * 16 * 3 + 32 + 2 * 2 + 2
                                                    + 2 * (16 * 32 * 3 + 16) + 2 * (8 * 16 * 3 + 8) + 2 * (4 * 8 * 3 + 4) + 2 * (2 * 4 * 3 + 2));
          } },
        { "depthwise and pointwise pairs, static",
          [] (AudioNetOptions& o) {
              o.pair[1] = o.pair[7] = o.pair[13] = true;
              o.pointwiseActivation = 2;
          },
          [] (const ModelConfig& c, const AudioNetOptions& o) {
              for (const int slot : { 1, 7, 13 })
              {
                  const LayerDesc& l = c.layers[slot];
                  EXPECT_EQ (l.group, l.inChannels);
                  EXPECT_EQ (l.outChannels, l.inChannels);
                  EXPECT_EQ (l.pointwiseOut, onnxtest::expectedOutChannels (slot, o.D));
                  EXPECT_EQ (l.pointwiseActivation, 2);
              }
              expectStaticLayout (c, o);
          } },
        { "pairs in a hypernet model",
          [] (AudioNetOptions& o) {
              o.hypernet = true;
              o.pair[4] = true;
          },
          [] (const ModelConfig& c, const AudioNetOptions&) {
              EXPECT_EQ (c.layers[4].pointwiseOut, 32);
              ASSERT_EQ (c.tensors.size(), 30u);
              // C5's inputs follow C1..C4's eight: depthwise 16x1x3, 16, pointwise 32x16x1, 32.
              EXPECT_EQ (c.tensors[8].floatCount, 48);
              EXPECT_EQ (c.tensors[10].pointwise, 1);
              EXPECT_EQ (c.tensors[10].floatCount, 512);
              EXPECT_EQ (c.tensors[11].floatCount, 32);
          } },
        { "without OC",
          [] (AudioNetOptions& o) { o.withOc = false; },
          [] (const ModelConfig& c, const AudioNetOptions& o) {
              EXPECT_FALSE (c.layers[kOcSlot].present);
              EXPECT_EQ (c.stateInput[kOcSlot], -1);
              expectStaticLayout (c, o);
          } },
        { "two io channels, larger width, all factors 8 and 2",
          [] (AudioNetOptions& o) {
              o.io = 2;
              o.D = 4;
              o.factors = { 8, 2, 2, 8 };
          },
          [] (const ModelConfig& c, const AudioNetOptions& o) {
              EXPECT_EQ (c.ioChannels, 2);
              EXPECT_EQ (c.D, 4);
              EXPECT_EQ (std::vector<int32_t> (c.factors, c.factors + 8), (std::vector<int32_t> { 8, 2, 2, 8, 8, 2, 2, 8 }));
              EXPECT_EQ (c.minBlock(), 256);
              expectStaticLayout (c, o);
          } },
        { "scales as initializers, no state inputs",
          [] (AudioNetOptions& o) {
              o.scalesAsConstant = false;
              o.stateInputs = false;
              o.factors = { 2, 2, 2, 2 };
          },
          [] (const ModelConfig& c, const AudioNetOptions&) {
              EXPECT_EQ (c.minBlock(), 16);
              EXPECT_EQ (c.factors[4], 2);
              EXPECT_EQ (c.factors[6], 2);
              for (int slot = 0; slot < kLayerCount; ++slot)
                  EXPECT_EQ (c.stateInput[slot], -1);
          } },
    };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.what);
        AudioNetOptions o;
        tc.options (o);
        const auto r = check (onnxtest::buildAudioNet (o));
        ASSERT_TRUE (r.accepted) << r.error;
        tc.expect (r.config, o);
    }
}

TEST (OnnxModelChecker, everyRefusalCode)
{
    struct Case
    {
        const char* code;
        const char* what;
        AudioNetOptions options;
        std::function<void (GraphSpec&)> mutate;
    };
    const AudioNetOptions plain;
    const std::string c2 = layerConvNode (1, false);

    const Case cases[] = {
        { "not an ONNX ModelProto", "a graph without nodes", plain, [] (GraphSpec& g) { g.nodes.clear(); } },
        { "e1", "a third AveragePool", plain,
          [] (GraphSpec& g) { g.nodes.push_back ({ "/extra/AveragePool", "AveragePool", { "audio_in" }, { "p" } }); } },
        { "e2", "a third Resize", plain,
          [] (GraphSpec& g) { g.nodes.push_back ({ "/extra/Resize", "Resize", { "audio_in" }, { "r" } }); } },
        { "e3", "a layer convolution naming no layer", plain,
          [] (GraphSpec& g) { g.nodes.push_back ({ "/enc_6/Conv", "Conv", { "audio_in", "enc_1.weight" }, { "q" } }); } },
        { "e3", "a C layer numbered 0", plain, [&] (GraphSpec& g) { nodeAt (g, c2).name = "/enc_0/Conv"; } },
        { "e4", "a layer convolution with one input", plain, [&] (GraphSpec& g) { nodeAt (g, c2).inputs.resize (1); } },
        { "e5", "a weight that is neither initializer nor input", plain, [&] (GraphSpec& g) { nodeAt (g, c2).inputs[1] = "nowhere"; } },
        { "e6", "a weight with two dimensions", plain, [] (GraphSpec& g) { reshape (g, "enc_2.weight", { 4, 6 }); } },
        { "e6", "a per-call weight without a shape", hypernet(), [] (GraphSpec& g) { g.input ("C2_k")->dims.clear(); } },
        { "e7", "a layer output nobody activates", plain, [] (GraphSpec& g) { g.removeNode ("/enc_2/Tanh"); } },
        { "e7", "only Relu and Shape consumers", plain,
          [] (GraphSpec& g) {
              nodeAt (g, "/enc_2/Tanh").opType = "Relu";
              g.nodes.push_back ({ "/enc_2/Shape", "Shape", { onnxtest::layerConvOutput (1, false) }, { "shape" } });
          } },
        { "e8", "a pointwise reading more channels than the depthwise gives", withPair (1),
          [] (GraphSpec& g) { reshape (g, "enc_2.pw.weight", { 4, 3, 1 }); } },
        { "e9", "a second single convolution for a layer", plain,
          [&] (GraphSpec& g) {
              NodeSpec again = nodeAt (g, c2);
              again.name = "/enc_2/Conv_1";
              g.nodes.push_back (again);
          } },
        { "e9", "a pointwise with group 2", withPair (1), [] (GraphSpec& g) { nodeAt (g, layerConvNode (1, true)).setInt ("group", 2); } },
        { "e9", "a pointwise with kernel 3", withPair (1), [] (GraphSpec& g) { reshape (g, "enc_2.pw.weight", { 4, 2, 3 }); } },
        { "e9", "a third convolution after a pair", withPair (1),
          [] (GraphSpec& g) {
              NodeSpec again = nodeAt (g, layerConvNode (1, true));
              again.name = "/enc_2/pw2/Conv";
              g.nodes.push_back (again);
          } },
        { "e10", "a per-call weight not named as one", hypernet(),
          [&] (GraphSpec& g) {
              g.input ("C2_k")->name = "C2_w";
              nodeAt (g, c2).inputs[1] = "C2_w";
          } },
        { "e10", "a per-call bias not among the inputs", hypernet(), [&] (GraphSpec& g) { nodeAt (g, c2).inputs[2] = "audio_in"; } },
        { "e10", "one per-call input feeding two tensors", hypernet(), [&] (GraphSpec& g) { nodeAt (g, c2).inputs[2] = "C2_k"; } },
        { "e10", "an initializer weight in a hypernet model", hypernet(),
          [&] (GraphSpec& g) {
              g.initializers.push_back ({ "fixed", { 4, 2, 3 }, std::vector<float> (24, 0.0f) });
              g.initializers.push_back ({ "fixedb", { 4 }, std::vector<float> (4, 0.0f) });
              nodeAt (g, c2).inputs = { nodeAt (g, c2).inputs[0], "fixed", "fixedb" };
              g.removeInput ("C2_k");
              g.removeInput ("C2_b");
          } },
        { "e11", "a static layer without bias", plain, [&] (GraphSpec& g) { nodeAt (g, c2).inputs.resize (2); } },
        { "e11", "a static layer whose bias is a graph input", plain, [&] (GraphSpec& g) { nodeAt (g, c2).inputs[2] = "audio_in"; } },
        { "e11", "a static bias of the wrong size", plain, [] (GraphSpec& g) { reshape (g, "enc_2.bias", { 3 }); } },
        { "e12", "a per-call input no layer uses", hypernet(), [] (GraphSpec& g) { g.inputs.push_back ({ "spare_k", { 4 } }); } },
        { "e13", "no C1", plain, [] (GraphSpec& g) { g.removeNode (layerConvNode (0, false)); } },
        { "e14", "three io channels",
          [] {
              AudioNetOptions o;
              o.io = 3;
              return o;
          }(),
          nullptr },
        { "e15", "no head bias", plain, [] (GraphSpec& g) { g.removeInitializer ("out_head.bias"); } },
        { "e15", "a head weight of the wrong size", plain, [] (GraphSpec& g) { reshape (g, "out_head.weight", { 1, 3, 1 }); } },
        { "e16", "no C3", plain, [] (GraphSpec& g) { g.removeNode (layerConvNode (2, false)); } },
        { "e17", "C2 with too few out-channels", plain,
          [] (GraphSpec& g) {
              reshape (g, "enc_2.weight", { 3, 2, 3 });
              reshape (g, "enc_2.bias", { 3 });
          } },
        { "e17", "UC2 reading half its channels", plain, [] (GraphSpec& g) { reshape (g, "upconv_2.weight", { 2, 2, 3 }); } },
        { "e18", "a pair whose first convolution is grouped, not depthwise", withPair (2),
          [] (GraphSpec& g) {
              nodeAt (g, layerConvNode (2, false)).setInt ("group", 2);
              reshape (g, "enc_3.weight", { 4, 2, 3 });
          } },
        { "e19", "a single convolution with group 2", plain,
          [&] (GraphSpec& g) {
              nodeAt (g, c2).setInt ("group", 2);
              reshape (g, "enc_2.weight", { 4, 1, 3 });
          } },
        { "e20", "f2 differs from f5", plain, [] (GraphSpec& g) { nodeAt (g, "/dec_f2/Conv").setIntList ("strides", { 4 }); } },
        { "e20", "f0 differs from f7", plain, [] (GraphSpec& g) { nodeAt (g, "/up_f7/ConvTranspose").setIntList ("strides", { 4 }); } },
        { "e21", "f1 differs from f6", plain, [] (GraphSpec& g) { nodeAt (g, "/pool_f1/AveragePool").setIntList ("kernel_shape", { 2 }); } },
        { "e21", "f3 differs from f4", plain, [] (GraphSpec& g) { setScale (g, "up_r4", 8.0f); } },
        { "e22", "a mirrored factor of 3", plain,
          [] (GraphSpec& g) {
              nodeAt (g, "/dec_f0/Conv").setIntList ("strides", { 3 });
              nodeAt (g, "/up_f7/ConvTranspose").setIntList ("strides", { 3 });
          } },
        { "e22", "a mirrored factor of 16", plain,
          [] (GraphSpec& g) {
              nodeAt (g, "/pool_f3/AveragePool").setIntList ("kernel_shape", { 16 });
              setScale (g, "up_r4", 16.0f);
          } },
    };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE (testing::Message() << tc.code << ": " << tc.what);
        GraphSpec g = onnxtest::buildAudioNet (tc.options);
        ASSERT_TRUE (check (g).accepted || tc.mutate == nullptr) << "the base model must pass";
        if (tc.mutate)
            tc.mutate (g);
        const auto r = check (g);
        EXPECT_FALSE (r.accepted);
        EXPECT_EQ (r.error, tc.code);
    }
}

TEST (OnnxModelChecker, refusesAbsurdShapesAndFactorsBeforeUsingThem)
{
    struct Case
    {
        const char* code;
        const char* what;
        std::function<void (GraphSpec&)> mutate;
    };
    const std::string c2 = layerConvNode (1, false);
    const auto setDims = [] (GraphSpec& g, std::vector<int64_t> dims) { initializerAt (g, "enc_2.weight").dims = std::move (dims); };
    constexpr int64_t huge = int64_t { 1 } << 40;

    const Case cases[] = {
        { "e6", "zero out-channels", [&] (GraphSpec& g) { setDims (g, { 0, 2, 3 }); } },
        { "e6", "negative in-channels", [&] (GraphSpec& g) { setDims (g, { 4, -2, 3 }); } },
        { "e6", "2^40 out-channels", [&] (GraphSpec& g) { setDims (g, { huge, 2, 3 }); } },
        { "e6", "dimensions whose product overflows", [&] (GraphSpec& g) { setDims (g, { huge, huge, huge }); } },
        { "e6", "weight data shorter than its shape", [&] (GraphSpec& g) { initializerAt (g, "enc_2.weight").values.resize (5); } },
        { "e6", "weight data in a form the reader does not take",
          [&] (GraphSpec& g) { initializerAt (g, "enc_2.weight").values.clear(); } },
        { "e19", "group 0", [&] (GraphSpec& g) { nodeAt (g, c2).setInt ("group", 0); } },
        { "e19", "negative group", [&] (GraphSpec& g) { nodeAt (g, c2).setInt ("group", -2); } },
        { "e19", "group 2^40", [&] (GraphSpec& g) { nodeAt (g, c2).setInt ("group", huge); } },
        { "e19", "group 2^32 + 1, which an int cast would read as 1", [&] (GraphSpec& g) { nodeAt (g, c2).setInt ("group", (int64_t { 1 } << 32) + 1); } },
        { "e22", "strides 2^32 + 2 on both mirrored convolutions",
          [] (GraphSpec& g) {
              nodeAt (g, "/dec_f0/Conv").setIntList ("strides", { (int64_t { 1 } << 32) + 2 });
              nodeAt (g, "/up_f7/ConvTranspose").setIntList ("strides", { (int64_t { 1 } << 32) + 2 });
          } },
        { "e22", "negative factors on both sides",
          [] (GraphSpec& g) {
              nodeAt (g, "/pool_f1/AveragePool").setIntList ("kernel_shape", { -4 });
              setScale (g, "up_r6", -4.0f);
          } },
        { "e22", "zero stride on both sides",
          [] (GraphSpec& g) {
              nodeAt (g, "/dec_f2/Conv").setIntList ("strides", { 0 });
              nodeAt (g, "/up_f5/ConvTranspose").setIntList ("strides", { 0 });
          } },
        { "e21", "a NaN scale", [] (GraphSpec& g) { setScale (g, "up_r4", std::numeric_limits<float>::quiet_NaN()); } },
        { "e21", "an infinite scale", [] (GraphSpec& g) { setScale (g, "up_r6", std::numeric_limits<float>::infinity()); } },
        { "e21", "a scale of 1e30", [] (GraphSpec& g) { setScale (g, "up_r6", 1e30f); } },
    };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE (testing::Message() << tc.code << ": " << tc.what);
        GraphSpec g = onnxtest::buildAudioNet();
        tc.mutate (g);
        const auto r = check (g);
        EXPECT_FALSE (r.accepted);
        EXPECT_EQ (r.error, tc.code);
    }
}

TEST (OnnxModelChecker, kernelWidthLimits)
{
    // Every model here is whole: a static weight holds exactly the floats its shape asks for and
    // a per-call weight has no data to check, so only the kernel rule can refuse it.
    struct Case
    {
        bool perCall;
        int64_t kernel;
        bool accepted;
    };
    const Case cases[] = {
        { false, 1, true },
        { false, kMaxLayerKernel, true },
        { false, kMaxLayerKernel + 1, false },
        { false, 0, false },
        { true, 1, true },
        { true, kMaxLayerKernel, true },
        { true, kMaxLayerKernel + 1, false },
        { true, 1000000, false },
        { true, 0, false },
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (testing::Message() << (tc.perCall ? "per-call" : "static") << " weight, kernel " << tc.kernel);
        AudioNetOptions o;
        o.hypernet = tc.perCall;
        GraphSpec g = onnxtest::buildAudioNet (o);
        if (tc.perCall)
            g.input ("C2_k")->dims = { 4, 2, tc.kernel };
        else
            reshape (g, "enc_2.weight", { 4, 2, tc.kernel });

        const auto r = check (g);
        EXPECT_EQ (r.accepted, tc.accepted) << r.error;
        if (! tc.accepted)
        {
            EXPECT_EQ (r.error, "e6");
        }
        if (! r.accepted || ! tc.accepted)
            continue;
        EXPECT_EQ (r.config.layers[1].kernel, tc.kernel);
        const auto c2Weight = std::find_if (r.config.tensors.begin(), r.config.tensors.end(),
                                            [] (const DynamicTensorDesc& t) { return t.layer == 1 && t.isBias == 0; });
        ASSERT_NE (c2Weight, r.config.tensors.end());
        EXPECT_EQ (c2Weight->floatCount, 4 * 2 * tc.kernel);
    }
}

TEST (OnnxModelChecker, aRefusalLeavesTheConfigUntouchedAndAnAcceptanceTheErrorText)
{
    ModelConfig config;
    config.D = 77;
    config.factors[0] = 9;
    config.tensors.push_back ({ 3, 1, 1, 99 });
    config.staticWeights = { 1.0f };
    const ModelConfig before = config;

    GraphSpec g = onnxtest::buildAudioNet();
    g.removeNode (layerConvNode (2, false));
    const auto bad = g.modelBytes();
    std::string error = "previous";
    EXPECT_FALSE (checkEffectModel (bad.data(), bad.size(), config, &error));
    EXPECT_EQ (error, "e16");
    EXPECT_FALSE (checkEffectModel (bad.data(), bad.size(), config, nullptr));
    EXPECT_FALSE (checkEffectModel (nullptr, 0, config));
    EXPECT_EQ (config.D, before.D);
    EXPECT_EQ (config.factors[0], before.factors[0]);
    EXPECT_EQ (config.tensors.size(), 1u);
    EXPECT_EQ (config.staticWeights, before.staticWeights);

    const auto good = onnxtest::buildAudioNet().modelBytes();
    error = "previous";
    EXPECT_TRUE (checkEffectModel (good.data(), good.size(), config, &error));
    EXPECT_EQ (error, "previous");
    EXPECT_EQ (config.D, 2);
    EXPECT_EQ (config.tensors.size(), 28u);
}

TEST (OnnxModelChecker, inputNamesThatAreOnlyASuffix)
{
    // "_k", "_b" and "_s" alone are neither per-call nor state inputs; "_s" inputs alone keep a
    // model static.
    GraphSpec g = onnxtest::buildAudioNet();
    g.inputs.insert (g.inputs.begin(), { { "_s", { 1 } }, { "_k", { 1 } }, { "_b", { 1 } } });
    const auto r = check (g);
    ASSERT_TRUE (r.accepted) << r.error;
    EXPECT_TRUE (r.config.isStatic);
    EXPECT_EQ (r.config.stateInput[0], 0);
}

TEST (OnnxModelChecker, missingFactorValuesDefaultToFour)
{
    struct Case
    {
        const char* what;
        std::function<void (GraphSpec&)> mutate;
        bool accepted;
        std::array<int32_t, 8> factors;
    };
    const auto dropFactorsF1 = [] (GraphSpec& g) {
        nodeAt (g, "/pool_f1/AveragePool").removeAttribute ("kernel_shape");
        nodeAt (g, "/up_r6/Resize").inputs.resize (2);
    };
    // The base model uses 2 and 8, so that a default of 4 stands out.
    const Case cases[] = {
        { "no kernel_shape and a Resize without scales", dropFactorsF1, true, { 2, 4, 2, 8, 8, 2, 4, 2 } },
        { "no strides on either strided pair",
          [] (GraphSpec& g) {
              for (const char* n : { "/dec_f0/Conv", "/dec_f2/Conv", "/up_f5/ConvTranspose", "/up_f7/ConvTranspose" })
                  nodeAt (g, n).removeAttribute ("strides");
          },
          true, { 4, 8, 4, 8, 8, 4, 8, 4 } },
        { "a scale tensor that is missing",
          [] (GraphSpec& g) {
              g.removeNode ("/up_r4/Constant");
              nodeAt (g, "/pool_f3/AveragePool").removeAttribute ("kernel_shape");
          },
          true, { 2, 8, 2, 4, 4, 2, 8, 2 } },
        { "a default partnered with 2",
          [] (GraphSpec& g) { nodeAt (g, "/dec_f0/Conv").removeAttribute ("strides"); }, false, {} },
        { "a scale of 2.9 truncates to 2",
          [] (GraphSpec& g) {
              nodeAt (g, "/pool_f1/AveragePool").setIntList ("kernel_shape", { 2 });
              setScale (g, "up_r6", 2.9f);
          },
          true, { 2, 2, 2, 8, 8, 2, 2, 2 } },
    };
    AudioNetOptions base;
    base.factors = { 2, 8, 2, 8 };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.what);
        GraphSpec g = onnxtest::buildAudioNet (base);
        tc.mutate (g);
        const auto r = check (g);
        ASSERT_EQ (r.accepted, tc.accepted) << r.error;
        if (tc.accepted)
            EXPECT_EQ (std::vector<int32_t> (r.config.factors, r.config.factors + 8), std::vector<int32_t> (tc.factors.begin(), tc.factors.end()));
        else
            EXPECT_EQ (r.error, "e20");
    }
}

TEST (OnnxModelChecker, activationFromTheConsumers)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> consumers; // op types reading C2's convolution output, in order
        int activation;
    };
    const Case cases[] = {
        { "Tanh", { "Tanh" }, 0 },
        { "Slice", { "Slice" }, 1 },
        { "Identity", { "Identity" }, 2 },
        { "Tanh ends the scan", { "Tanh", "Slice" }, 0 },
        { "Tanh after Slice wins", { "Slice", "Tanh" }, 0 },
        { "Slice after Identity wins", { "Identity", "Slice" }, 1 },
        { "Identity after Slice does not", { "Slice", "Identity" }, 1 },
        { "other consumers are passed over", { "Shape", "Relu", "Identity" }, 2 },
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.what);
        GraphSpec g = onnxtest::buildAudioNet();
        g.removeNode ("/enc_2/Tanh");
        const std::string y = onnxtest::layerConvOutput (1, false);
        const auto at = std::find_if (g.nodes.begin(), g.nodes.end(), [] (const NodeSpec& n) { return n.name == "/dec_f0/Conv"; });
        std::vector<NodeSpec> added;
        for (size_t i = 0; i < tc.consumers.size(); ++i)
            added.push_back ({ "/enc_2/act" + std::to_string (i), tc.consumers[i], { y }, { "a" + std::to_string (i) } });
        g.nodes.insert (at + 1, added.begin(), added.end());
        const auto r = check (g);
        ASSERT_TRUE (r.accepted) << r.error;
        EXPECT_EQ (r.config.layers[1].activation, tc.activation);
    }
}

TEST (OnnxModelChecker, stateInputsByNameOrByPosition)
{
    // Only C1 and C3 named: the others have none.
    GraphSpec named = onnxtest::buildAudioNet();
    named.inputs.erase (std::remove_if (named.inputs.begin(), named.inputs.end(),
                                        [] (const auto& in) { return in.name.size() > 2 && in.name.compare (in.name.size() - 2, 2, "_s") == 0
                                                                     && in.name != "C1_s"; }),
                        named.inputs.end());
    named.inputs.insert (named.inputs.begin(), { "C3_s", { 1, 4, 2 } }); // C3 declared first
    auto r = check (named);
    ASSERT_TRUE (r.accepted) << r.error;
    for (int slot = 0; slot < kLayerCount; ++slot)
        EXPECT_EQ (r.config.stateInput[slot], slot == 0 ? 1 : (slot == 2 ? 0 : -1)) << layerName (slot);

    // No layer named: present layers in slot order, kernel-1 layers included, until the inputs run out.
    AudioNetOptions o;
    o.stateInputs = false;
    GraphSpec unnamed = onnxtest::buildAudioNet (o);
    for (int i = 0; i < 7; ++i)
        unnamed.inputs.push_back ({ "state" + std::to_string (i) + "_s", { 1 } });
    r = check (unnamed);
    ASSERT_TRUE (r.accepted) << r.error;
    const int32_t expected[kLayerCount] = { 0, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1 };
    EXPECT_EQ (std::vector<int32_t> (r.config.stateInput, r.config.stateInput + kLayerCount),
               std::vector<int32_t> (expected, expected + kLayerCount));

    // Without OC the positions skip its slot.
    o.withOc = false;
    unnamed = onnxtest::buildAudioNet (o);
    for (int i = 0; i < 6; ++i)
        unnamed.inputs.push_back ({ "state" + std::to_string (i) + "_s", { 1 } });
    r = check (unnamed);
    ASSERT_TRUE (r.accepted) << r.error;
    EXPECT_EQ (r.config.stateInput[4], 4);
    EXPECT_EQ (r.config.stateInput[5], -1);
    EXPECT_EQ (r.config.stateInput[6], 5);
}

TEST (OnnxModelChecker, staticSupplyOrderDoesNotDependOnNodeOrder)
{
    AudioNetOptions o;
    o.pair[3] = o.pair[10] = true;
    const GraphSpec forward = onnxtest::buildAudioNet (o);
    GraphSpec backward = forward;
    // f1 = f3 and f4 = f6 here, so reversing the resampling nodes changes no factor.
    std::reverse (backward.nodes.begin(), backward.nodes.end());
    // A pointwise convolution must follow its depthwise one, so swap each pair back.
    for (const int slot : { 3, 10 })
    {
        auto depthwise = std::find_if (backward.nodes.begin(), backward.nodes.end(), [&] (const NodeSpec& n) { return n.name == layerConvNode (slot, false); });
        auto pointwise = std::find_if (backward.nodes.begin(), backward.nodes.end(), [&] (const NodeSpec& n) { return n.name == layerConvNode (slot, true); });
        std::iter_swap (depthwise, pointwise);
    }

    const auto a = check (forward);
    const auto b = check (backward);
    ASSERT_TRUE (a.accepted) << a.error;
    ASSERT_TRUE (b.accepted) << b.error;
    expectStaticLayout (a.config, o);
    expectStaticLayout (b.config, o);
}

TEST (OnnxModelChecker, helpers)
{
    const auto component = [] (const char* name, int index) {
        OnnxNode n;
        n.name = name;
        return nameComponent (n, index);
    };
    EXPECT_EQ (component ("/enc_1/Conv", 0), "enc_1");
    EXPECT_EQ (component ("/enc_1/Conv", 1), "Conv");
    EXPECT_EQ (component ("/enc_1/Conv", 2), "");
    EXPECT_EQ (component ("//a///b/", 1), "b");
    EXPECT_EQ (component ("plain", 0), "plain");
    EXPECT_EQ (component ("", 0), "");
    EXPECT_EQ (component ("///", 0), "");
    EXPECT_EQ (component ("/a/b", -1), "");

    const std::pair<const char*, int> slots[] = {
        { "enc_1", 0 }, { "enc_5", 4 }, { "bottleneck_oc", 5 }, { "up5", 6 }, { "upconv_5", 7 }, { "up4", 8 }, { "upconv_4", 9 },
        { "up3", 10 }, { "upconv_3", 11 }, { "up2", 12 }, { "upconv_2", 13 }, { "enc_0", -1 }, { "enc_6", -1 }, { "enc_11", -1 },
        { "enc1", -1 }, { "up1", -1 }, { "up6", -1 }, { "up", -1 }, { "upconv_1", -1 }, { "upconv_22", -1 }, { "Up5", -1 },
        { "bottleneck_oc2", -1 }, { "", -1 }, { "sk_0", -1 }, { "out_head", -1 },
    };
    for (const auto& [name, slot] : slots)
        EXPECT_EQ (layerSlotForName (name), slot) << name;

    OnnxGraph g;
    const auto addNode = [&g] (const char* name, const char* op, std::vector<std::string> inputs) {
        OnnxNode n;
        n.name = name;
        n.opType = op;
        n.inputs = std::move (inputs);
        g.nodes.push_back (n);
    };
    addNode ("a", "Relu", { "t", "t" });
    addNode ("b", "Shape", { "t" });
    addNode ("c", "Add", { "u", "t" });
    addNode ("d", "Add", { "u" });
    const auto consumers = tensorConsumers (g, "t");
    ASSERT_EQ (consumers.size(), 2u);
    EXPECT_EQ (consumers[0]->name, "a");
    EXPECT_EQ (consumers[1]->name, "c");

    OnnxNode n;
    n.intAttributes["group"] = 3;
    n.intAttributes["big"] = int64_t { 1 } << 33;
    n.intAttributes["small"] = -(int64_t { 1 } << 33);
    n.intListAttributes["strides"] = { 8, 2 };
    n.intListAttributes["empty"] = {};
    EXPECT_EQ (attrInt (n, "group", 1), 3);
    EXPECT_EQ (attrInt (n, "missing", 1), 1);
    EXPECT_EQ (attrInt (n, "big", 1), std::numeric_limits<int>::max());
    EXPECT_EQ (attrInt (n, "small", 1), std::numeric_limits<int>::min());
    EXPECT_EQ (attrIntFirst (n, "strides", 4), 8);
    EXPECT_EQ (attrIntFirst (n, "empty", 4), 4);
    EXPECT_EQ (attrIntFirst (n, "group", 4), 4); // a plain integer is not a list

    std::string text = "kept";
    EXPECT_FALSE (setErrorText (nullptr, "e1"));
    EXPECT_FALSE (setErrorText (&text, "e2"));
    EXPECT_EQ (text, "e2");
}

TEST (OnnxModelChecker, defaultModelConfig)
{
    const ModelConfig c;
    EXPECT_EQ (c.D, 0);
    EXPECT_EQ (c.ioChannels, 1);
    EXPECT_FALSE (c.isStatic);
    EXPECT_EQ (c.minBlock(), 256);
    for (int i = 0; i < kLayerCount; ++i)
    {
        EXPECT_TRUE (c.layers[i].present);
        EXPECT_EQ (c.layers[i].kernel, 1);
        EXPECT_EQ (c.layers[i].group, 1);
        EXPECT_EQ (c.stateInput[i], -1);
    }
    for (int i = 0; i < kFactorCount; ++i)
        EXPECT_EQ (c.factors[i], 4);
}

TEST (OnnxModelChecker, survivesCorruptedModels)
{
    // Every single-byte corruption of a small hypernet model with a pair, through reader and
    // checker: each must end in true or a known refusal code, never in a crash.
    AudioNetOptions o;
    o.D = 1;
    o.hypernet = true;
    o.pair[2] = true;
    const std::vector<uint8_t> model = onnxtest::buildAudioNet (o).modelBytes();
    const uint8_t masks[] = { 0x01, 0x80, 0xff };
    for (size_t i = 0; i < model.size(); ++i)
    {
        std::vector<uint8_t> bytes = model;
        bytes[i] ^= masks[i % 3];
        ModelConfig config;
        std::string error;
        if (! checkEffectModel (bytes.data(), bytes.size(), config, &error))
        {
            ASSERT_TRUE (error == "not an ONNX ModelProto" || (error.size() >= 2 && error[0] == 'e')) << error;
        }
    }
}

TEST (OnnxModelChecker, replaysFuzzerFindings)
{
    // Each file's name starts with the outcome it must keep: "accepted", "not-onnx", a
    // refusal code, or "any" for an input that once crashed or hung.
    namespace fs = std::filesystem;
    const fs::path folder = fs::path (AURELINE_SOURCE_DIR) / "tests" / "fixtures" / "onnx-fuzz";
    ASSERT_TRUE (fs::is_directory (folder));
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator (folder))
    {
        const std::string name = entry.path().filename().string();
        if (! entry.is_regular_file() || entry.path().extension() != ".bin")
            continue;
        SCOPED_TRACE (name);
        std::ifstream file (entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

        OnnxGraph graph;
        if (graph.parseModel (bytes.data(), bytes.size()))
        {
            EXPECT_FALSE (graph.nodes.empty());
        }
        ModelConfig config;
        std::string error;
        const bool accepted = checkEffectModel (bytes.data(), bytes.size(), config, &error);

        const std::string outcome = name.rfind ("not-onnx-", 0) == 0 ? "not-onnx" : name.substr (0, name.find ('-'));
        if (outcome == "accepted")
        {
            EXPECT_TRUE (accepted) << error;
        }
        else if (outcome == "not-onnx")
        {
            EXPECT_EQ (error, "not an ONNX ModelProto");
        }
        else if (outcome != "any")
        {
            EXPECT_EQ (error, outcome);
        }
        ++replayed;
    }
    EXPECT_GT (replayed, 0);
}
