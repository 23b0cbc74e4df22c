#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gpu/model/EffectModelNames.h"
#include "gpu/model/OnnxGraph.h"
#include "gpu/reference/ReferenceKernels.h"
#include "gpu/reference/ReferenceNetwork.h"

using namespace quillfen::gpu;

namespace
{
// ---------------------------------------------------------------------------------------------
// Small helpers for argument blocks.

InputView view (const std::vector<float>& tensor, int32_t channels, int32_t length, int32_t mode = 0,
                const float* upWeights = nullptr, int32_t shift = 0, int32_t tensorChannels = -1)
{
    const int32_t stored = tensorChannels < 0 ? channels : tensorChannels;
    return InputView { tensor.data(), channels, length, mode, upWeights, (int64_t) stored * length, shift };
}

GA0 convolutionArgs (InputView a, InputView b, int32_t in, int32_t out, int32_t kernel, int32_t length)
{
    GA0 g {};
    g.a = a;
    g.b = b;
    g.inChannels = in;
    g.outChannels = out;
    g.kernel = kernel;
    g.length = length;
    g.activation = 2;
    g.chunkChannels = in;
    g.chunkCount = 1;
    g.timeTiles = 1;
    g.biasOffset = -1;
    return g;
}

// ---------------------------------------------------------------------------------------------
// Activations.

TEST (ReferenceNetworkKernels, ActivationCodes)
{
    const double y = 0.7;
    const double tanhY = std::tanh (y);
    const double siluY = y / (1.0 + std::exp (-y));
    struct Case
    {
        int32_t code;
        int32_t channel;
        int32_t outChannels;
        double expected;
    };
    const Case cases[] = {
        { 0, 0, 5, tanhY }, { 0, 4, 5, tanhY },
        // Code 1 with an odd channel count: floor(5 / 2) = 2 channels of tanh, the rest x * sigmoid(x).
        { 1, 0, 5, tanhY }, { 1, 1, 5, tanhY }, { 1, 2, 5, siluY }, { 1, 4, 5, siluY },
        { 1, 0, 1, siluY },
        { 2, 3, 5, y }, { 7, 0, 5, y },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (applyActivation (c.code, y, c.channel, c.outChannels), c.expected)
            << "code " << c.code << " channel " << c.channel << " of " << c.outChannels;

    // Far in the negative range x * sigmoid(x) goes to zero without producing a NaN.
    EXPECT_EQ (applyActivation (1, -1000.0, 1, 2), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Reading inputs: views, modes and the virtual concatenation.

TEST (ReferenceNetworkKernels, ViewsReadThroughModesAndConcatenation)
{
    // Tensor A: 2 channels x 2 samples per column, 2 columns. Tensor B: 1 channel x 4 samples.
    const std::vector<float> a = { 1, 2, 3, 4, /* column 1 */ 10, 20, 30, 40 };
    const std::vector<float> b = { 5, 6, 7, 8, /* column 1 */ 50, 60, 70, 80 };
    const std::vector<float> upWeights = { 0.5f, -1.0f, 2.0f, 4.0f }; // 2 phases per channel of A

    const InputView repeatA = view (a, 2, 2, 1, nullptr, 1);
    const InputView weightedA = view (a, 2, 2, 2, upWeights.data(), 1);
    const InputView plainB = view (b, 1, 4);

    struct Case
    {
        InputView first;
        int64_t column;
        int32_t channel;
        int64_t time;
        float expected;
    };
    const Case cases[] = {
        { repeatA, 0, 0, 0, 1 },  { repeatA, 0, 0, 1, 1 },   { repeatA, 0, 0, 3, 2 },
        { repeatA, 0, 1, 2, 4 },  { repeatA, 1, 1, 1, 30 },
        { weightedA, 0, 0, 0, 1 * 0.5f }, { weightedA, 0, 0, 1, 1 * -1.0f }, { weightedA, 0, 0, 3, 2 * -1.0f },
        { weightedA, 0, 1, 2, 4 * 2.0f }, { weightedA, 1, 1, 3, 40 * 4.0f },
        // Virtual channel 2 is past view A's two channels: B's channel 0.
        { repeatA, 0, 2, 3, 8 }, { weightedA, 1, 2, 0, 50 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (readVirtualChannel (c.first, plainB, c.column, c.channel, c.time), c.expected)
            << "mode " << c.first.mode << " column " << c.column << " channel " << c.channel << " time " << c.time;
}

// ---------------------------------------------------------------------------------------------
// Convolutions.

TEST (ReferenceNetworkKernels, ConvolutionReadsHistoryBeforeTheBlock)
{
    // Two input channels, one output channel, k = 3: y[t] = b + sum_i sum_j w[i][j] x[i][t - 2 + j].
    const std::vector<float> input = { 1, 2, 3, /* channel 1 */ 10, 20, 30 };
    const std::vector<float> weights = { 1, 2, 3, /* channel 1 */ 0.5f, 0, -1, /* bias */ 0.25f };
    std::vector<float> state = { 99, -1, -2, /* channel 1 */ -3, -4, 99 }; // offset 1: [-1 -2] and [-3 -4]
    float* history[] = { state.data() };
    const float* weightTable[] = { weights.data() };
    std::vector<float> output (3, 0.0f);

    GA0 g = convolutionArgs (view (input, 2, 3), InputView {}, 2, 1, 3, 3);
    g.historyIn = history;
    g.historyOffset = 1;
    g.columnWeights = const_cast<float* const*> (weightTable);
    g.weightOffset = 0;
    g.biasOffset = 6;
    g.output = output.data();
    referenceConvolution (g, 1);

    // t=0: x0 [-1 -2 1], x1 [-3 -4 10]; t=1: x0 [-2 1 2], x1 [-4 10 20]; t=2: x0 [1 2 3], x1 [10 20 30].
    const float expected[] = {
        0.25f + (-1 - 4 + 3) + (-1.5f - 10),
        0.25f + (-2 + 2 + 6) + (-2 - 20),
        0.25f + (1 + 4 + 9) + (5 - 30),
    };
    for (int t = 0; t < 3; ++t)
        EXPECT_FLOAT_EQ (output[(size_t) t], expected[t]) << "t " << t;
}

TEST (ReferenceNetworkKernels, ChunkedConvolutionWithReduceEqualsOnePass)
{
    // Nine input channels in chunks of 4 (the last chunk is short), two columns with their own
    // weights and histories, channel offset into a two-view concatenation, activation code 1.
    const int32_t in = 9, out = 3, k = 4, length = 8, columns = 2;
    std::mt19937 random (7);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    auto fill = [&] (size_t n) { std::vector<float> v (n); for (auto& x : v) x = uniform (random); return v; };

    const auto viewA = fill ((size_t) columns * 6 * length);
    const auto viewB = fill ((size_t) columns * 5 * length);
    auto state0 = fill ((size_t) (in * (k - 1)));
    auto state1 = fill ((size_t) (in * (k - 1)));
    float* history[] = { state0.data(), state1.data() };
    auto weights0 = fill ((size_t) (out * in * k + out));
    auto weights1 = fill ((size_t) (out * in * k + out));
    float* weightTable[] = { weights0.data(), weights1.data() };

    GA0 g = convolutionArgs (view (viewA, 6, length), view (viewB, 5, length), in, out, k, length);
    g.channelOffset = 2; // virtual channels 2..10: A's 2..5 then B's 0..4
    g.historyIn = history;
    g.columnWeights = weightTable;
    g.weightOffset = 0;
    g.biasOffset = out * in * k;
    g.activation = 1;

    std::vector<float> direct ((size_t) columns * out * length);
    g.output = direct.data();
    referenceConvolution (g, columns);

    std::vector<float> chunked ((size_t) columns * out * length, -7.0f);
    std::vector<float> partials ((size_t) 3 * columns * out * length);
    g.output = chunked.data();
    g.chunkChannels = 4;
    g.chunkCount = 3;
    g.partials = partials.data();
    referenceConvolution (g, columns);
    for (float v : chunked)
        ASSERT_EQ (v, -7.0f) << "a chunked pass writes partials only";
    referenceReducePartials (g, columns);

    for (size_t n = 0; n < direct.size(); ++n)
        EXPECT_NEAR (chunked[n], direct[n], 1e-6f) << "element " << n;

    // The two columns really differ (each used its own weights and history).
    EXPECT_NE (direct[0], direct[(size_t) out * length]);
}

TEST (ReferenceNetworkKernels, DepthwiseConvolutionUsesOneChannelEach)
{
    const std::vector<float> input = { 1, 2, /* channel 1 */ 3, 4 };
    const std::vector<float> weights = { 1, 10, /* channel 1 */ -1, 2, /* bias */ 0.5f, -0.5f };
    std::vector<float> state = { 5, /* channel 1 */ 6 };
    float* history[] = { state.data() };
    std::vector<float> output (4);

    GA0 g = convolutionArgs (view (input, 2, 2), InputView {}, 2, 2, 2, 2);
    g.historyIn = history;
    g.sharedWeights = weights.data();
    g.biasOffset = 4;
    g.output = output.data();
    referenceDepthwiseConvolution (g, 1);

    const std::vector<float> expected = { 0.5f + 5 + 10, 0.5f + 1 + 20, -0.5f - 6 + 6, -0.5f - 3 + 8 };
    EXPECT_EQ (output, expected);
}

// ---------------------------------------------------------------------------------------------
// History update and copy.

TEST (ReferenceNetworkKernels, HistoryUpdateKeepsTheNewestFrames)
{
    struct Case
    {
        int32_t length;
        int32_t kernel;
    };
    // A block longer than the history, one exactly as long, and one shorter (L = 16 with k = 25:
    // the old history shifted left by 16 frames, then the 16 new frames).
    const Case cases[] = { { 8, 4 }, { 3, 4 }, { 16, 25 } };

    for (const auto& c : cases)
    {
        const int32_t frames = c.kernel - 1, in = 2, columns = 2;
        std::vector<float> input ((size_t) (columns * in * c.length));
        for (size_t n = 0; n < input.size(); ++n)
            input[n] = 1000.0f + (float) n;
        std::vector<std::vector<float>> state, next;
        for (int z = 0; z < columns; ++z)
        {
            state.emplace_back ((size_t) (3 + in * frames));
            next.emplace_back ((size_t) (3 + in * frames), -1.0f);
            for (size_t n = 0; n < state.back().size(); ++n)
                state.back()[n] = (float) (z * 100) + (float) n;
        }
        float* history[] = { state[0].data(), state[1].data() };
        float* nextPointers[] = { next[0].data(), next[1].data() };
        std::vector<float> scratch ((size_t) (columns * in * frames));

        GA0 g = convolutionArgs (view (input, in, c.length), InputView {}, in, 1, c.kernel, c.length);
        g.historyIn = history;
        g.historyOffset = 3;
        g.historyScratch = scratch.data();
        referenceHistoryUpdate (g, columns);
        referenceHistoryCopy (g, nextPointers, columns);

        for (int z = 0; z < columns; ++z)
            for (int i = 0; i < in; ++i)
            {
                // The input as one timeline: old history, then the block.
                std::vector<float> timeline;
                for (int j = 0; j < frames; ++j)
                    timeline.push_back (state[(size_t) z][(size_t) (3 + i * frames + j)]);
                for (int t = 0; t < c.length; ++t)
                    timeline.push_back (input[(size_t) ((z * in + i) * c.length + t)]);
                for (int j = 0; j < frames; ++j)
                    EXPECT_EQ (next[(size_t) z][(size_t) (3 + i * frames + j)], timeline[timeline.size() - (size_t) frames + (size_t) j])
                        << "L " << c.length << " k " << c.kernel << " column " << z << " channel " << i << " frame " << j;
            }
        for (int z = 0; z < columns; ++z)
            for (int n = 0; n < 3; ++n)
                EXPECT_EQ (next[(size_t) z][(size_t) n], -1.0f) << "outside the layer's share";
    }
}

// ---------------------------------------------------------------------------------------------
// Decimation, skip gate, head.

TEST (ReferenceNetworkKernels, DecimationWeightedAndMean)
{
    // Two columns, two channels of 4 samples, factor 2.
    const std::vector<float> input = { 1, 2, 3, 4, 5, 6, 7, 8, /* column 1 */ -1, -2, -3, -4, 0, 0, 2, 4 };
    const std::vector<float> weights = { 1, 0, /* channel 1 */ 0.5f, 2 };
    std::vector<float> weighted (8), mean (8);
    referenceDecimate (input.data(), 2, 2, 4, 2, weights.data(), weighted.data());
    referenceDecimate (input.data(), 2, 2, 4, 2, nullptr, mean.data());

    EXPECT_EQ (weighted, (std::vector<float> { 1, 3, 14.5f, 19.5f, -1, -3, 0, 9 }));
    EXPECT_EQ (mean, (std::vector<float> { 1.5f, 3.5f, 5.5f, 7.5f, -1.5f, -3.5f, 0, 3 }));
}

TEST (ReferenceNetworkKernels, SkipGateScoresWithLeakyReluAndScalesTheSkip)
{
    // C = 2, H = 1, one column, two time steps. The pre-activation is positive at t = 0 and
    // negative at t = 1, where the leaky slope of 0.1 applies.
    const std::vector<float> gate = { 1, -2, /* channel 1 */ 0.5f, 1 };
    const std::vector<float> skip = { 2, 4, /* channel 1 */ -1, 3 };
    const float gateWeights[] = { 1, 2 }, gateBias[] = { 0.5f }, skipWeights[] = { 0.25f, -0.5f }, skipBias[] = { -0.25f };
    const float scoreWeights[] = { 2 }, scoreBias[] = { -1 };
    std::vector<float> score (2, 0.0f), output (4);

    GA1 args { gate.data(), skip.data(), 2, 1, 2, gateWeights, gateBias, skipWeights, skipBias,
               scoreWeights, scoreBias, output.data(), score.data() };
    referenceSkipScore (args, 1);

    // t=0: 0.5 - 0.25 + (1 + 1) + (0.5 + 0.5) = 3.25 -> score 6.5
    // t=1: 0.25 + (-2 + 2) + (1 - 1.5) = -0.25 -> leaky -0.025 -> score -0.05
    EXPECT_FLOAT_EQ (score[0], 6.5f);
    EXPECT_FLOAT_EQ (score[1], -0.05f);

    referenceSkipApply (args, 1);
    auto sigmoid = [] (double x) { return 1.0 / (1.0 + std::exp (-x)); };
    const double s0 = sigmoid (6.5 - 1), s1 = sigmoid (-0.05 - 1);
    EXPECT_FLOAT_EQ (output[0], (float) (2 * s0));
    EXPECT_FLOAT_EQ (output[1], (float) (4 * s1));
    EXPECT_FLOAT_EQ (output[2], (float) (-1 * s0));
    EXPECT_FLOAT_EQ (output[3], (float) (3 * s1));
}

TEST (ReferenceNetworkKernels, OutputHead)
{
    const std::vector<float> input = { 1, 2, /* channel 1 */ 3, 4, /* column 1 */ -1, 0, 0.5f, 8 };
    const float headWeight[] = { 2, -1 }, headBias[] = { 0.125f };
    std::vector<float> output (4);
    referenceOutputHead (input.data(), 2, 2, 2, headWeight, headBias, output.data());
    EXPECT_EQ (output, (std::vector<float> { 0.125f - 1, 0.125f + 0, 0.125f - 2.5f, 0.125f - 8 }));
}

// ---------------------------------------------------------------------------------------------
// Whole-network models built in code.

struct LayerSpec
{
    int32_t kernel = 1;
    bool pair = false;
    int32_t activation = 2;
    int32_t pointwiseActivation = 2;
};

struct NetworkSpec
{
    int32_t d = 1;
    int32_t factors[4] = { 2, 2, 2, 2 };
    bool withOc = false;
    LayerSpec layers[kLayerCount];
};

struct Model
{
    ModelConfig config;
    FixedModelWeights fixed;
};

int32_t inChannelsOf (int slot, int32_t d)
{
    return kLayerShapes[slot].inMultiple == 0 ? 1 : kLayerShapes[slot].inMultiple * d;
}

int32_t outChannelsOf (int slot, int32_t d)
{
    return kLayerShapes[slot].outMultiple * d;
}

/** A static model of the given shape with every weight zero: layers as `spec` says, tensors in
    supply order (slot, pointwise, bias), and fixed weights of the right sizes. */
Model makeZeroModel (const NetworkSpec& spec)
{
    Model m;
    ModelConfig& c = m.config;
    c.D = spec.d;
    c.ioChannels = 1;
    for (int n = 0; n < 4; ++n)
    {
        c.factors[n] = spec.factors[n];
        c.factors[7 - n] = spec.factors[n];
    }
    c.isStatic = true;

    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        LayerDesc& layer = c.layers[slot];
        const LayerSpec& s = spec.layers[slot];
        layer.present = slot != kOcSlot || spec.withOc;
        if (! layer.present)
            continue;
        const int32_t in = inChannelsOf (slot, spec.d), out = outChannelsOf (slot, spec.d);
        layer.inChannels = in;
        layer.kernel = s.kernel;
        layer.activation = s.activation;
        if (s.pair)
        {
            layer.outChannels = in;
            layer.group = in;
            layer.pointwiseOut = out;
            layer.pointwiseActivation = s.pointwiseActivation;
            c.tensors.push_back ({ slot, 0, 0, (int64_t) in * s.kernel });
            c.tensors.push_back ({ slot, 0, 1, in });
            c.tensors.push_back ({ slot, 1, 0, (int64_t) out * in });
            c.tensors.push_back ({ slot, 1, 1, out });
        }
        else
        {
            layer.outChannels = out;
            layer.group = 1;
            c.tensors.push_back ({ slot, 0, 0, (int64_t) out * in * s.kernel });
            c.tensors.push_back ({ slot, 0, 1, out });
        }
    }
    c.staticWeights.assign ((size_t) c.layerWeightFloats(), 0.0f);

    const int32_t d = spec.d;
    FixedModelWeights& f = m.fixed;
    f.decimationF0.assign ((size_t) (d * c.factors[0]), 0.0f);
    f.decimationF2.assign ((size_t) (4 * d * c.factors[2]), 0.0f);
    f.upsamplingF5.assign ((size_t) (8 * d * c.factors[5]), 0.0f);
    f.upsamplingF7.assign ((size_t) (2 * d * c.factors[7]), 0.0f);
    for (int n = 0; n < 4; ++n)
    {
        const int32_t channels = (8 * d) >> n, hidden = channels / 2;
        SkipGateWeights& g = f.gates[n];
        g.gateWeights.assign ((size_t) (hidden * channels), 0.0f);
        g.gateBias.assign ((size_t) hidden, 0.0f);
        g.skipWeights.assign ((size_t) (hidden * channels), 0.0f);
        g.skipBias.assign ((size_t) hidden, 0.0f);
        g.scoreWeights.assign ((size_t) hidden, 0.0f);
        g.scoreBias.assign (1, 0.0f);
    }
    f.headWeight.assign ((size_t) d, 0.0f);
    f.headBias.assign (1, 0.0f);
    return m;
}

/** The offset of a layer tensor in the static weights, found from the descriptor list. */
int64_t tensorStart (const ModelConfig& c, int slot, int pointwise, int isBias)
{
    int64_t offset = 0;
    for (const auto& t : c.tensors)
    {
        if (t.layer == slot && t.pointwise == pointwise && t.isBias == isBias)
            return offset;
        offset += t.floatCount;
    }
    return -1;
}

/** Sets one tap of a single-convolution layer: out channel o, input channel i, tap j. */
void setTap (Model& m, int slot, int32_t o, int32_t i, int32_t j, float value)
{
    const LayerDesc& layer = m.config.layers[slot];
    const int64_t at = tensorStart (m.config, slot, 0, 0) + ((int64_t) o * layer.inChannels + i) * layer.kernel + j;
    m.config.staticWeights[(size_t) at] = value;
}

/** Every weight and bias random, scaled so that signals stay in a useful range. */
Model makeRandomModel (const NetworkSpec& spec, unsigned seed)
{
    Model m = makeZeroModel (spec);
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    int64_t offset = 0;
    for (const auto& t : m.config.tensors)
    {
        const LayerDesc& layer = m.config.layers[t.layer];
        const int64_t fanIn = t.pointwise ? layer.outChannels : (layer.inChannels / layer.group) * layer.kernel;
        const float scale = t.isBias ? 0.1f : 1.5f / std::sqrt ((float) fanIn);
        for (int64_t n = 0; n < t.floatCount; ++n)
            m.config.staticWeights[(size_t) (offset + n)] = scale * uniform (random);
        offset += t.floatCount;
    }

    auto fill = [&] (std::vector<float>& v, float scale) { for (auto& x : v) x = scale * uniform (random); };
    fill (m.fixed.decimationF0, 0.7f);
    fill (m.fixed.decimationF2, 0.7f);
    fill (m.fixed.upsamplingF5, 1.0f);
    fill (m.fixed.upsamplingF7, 1.0f);
    for (auto& g : m.fixed.gates)
    {
        fill (g.gateWeights, 0.5f);
        fill (g.gateBias, 0.2f);
        fill (g.skipWeights, 0.5f);
        fill (g.skipBias, 0.2f);
        fill (g.scoreWeights, 1.0f);
        fill (g.scoreBias, 0.5f);
    }
    fill (m.fixed.headWeight, 0.5f);
    fill (m.fixed.headBias, 0.1f);
    return m;
}

std::vector<float> randomSignal (size_t n, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-0.8f, 0.8f);
    std::vector<float> v (n);
    for (auto& x : v)
        x = uniform (random);
    return v;
}

ReferenceNetwork loadOrFail (const Model& m)
{
    ReferenceNetwork network;
    std::string error;
    EXPECT_TRUE (network.load (m.config, m.fixed, &error)) << error;
    return network;
}

// ---------------------------------------------------------------------------------------------
// A probe network: D = 1, all factors 2, identity activations, every layer passing one channel
// through its newest tap only, so each value on the way down and up can be followed by hand.
// Kernels > 1 keep history (and a share in the state) without changing the output.

Model makeProbeModel (bool withOc)
{
    NetworkSpec spec;
    spec.withOc = withOc;
    const int32_t kernels[kLayerCount] = { 4, 2, 3, 1, 2, 2, 3, 1, 2, 2, 1, 2, 2, 2 };
    for (int slot = 0; slot < kLayerCount; ++slot)
        spec.layers[slot].kernel = kernels[slot];
    Model m = makeZeroModel (spec);

    auto pass = [&] (int slot, int32_t from, int32_t to, float gain)
    {
        setTap (m, slot, to, from, m.config.layers[slot].kernel - 1, gain);
    };
    pass (0, 0, 0, 1);  // C1
    pass (1, 0, 0, 1);  // C2
    pass (2, 0, 0, 1);  // C3
    pass (3, 0, 0, 1);  // C4
    if (withOc)
    {
        pass (4, 0, 15, 1);         // C5 puts the value into its last channel ...
        pass (kOcSlot, 0, 0, 3);    // ... which OC triples ...
        pass (6, 15, 0, 1);         // ... and U5 reads OC's channel in its place.
    }
    else
    {
        pass (4, 0, 0, 1);
        pass (6, 0, 0, 1);
    }
    pass (7, 8, 0, 1);   // UC5: its virtual channel 8 is U5's channel 0
    pass (8, 0, 0, 1);   // U4
    pass (9, 4, 0, 1);   // UC4: virtual channel 4 is U4's channel 0
    pass (10, 0, 0, 1);  // U3
    pass (11, 2, 0, 1);  // UC3: virtual channel 2 is U3's channel 0
    pass (12, 0, 0, 1);  // U2
    pass (13, 1, 0, 1);  // UC2: U2's channel 0 ...
    pass (13, 0, 0, 1);  // ... plus the gated skip from C1

    // Weighted decimation picks the first sample of each pair; up-sampling phases are (1, 0.5)
    // into U4 and (1, -1) into U2. All-zero gates make every gated skip half its input.
    for (size_t c = 0; c < m.fixed.decimationF0.size(); c += 2)
        m.fixed.decimationF0[c] = 1;
    for (size_t c = 0; c < m.fixed.decimationF2.size(); c += 2)
        m.fixed.decimationF2[c] = 1;
    for (size_t c = 0; c < m.fixed.upsamplingF5.size(); c += 2)
    {
        m.fixed.upsamplingF5[c] = 1;
        m.fixed.upsamplingF5[c + 1] = 0.5f;
    }
    for (size_t c = 0; c < m.fixed.upsamplingF7.size(); c += 2)
    {
        m.fixed.upsamplingF7[c] = 1;
        m.fixed.upsamplingF7[c + 1] = -1;
    }
    m.fixed.headWeight[0] = 1;
    return m;
}

TEST (ReferenceNetwork, ProbeNetworkFollowsTheBlockByHand)
{
    // Ramp input x[t] = t over one block of 16 (= minBlock):
    //   C1 = x; by f0 (first of pairs) 0 2 4 .. 14; by f1 (mean) 1 5 9 13; by f2 (first) 1 9;
    //   by f3 (mean) 5 = C5. U5 repeats: 5 5; U4 phases (1, .5): 5 2.5 5 2.5; U3 repeats:
    //   5 5 2.5 2.5 5 5 2.5 2.5; U2 phases (1, -1): 5 -5 5 -5 2.5 -2.5 ...; the head adds the
    //   gated skip 0.5 x. With OC the bottom value is tripled.
    const float deep[16] = { 5, -5, 5, -5, 2.5f, -2.5f, 2.5f, -2.5f, 5, -5, 5, -5, 2.5f, -2.5f, 2.5f, -2.5f };

    for (const bool withOc : { false, true })
    {
        const Model m = makeProbeModel (withOc);
        ReferenceNetwork network = loadOrFail (m);
        std::vector<float> input (16), output (16, 0.0f);
        for (int t = 0; t < 16; ++t)
            input[(size_t) t] = (float) t;
        std::vector<float> state ((size_t) network.stateFloatsPerStream(), 0.0f);
        std::string error;
        ASSERT_TRUE (network.processPacked (input.data(), output.data(), 16, 1, nullptr, state, &error)) << error;

        const float bottom = withOc ? 3.0f : 1.0f;
        for (int t = 0; t < 16; ++t)
            EXPECT_FLOAT_EQ (output[(size_t) t], bottom * deep[t] + 0.5f * (float) t) << "OC " << withOc << " t " << t;
    }
}

TEST (ReferenceNetwork, PackedStateHoldsEachLayersInputHistory)
{
    // After the ramp block 0..15 every layer's share holds the newest k - 1 frames of its input
    // as its first convolution read it: up-sampled for U layers, [gated skip; U output] for UC.
    struct Entry
    {
        int slot;
        int32_t channel;
        std::vector<float> frames;
    };
    for (const bool withOc : { false, true })
    {
        const float b = withOc ? 3.0f : 1.0f;
        std::vector<Entry> expected = {
            { 0, 0, { 13, 14, 15 } },       // C1, k 4
            { 1, 0, { 14 } },               // C2 reads C1 decimated
            { 2, 0, { 9, 13 } },            // C3, k 3, channel 1 stays 0
            { 4, 0, { 5 } },                // C5
            { 6, withOc ? 15 : 0, { 5 * b, 5 * b } },  // U5: C5 (or OC) repeated
            { 8, 0, { 2.5f * b } },         // U4: last phase of the weighted up-sampling
            { 9, 0, { 6.5f } },             // UC4: gated C3 = 0.5 x 13 ...
            { 9, 4, { 2.5f * b } },         // ... then U4
            { 11, 0, { 7 } },               // UC3: gated C2 = 0.5 x 14 ...
            { 11, 2, { 2.5f * b } },        // ... then U3
            { 12, 0, { -2.5f * b } },       // U2
            { 13, 0, { 7.5f } },            // UC2: gated C1 = 0.5 x 15 ...
            { 13, 1, { -2.5f * b } },       // ... then U2
        };
        if (withOc)
            expected.push_back ({ kOcSlot, 0, { 5 } }); // OC reads C5's last channel

        const Model m = makeProbeModel (withOc);
        ReferenceNetwork network = loadOrFail (m);

        // Independent layout: present layers in slot order, in-channels x (k - 1) each.
        int64_t offsets[kLayerCount + 1] = {};
        for (int slot = 0; slot < kLayerCount; ++slot)
        {
            const LayerDesc& layer = m.config.layers[slot];
            offsets[slot + 1] = offsets[slot] + (layer.present ? (int64_t) layer.inChannels * (layer.kernel - 1) : 0);
        }
        ASSERT_EQ (network.stateFloatsPerStream(), offsets[kLayerCount]);
        EXPECT_EQ (offsets[kLayerCount], withOc ? 73 : 72);

        std::vector<float> expectedState ((size_t) offsets[kLayerCount], 0.0f);
        for (const auto& e : expected)
        {
            const int64_t frames = m.config.layers[e.slot].kernel - 1;
            ASSERT_EQ ((int64_t) e.frames.size(), frames) << "slot " << e.slot;
            for (int64_t j = 0; j < frames; ++j)
                expectedState[(size_t) (offsets[e.slot] + e.channel * frames + j)] = e.frames[(size_t) j];
        }

        std::vector<float> input (16), output (16);
        for (int t = 0; t < 16; ++t)
            input[(size_t) t] = (float) t;
        std::vector<float> state ((size_t) network.stateFloatsPerStream(), 0.0f);
        ASSERT_TRUE (network.processPacked (input.data(), output.data(), 16, 1, nullptr, state));
        for (size_t n = 0; n < state.size(); ++n)
            EXPECT_FLOAT_EQ (state[n], expectedState[n]) << "OC " << withOc << " state float " << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Block splitting, columns and weights on random networks.

struct RandomCase
{
    const char* name;
    NetworkSpec spec;
};

std::vector<RandomCase> randomCases()
{
    std::vector<RandomCase> cases;

    NetworkSpec plain;
    plain.d = 2;
    const int32_t kernels[kLayerCount] = { 5, 3, 3, 2, 3, 2, 3, 1, 4, 2, 3, 3, 2, 3 };
    for (int s = 0; s < kLayerCount; ++s)
    {
        plain.layers[s].kernel = kernels[s];
        plain.layers[s].activation = s % 3;
    }
    cases.push_back ({ "factors 2, no OC", plain });

    NetworkSpec mixed = plain;
    mixed.withOc = true;
    mixed.factors[0] = 4;
    mixed.factors[2] = 8; // minBlock 64
    // A kernel longer than the block at C1 and at U2, and pairs with every activation code.
    mixed.layers[0].kernel = 70;
    mixed.layers[12].kernel = 80;
    for (int s : { 1, 5, 6, 9, 13 })
    {
        mixed.layers[s].pair = true;
        mixed.layers[s].activation = (s + 1) % 3;
        mixed.layers[s].pointwiseActivation = s % 3;
    }
    cases.push_back ({ "factors 4 2 8 2, OC, pairs, long kernels", mixed });

    NetworkSpec longHistory = plain;
    longHistory.withOc = true;
    longHistory.layers[0].kernel = 25; // L = 16: the history outlives a whole block
    longHistory.layers[4].kernel = 4;  // C5 runs on one frame per block
    longHistory.layers[5].kernel = 3;
    cases.push_back ({ "minBlock 16 with k 25 and one-frame bottom", longHistory });
    return cases;
}

TEST (ReferenceNetwork, StateCarriedAcrossBlocksEqualsOneLongBlock)
{
    for (const auto& c : randomCases())
    {
        const Model m = makeRandomModel (c.spec, 11);
        ReferenceNetwork network = loadOrFail (m);
        const int minBlock = m.config.minBlock();
        const int total = 8 * minBlock;
        const auto input = randomSignal ((size_t) total, 3);

        std::vector<float> longOutput ((size_t) total);
        std::vector<float> longState ((size_t) network.stateFloatsPerStream(), 0.0f);
        ASSERT_TRUE (network.processPacked (input.data(), longOutput.data(), total, 1, nullptr, longState)) << c.name;

        // The same signal in blocks of 1, 3, 2 and 2 minimum blocks.
        std::vector<float> splitOutput ((size_t) total, 0.0f);
        std::vector<float> splitState ((size_t) network.stateFloatsPerStream(), 0.0f);
        int start = 0;
        for (int blocks : { 1, 3, 2, 2 })
        {
            const int length = blocks * minBlock;
            ASSERT_TRUE (network.processPacked (input.data() + start, splitOutput.data() + start, length, 1, nullptr, splitState))
                << c.name;
            start += length;
        }
        ASSERT_EQ (start, total);

        // The arithmetic of each sample is the same in both runs, so the results match exactly.
        EXPECT_EQ (splitOutput, longOutput) << c.name;
        EXPECT_EQ (splitState, longState) << c.name;

        bool anyNonZero = false;
        for (float v : longOutput)
        {
            ASSERT_TRUE (std::isfinite (v)) << c.name;
            anyNonZero = anyNonZero || std::fabs (v) > 1e-4f;
        }
        EXPECT_TRUE (anyNonZero) << c.name;
    }
}

TEST (ReferenceNetwork, ColumnsAreIndependentStreams)
{
    // Two columns in one batch, each with its own input, state and weights, give what each
    // column gives alone; and a batch with the model's weights shared gives the static result.
    for (const auto& c : randomCases())
    {
        const Model first = makeRandomModel (c.spec, 21);
        const Model second = makeRandomModel (c.spec, 22);
        ReferenceNetwork network = loadOrFail (first);
        const int length = 2 * first.config.minBlock();
        const auto stateFloats = (size_t) network.stateFloatsPerStream();

        const auto input = randomSignal ((size_t) (2 * length), 5);
        const auto startState0 = randomSignal (stateFloats, 6);
        const auto startState1 = randomSignal (stateFloats, 7);

        std::vector<float> batchOutput ((size_t) (2 * length));
        std::vector<float> batchState = startState0;
        batchState.insert (batchState.end(), startState1.begin(), startState1.end());
        const float* weights[] = { first.config.staticWeights.data(), second.config.staticWeights.data() };
        ASSERT_TRUE (network.processPacked (input.data(), batchOutput.data(), length, 2, weights, batchState)) << c.name;

        for (int z = 0; z < 2; ++z)
        {
            std::vector<float> alone ((size_t) length);
            std::vector<float> state = z == 0 ? startState0 : startState1;
            const float* own[] = { weights[z] };
            ASSERT_TRUE (network.processPacked (input.data() + (long) (z * length), alone.data(), length, 1, own, state));
            EXPECT_EQ (alone, std::vector<float> (batchOutput.begin() + (long) (z * length), batchOutput.begin() + (long) ((z + 1) * length)))
                << c.name << " column " << z;
            EXPECT_EQ (state, std::vector<float> (batchState.begin() + (long) z * (long) stateFloats,
                                                  batchState.begin() + (long) (z + 1) * (long) stateFloats))
                << c.name << " column " << z;
        }

        // The first column alone with the shared static weights matches its own-weight result.
        std::vector<float> shared ((size_t) length);
        std::vector<float> state = startState0;
        ASSERT_TRUE (network.processPacked (input.data(), shared.data(), length, 1, nullptr, state));
        EXPECT_EQ (shared, std::vector<float> (batchOutput.begin(), batchOutput.begin() + length)) << c.name;
    }
}

TEST (ReferenceNetwork, NullStateMeansTheZeroState)
{
    const Model m = makeRandomModel (randomCases()[1].spec, 31);
    ReferenceNetwork network = loadOrFail (m);
    const int length = m.config.minBlock();
    const auto input = randomSignal ((size_t) length, 8);

    std::vector<float> fromNull ((size_t) length);
    ASSERT_TRUE (network.process (input.data(), fromNull.data(), length, 1, nullptr, nullptr, nullptr));
    std::vector<float> zeros ((size_t) network.stateFloatsPerStream(), 0.0f);
    std::vector<float> fromZeros ((size_t) length);
    ASSERT_TRUE (network.processPacked (input.data(), fromZeros.data(), length, 1, nullptr, zeros));
    EXPECT_EQ (fromZeros, fromNull);
}

// ---------------------------------------------------------------------------------------------
// Refusals.

TEST (ReferenceNetwork, LoadRefusesModelsItCannotRun)
{
    NetworkSpec spec;
    spec.d = 2;
    spec.withOc = true;
    spec.layers[3].pair = true;
    spec.layers[3].kernel = 3;
    const Model good = makeRandomModel (spec, 41);

    struct Case
    {
        const char* name;
        void (*spoil) (Model&);
    };
    const Case cases[] = {
        { "two io channels", [] (Model& m) { m.config.ioChannels = 2; m.config.layers[0].inChannels = 2; } },
        { "zero width", [] (Model& m) { m.config.D = 0; } },
        { "factor 3", [] (Model& m) { m.config.factors[1] = 3; m.config.factors[6] = 3; } },
        { "unmirrored factors", [] (Model& m) { m.config.factors[5] = 4; } },
        { "missing layer", [] (Model& m) { m.config.layers[7].present = false; } },
        { "wrong channels", [] (Model& m) { m.config.layers[2].inChannels = 3; } },
        { "kernel 0", [] (Model& m) { m.config.layers[1].kernel = 0; } },
        { "pair not depthwise", [] (Model& m) { m.config.layers[3].group = 1; } },
        { "grouped single convolution", [] (Model& m) { m.config.layers[4].group = 2; } },
        { "weight of the wrong size", [] (Model& m) { m.config.tensors[0].floatCount += 1; m.config.staticWeights.push_back (0); } },
        { "tensor supplied twice", [] (Model& m) { m.config.tensors.push_back (m.config.tensors[2]);
                                                   m.config.staticWeights.resize ((size_t) m.config.layerWeightFloats()); } },
        { "tensor of an absent layer", [] (Model& m) { m.config.tensors[0].layer = -1; } },
        { "pointwise weight missing", [] (Model& m) {
              auto& t = m.config.tensors;
              const int64_t at = tensorStart (m.config, 3, 1, 0);
              for (size_t n = 0; n < t.size(); ++n)
                  if (t[n].layer == 3 && t[n].pointwise == 1 && t[n].isBias == 0)
                  {
                      auto& w = m.config.staticWeights;
                      w.erase (w.begin() + at, w.begin() + at + t[n].floatCount);
                      t.erase (t.begin() + (long) n);
                      break;
                  } } },
        { "static weights short", [] (Model& m) { m.config.staticWeights.pop_back(); } },
        { "decimation weights short", [] (Model& m) { m.fixed.decimationF2.pop_back(); } },
        { "gate weights short", [] (Model& m) { m.fixed.gates[3].skipWeights.pop_back(); } },
        { "no head bias", [] (Model& m) { m.fixed.headBias.clear(); } },
    };

    for (const auto& c : cases)
    {
        Model bad = good;
        c.spoil (bad);
        ReferenceNetwork network = loadOrFail (good);
        std::string error;
        EXPECT_FALSE (network.load (bad.config, bad.fixed, &error)) << c.name;
        EXPECT_FALSE (error.empty()) << c.name;
        EXPECT_FALSE (network.isLoaded()) << c.name;
        float sample = 0, out = 42;
        EXPECT_FALSE (network.process (&sample, &out, 16, 1, nullptr, nullptr, nullptr)) << c.name;
    }
}

TEST (ReferenceNetwork, LayersWithoutBiasAndHypernetWeights)
{
    // A model whose weights come per column may leave out a bias tensor: that convolution has
    // none. Here C2's bias is dropped from a model whose C2 bias was zero anyway.
    NetworkSpec spec;
    spec.d = 2;
    spec.layers[1].kernel = 3;
    Model withBias = makeRandomModel (spec, 51);
    const int64_t biasAt = tensorStart (withBias.config, 1, 0, 1);
    for (int n = 0; n < 2 * spec.d; ++n)
        withBias.config.staticWeights[(size_t) (biasAt + n)] = 0;

    Model withoutBias = withBias;
    withoutBias.config.isStatic = false;
    auto& tensors = withoutBias.config.tensors;
    for (size_t n = 0; n < tensors.size(); ++n)
        if (tensors[n].layer == 1 && tensors[n].isBias == 1)
        {
            withoutBias.config.staticWeights.erase (withoutBias.config.staticWeights.begin() + biasAt,
                                                    withoutBias.config.staticWeights.begin() + biasAt + tensors[n].floatCount);
            tensors.erase (tensors.begin() + (long) n);
            break;
        }
    const std::vector<float> hypernetWeights = withoutBias.config.staticWeights;
    withoutBias.config.staticWeights.clear();

    ReferenceNetwork a = loadOrFail (withBias);
    ReferenceNetwork b = loadOrFail (withoutBias);
    EXPECT_EQ (b.tensorOffset (1, false, true), -1);
    EXPECT_EQ (b.layerWeightFloats(), a.layerWeightFloats() - 2 * spec.d);

    const int length = 32;
    const auto input = randomSignal ((size_t) length, 9);
    std::vector<float> outA ((size_t) length), outB ((size_t) length, 0.0f);
    ASSERT_TRUE (a.process (input.data(), outA.data(), length, 1, nullptr, nullptr, nullptr));

    std::string error;
    EXPECT_FALSE (b.process (input.data(), outB.data(), length, 1, nullptr, nullptr, nullptr, &error))
        << "a hypernet model has no shared weights";
    const float* columnWeights[] = { hypernetWeights.data() };
    ASSERT_TRUE (b.process (input.data(), outB.data(), length, 1, columnWeights, nullptr, nullptr, &error)) << error;
    EXPECT_EQ (outA, outB);
}

TEST (ReferenceNetwork, ProcessRefusesArgumentsThatDoNotFit)
{
    const Model m = makeRandomModel (randomCases()[0].spec, 61);
    ReferenceNetwork network = loadOrFail (m);
    std::vector<float> input (64, 0.25f), output (64, 42.0f);
    std::vector<float> state ((size_t) network.stateFloatsPerStream(), 0.0f);
    std::vector<float> shortState ((size_t) network.stateFloatsPerStream() - 1, 0.0f);
    const float* nullWeights[] = { nullptr };
    const float* nullState[] = { nullptr };

    struct Case
    {
        const char* name;
        bool result;
    };
    std::string error;
    const Case cases[] = {
        { "length 0", network.process (input.data(), output.data(), 0, 1, nullptr, nullptr, nullptr, &error) },
        { "length not a multiple of minBlock", network.process (input.data(), output.data(), 24, 1, nullptr, nullptr, nullptr, &error) },
        { "no columns", network.process (input.data(), output.data(), 16, 0, nullptr, nullptr, nullptr, &error) },
        { "no input", network.process (nullptr, output.data(), 16, 1, nullptr, nullptr, nullptr, &error) },
        { "column without weights", network.process (input.data(), output.data(), 16, 1, nullWeights, nullptr, nullptr, &error) },
        { "column without state", network.process (input.data(), output.data(), 16, 1, nullptr, nullState, nullptr, &error) },
        { "packed state too short", network.processPacked (input.data(), output.data(), 16, 1, nullptr, shortState, &error) },
        { "packed state for fewer columns", network.processPacked (input.data(), output.data(), 16, 2, nullptr, state, &error) },
    };
    for (const auto& c : cases)
        EXPECT_FALSE (c.result) << c.name;
    for (float v : output)
        ASSERT_EQ (v, 42.0f) << "a refused block writes nothing";
    EXPECT_EQ (shortState, std::vector<float> (shortState.size(), 0.0f));
}

// ---------------------------------------------------------------------------------------------
// Fixed weights taken from a model graph.

TEST (ReferenceNetworkFixedModelWeights, ReadFromInitializersByName)
{
    NetworkSpec spec;
    spec.d = 2;
    spec.factors[0] = 4;
    spec.factors[2] = 8;
    const Model m = makeRandomModel (spec, 71);

    // The graph holds the tensors under the model files' names; the values are the model's own.
    namespace names = quillfen::gpu::modelnames;
    OnnxGraph graph;
    auto put = [&] (const std::string& name, const std::vector<float>& values) { graph.initializers[name].data = values; };
    put (names::kDecimateF0Weight, m.fixed.decimationF0);
    put (names::kDecimateF2Weight, m.fixed.decimationF2);
    put (names::kUpsampleF5Weight, m.fixed.upsamplingF5);
    put (names::kUpsampleF7Weight, m.fixed.upsamplingF7);
    put (names::kHeadWeight, m.fixed.headWeight);
    put (names::kHeadBias, m.fixed.headBias);
    for (int n = 0; n < 4; ++n)
    {
        const SkipGateWeights& g = m.fixed.gates[n];
        const std::vector<float>* tensors[6] = { &g.gateWeights, &g.gateBias, &g.skipWeights, &g.skipBias, &g.scoreWeights, &g.scoreBias };
        for (int t = 0; t < 6; ++t)
            put (names::kSkipGatePrefix + std::to_string (n) + names::kSkipGateTensorSuffixes[t], *tensors[t]);
    }

    FixedModelWeights read;
    std::string error;
    ASSERT_TRUE (readFixedModelWeights (graph, m.config, read, &error)) << error;
    EXPECT_EQ (read.decimationF2, m.fixed.decimationF2);
    EXPECT_EQ (read.upsamplingF7, m.fixed.upsamplingF7);
    EXPECT_EQ (read.gates[2].skipWeights, m.fixed.gates[2].skipWeights);
    EXPECT_EQ (read.gates[3].scoreBias, m.fixed.gates[3].scoreBias);
    EXPECT_EQ (read.headWeight, m.fixed.headWeight);
    ReferenceNetwork network;
    EXPECT_TRUE (network.load (m.config, read, &error)) << error;

    // A missing or odd-sized tensor is named in the refusal and leaves the target as it was.
    struct Case
    {
        std::string name;
        bool remove;
    };
    const Case cases[] = { { names::kUpsampleF5Weight, true }, { "sk_1.gate.bias", true },
                           { names::kDecimateF0Weight, false }, { names::kHeadBias, false } };
    for (const auto& c : cases)
    {
        OnnxGraph damaged = graph;
        if (c.remove)
            damaged.initializers.erase (c.name);
        else
            damaged.initializers[c.name].data.push_back (0.0f);
        FixedModelWeights target;
        target.headBias = { 5.0f };
        error.clear();
        EXPECT_FALSE (readFixedModelWeights (damaged, m.config, target, &error)) << c.name;
        EXPECT_NE (error.find (c.name), std::string::npos) << error;
        EXPECT_EQ (target.headBias, std::vector<float> { 5.0f }) << c.name;
        EXPECT_TRUE (target.decimationF0.empty()) << c.name;
    }
}

} // namespace
