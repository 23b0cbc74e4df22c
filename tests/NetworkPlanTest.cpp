#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/kernels/ConvTiling.h"
#include "gpu/kernels/ElementMath.h"
#include "gpu/kernels/NetworkPlan.h"
#include "gpu/reference/ReferenceKernels.h"
#include "tests/support/GpuTestModels.h"

using namespace quillfen::gpu;
using namespace aureline::test;

namespace
{
int log2Of (int32_t f)
{
    int s = 0;
    while ((1 << s) < f)
        ++s;
    return s;
}

/** Runs one block the way a back end follows the plan: activation buffers from the activation
    plan, tensors at the offsets of the offset tables, the stages in plan order, tiled and split
    convolutions as chooseConvTiling says, partial sums and gate scores in one scratch buffer of
    the planned size. Kernel roles are the reference's. */
class PlanRunner
{
public:
    PlanRunner (const GpuTestModel& m, int32_t units) : model (m), unitCount (units)
    {
        std::string error;
        EXPECT_TRUE (buildOffsetTables (model.config, offsets, &error)) << error;
        activations = planActivations (model.config);
        stages = planStages (model.config);
    }

    std::vector<float> run (const std::vector<float>& input, int length, int columns, const std::vector<float>& weights,
                            std::vector<std::vector<float>>& states)
    {
        const ModelConfig& c = model.config;
        const FixedModelWeights& fixed = model.reference.getFixedWeights();
        for (int i = 0; i < kActivationBufferCount; ++i)
            buffers[i].assign ((size_t) (columns * activations.entries[i].floatsPerStream (length)), NAN);
        buffers[kNetworkInput] = input;
        scratch.assign ((size_t) scratchFloats (c, columns, length, unitCount, kConvTileBudgetBytes), NAN);

        std::vector<float*> weightTable ((size_t) columns, const_cast<float*> (weights.data()));
        std::vector<float*> readStates, writeStates;
        std::vector<std::vector<float>> next = states;
        for (int z = 0; z < columns; ++z)
        {
            readStates.push_back (states[(size_t) z].data());
            writeStates.push_back (next[(size_t) z].data());
        }

        for (int s = 0; s < stages.count; ++s)
        {
            const NetworkStage& stage = stages.stages[s];
            const int32_t len = length / activations.entries[stage.output].decimation;
            switch (stage.kind)
            {
                case StageKind::layer:
                    runLayer (stage, len, columns, weightTable.data(), readStates.data(), writeStates.data());
                    break;
                case StageKind::decimate:
                {
                    const float* w = stage.decimationWeights == kDecimationWeightsF0   ? fixed.decimationF0.data()
                                     : stage.decimationWeights == kDecimationWeightsF2 ? fixed.decimationF2.data()
                                                                                       : nullptr;
                    referenceDecimate (buffer (stage.a.buffer), columns, stage.a.channels, lengthOf (stage.a.buffer, length),
                                       c.factors[stage.factorIndex], w, buffer (stage.output));
                    break;
                }
                case StageKind::skipGate:
                {
                    const SkipGateWeights& g = fixed.gates[stage.index];
                    EXPECT_GE (scratch.size(), (size_t) (columns * len)) << "gate scores fit the scratch";
                    std::fill (scratch.begin(), scratch.begin() + columns * len, 0.0f);
                    GA1 args { buffer (stage.a.buffer), buffer (stage.b.buffer), stage.a.channels, stage.a.channels / 2, len,
                               g.gateWeights.data(), g.gateBias.data(), g.skipWeights.data(), g.skipBias.data(),
                               g.scoreWeights.data(), g.scoreBias.data(), buffer (stage.output), scratch.data() };
                    referenceSkipScore (args, columns);
                    referenceSkipApply (args, columns);
                    break;
                }
                case StageKind::head:
                    referenceOutputHead (buffer (stage.a.buffer), columns, c.D, length, fixed.headWeight.data(),
                                         fixed.headBias.data(), buffer (stage.output));
                    break;
            }
        }
        states = next;
        return buffers[kNetworkOutput];
    }

    int splitConvolutions = 0;

private:
    float* buffer (int32_t i) { return buffers[i].data(); }
    int32_t lengthOf (int32_t i, int length) const { return length / activations.entries[i].decimation; }

    InputView view (const StageInput& in, int length)
    {
        InputView v {};
        if (in.buffer < 0)
            return v;
        const ModelConfig& c = model.config;
        const FixedModelWeights& fixed = model.reference.getFixedWeights();
        const int32_t sourceLength = lengthOf (in.buffer, length);
        v.base = buffer (in.buffer);
        v.channels = in.channels;
        v.channelStride = sourceLength;
        v.mode = in.mode;
        v.upWeights = in.upWeights == kUpsamplingWeightsF5 ? fixed.upsamplingF5.data()
                      : in.upWeights == kUpsamplingWeightsF7 ? fixed.upsamplingF7.data()
                                                               : nullptr;
        v.columnStride = (int64_t) activations.entries[in.buffer].channels * sourceLength;
        v.shift = in.factorIndex >= 0 ? log2Of (c.factors[in.factorIndex]) : 0;
        return v;
    }

    void convolve (GA0& args, int columns, bool depthwise)
    {
        if (depthwise)
        {
            referenceDepthwiseConvolution (args, columns);
            return;
        }
        const ConvTiling tiling = chooseConvTiling (args.inChannels, args.outChannels, args.kernel, args.length, columns,
                                                    unitCount, kConvTileBudgetBytes);
        args.chunkChannels = tiling.chunk;
        args.chunkCount = tiling.chunkCount;
        args.partials = scratch.data();
        if (tiling.chunkCount > 1)
        {
            ++splitConvolutions;
            EXPECT_LE ((size_t) tiling.chunkCount * (size_t) args.outChannels * (size_t) args.length * (size_t) columns,
                       scratch.size())
                << "partials fit the planned scratch";
        }
        referenceConvolution (args, columns);
        if (tiling.chunkCount > 1)
            referenceReducePartials (args, columns);
    }

    void runLayer (const NetworkStage& stage, int32_t len, int columns, float* const* weights, float* const* readStates,
                   float* const* writeStates)
    {
        const LayerDesc& layer = model.config.layers[stage.index];
        const LayerOffsets& o = offsets.layers[stage.index];
        const bool pair = layer.pointwiseOut > 0;
        const int length = len * activations.entries[stage.output].decimation;
        EXPECT_EQ (activations.entries[stage.output].decimation, layerDecimation (model.config, stage.index));

        GA0 first {};
        first.a = view (stage.a, length);
        first.b = stage.b.buffer >= 0 ? view (stage.b, length) : first.a;
        first.inChannels = layer.inChannels;
        first.outChannels = layer.outChannels;
        first.kernel = layer.kernel;
        first.length = len;
        first.historyIn = readStates;
        first.historyOffset = o.stateOffset;
        std::vector<float> history ((size_t) (columns * o.stateFloats));
        first.historyScratch = history.data();
        first.columnWeights = weights;
        first.weightOffset = o.node[0].weight;
        first.biasOffset = o.node[0].bias;
        first.output = buffer (pair ? stage.firstNodeOutput : stage.output);
        first.activation = layer.activation;
        first.channelOffset = stage.channelOffset;
        first.chunkChannels = layer.inChannels;
        first.chunkCount = 1;
        first.timeTiles = 1;
        convolve (first, columns, pair);
        if (o.stateFloats > 0)
        {
            EXPECT_LE ((size_t) o.stateFloats, scratch.size() / (size_t) columns);
            referenceHistoryUpdate (first, columns);
            referenceHistoryCopy (first, writeStates, columns);
        }
        if (! pair)
            return;

        GA0 pointwise = first;
        pointwise.a = InputView { buffer (stage.firstNodeOutput), layer.outChannels, len, 0, nullptr,
                                  (int64_t) layer.outChannels * len, 0 };
        pointwise.b = pointwise.a;
        pointwise.inChannels = layer.outChannels;
        pointwise.outChannels = layer.pointwiseOut;
        pointwise.kernel = 1;
        pointwise.historyIn = nullptr;
        pointwise.historyOffset = 0;
        pointwise.weightOffset = o.node[1].weight;
        pointwise.biasOffset = o.node[1].bias;
        pointwise.output = buffer (stage.output);
        pointwise.activation = layer.pointwiseActivation;
        pointwise.channelOffset = 0;
        convolve (pointwise, columns, false);
    }

    const GpuTestModel& model;
    const int32_t unitCount;
    OffsetTables offsets;
    ActivationPlan activations;
    StagePlan stages;
    std::vector<float> buffers[kActivationBufferCount];
    std::vector<float> scratch;
};
} // namespace

TEST (NetworkPlan, ConvTilingChoices)
{
    struct Case
    {
        int32_t in, out, kernel, length, streams, units;
        ConvTiling expected;
    };
    const Case cases[] = {
        { 64, 32, 3, 256, 1, 40, { 32, 7, 10 } },     // split until 80 work groups
        { 512, 32, 3, 256, 16, 0, { 8, 512, 1 } },    // 16 would need 45,184 bytes
        { 1024, 32, 3, 256, 16, 0, { 8, 918, 2 } },   // 8 still chosen, two chunks of what fits
        { 4, 4, 3, 8, 1, 0, { 8, 4, 1 } },
        { 4, 4, 3, 12, 1, 0, { 8, 4, 1 } },
        { 4, 4, 3, 20, 1, 0, { 16, 4, 1 } },
        { 3, 8, 5, 256, 1, 1000, { 32, 1, 3 } },      // never more chunks than channels
    };
    for (const auto& c : cases)
    {
        const ConvTiling t = chooseConvTiling (c.in, c.out, c.kernel, c.length, c.streams, c.units, kConvTileBudgetBytes);
        EXPECT_EQ (t.tile, c.expected.tile) << c.in << "/" << c.kernel << "/" << c.length;
        EXPECT_EQ (t.chunk, c.expected.chunk) << c.in << "/" << c.kernel << "/" << c.length;
        EXPECT_EQ (t.chunkCount, c.expected.chunkCount) << c.in << "/" << c.kernel << "/" << c.length;
        // Whatever the tile, the chunk's window fits the shared memory.
        EXPECT_LE (convTileSharedBytes (c.kernel, t), (int64_t) kConvTileBudgetBytes);
    }
}

TEST (NetworkPlan, ElementMathAgreesWithTheReference)
{
    const float ys[] = { -30.0f, -2.5f, -0.3f, 0.0f, 0.7f, 4.0f, 50.0f };
    for (float y : ys)
        for (int32_t code : { 0, 1, 2, 9 })
            for (int32_t channel : { 0, 1, 2, 4 })
                EXPECT_NEAR (activate (code, y, channel, 5), (float) applyActivation (code, (double) y, channel, 5), 2e-6f)
                    << code << " " << y << " " << channel;
    EXPECT_FALSE (std::isnan (activate (1, -1000.0f, 4, 5)));
    EXPECT_EQ (leakyRelu (2.0f), 2.0f);
    EXPECT_FLOAT_EQ (leakyRelu (-2.0f), -0.2f);
    EXPECT_FLOAT_EQ (gateSkip (3.0f, 0.5f, -0.5f), 1.5f);
}

TEST (NetworkPlan, OffsetTablesMatchTheReferenceAndRefuseBadTensors)
{
    auto options = tinyHypernetNet();
    options.pair[2] = true;
    options.pair[9] = true;
    const auto model = makeGpuTestModel (options);
    OffsetTables tables;
    std::string error;
    ASSERT_TRUE (buildOffsetTables (model.config, tables, &error)) << error;
    EXPECT_EQ (tables.weightFloats, model.weightFloats());
    EXPECT_EQ (tables.stateFloatsPerStream, model.stateFloatsPerStream());
    for (int slot = 0; slot < kLayerCount; ++slot)
        for (int node = 0; node < 2; ++node)
        {
            EXPECT_EQ (tables.layers[slot].node[node].weight, model.reference.tensorOffset (slot, node == 1, false)) << slot;
            EXPECT_EQ (tables.layers[slot].node[node].bias, model.reference.tensorOffset (slot, node == 1, true)) << slot;
        }

    ModelConfig wrongCount = model.config;
    wrongCount.tensors[3].floatCount += 1;
    EXPECT_FALSE (buildOffsetTables (wrongCount, tables, &error));
    EXPECT_NE (error.find ("floats, expected"), std::string::npos) << error;
    ModelConfig twice = model.config;
    twice.tensors.push_back (twice.tensors.front());
    EXPECT_FALSE (buildOffsetTables (twice, tables, &error));
    EXPECT_NE (error.find ("given twice"), std::string::npos) << error;
}

TEST (NetworkPlan, PlannedStagesComputeTheReferenceNetwork)
{
    struct Case
    {
        const char* what;
        onnxtest::AudioNetOptions options;
        int32_t units; // more units force more split convolutions
    };
    auto withoutOc = tinyStaticNet();
    withoutOc.withOc = false;
    auto pairs = tinyHypernetNet();
    pairs.D = 2;
    pairs.factors = { 2, 4, 2, 4 };
    for (int slot : { 1, 3, 5, 6, 8, 9, 13 })
        pairs.pair[(size_t) slot] = true;
    const Case cases[] = {
        { "tiny static network, no splits", tinyStaticNet(), 0 },
        { "tiny static network, split convolutions", tinyStaticNet(), 64 },
        { "network without OC", withoutOc, 16 },
        { "hypernet network with pair layers", pairs, 32 },
    };
    for (const auto& c : cases)
    {
        const auto model = makeGpuTestModel (c.options);
        PlanRunner runner (model, c.units);
        const int columns = 3;
        const int length = 2 * model.minBlock();
        const auto weights = model.config.isStatic ? model.defaultWeights() : model.someWeights (11);
        std::vector<std::vector<float>> planStates ((size_t) columns, std::vector<float> ((size_t) model.stateFloatsPerStream(), 0.0f));
        std::vector<float> referenceState;
        for (int block = 0; block < 3; ++block)
        {
            std::vector<float> input ((size_t) (columns * length));
            for (size_t i = 0; i < input.size(); ++i)
                input[i] = 0.6f * std::sin (0.05f * (float) i + (float) block);
            const auto expected = model.run (input, length, columns, referenceState, &weights);
            const auto actual = runner.run (input, length, columns, weights, planStates);
            ASSERT_EQ (actual.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR (actual[i], expected[i], 2e-5f * std::max (1.0f, std::fabs (expected[i])))
                    << c.what << ", block " << block << ", sample " << i;
            for (int z = 0; z < columns; ++z)
                for (int64_t i = 0; i < model.stateFloatsPerStream(); ++i)
                {
                    const float want = referenceState[(size_t) (z * model.stateFloatsPerStream() + i)];
                    ASSERT_NEAR (planStates[(size_t) z][(size_t) i], want, 2e-5f * std::max (1.0f, std::fabs (want)))
                        << c.what << ", state of column " << z;
                }
        }
        if (c.units > 0)
        {
            EXPECT_GT (runner.splitConvolutions, 0) << c.what;
        }
    }
}

TEST (NetworkPlan, StagesAndBuffersFollowTheNetworksShape)
{
    auto options = tinyStaticNet();
    options.D = 2;
    options.factors = { 2, 4, 2, 4 };
    options.pair[1] = true;
    const auto model = makeGpuTestModel (options);
    const ActivationPlan a = planActivations (model.config);
    struct Entry
    {
        int32_t buffer, channels, decimation;
    };
    const Entry entries[] = { { kNetworkInput, 1, 1 },  { kC1Down, 2, 2 },         { kC3Out, 8, 8 },
                              { kC5Out, 32, 64 },       { kOcOut, 2, 64 },         { kUc5FirstNode, 32, 16 },
                              { kUc2FirstNode, 4, 1 },  { kPairFirstNode, 2, 2 } };
    for (const auto& e : entries)
    {
        EXPECT_EQ (a.entries[e.buffer].channels, e.channels) << e.buffer;
        EXPECT_EQ (a.entries[e.buffer].decimation, e.decimation) << e.buffer;
    }
    EXPECT_EQ (planStages (model.config).count, 23);
    auto withoutOc = options;
    withoutOc.withOc = false;
    EXPECT_EQ (planStages (makeGpuTestModel (withoutOc).config).count, 22);
}

// A kernel reads a repeated or up-sampled input at time t >> shift: the shift is log2 of the
// input's own factor, and an input read as is has none.
TEST (NetworkPlan, InputShiftIsTheLogOfTheInputsFactor)
{
    ModelConfig config;
    const int32_t factors[kFactorCount] = { 2, 4, 8, 2, 2, 8, 4, 2 };
    std::copy (std::begin (factors), std::end (factors), std::begin (config.factors));
    struct Case
    {
        int32_t mode;
        int32_t factorIndex;
        int32_t shift;
    };
    const Case cases[] = { { 0, 1, 0 }, { 1, 4, 1 }, { 1, 5, 3 }, { 2, 6, 2 }, { 2, 7, 1 }, { 1, 2, 3 }, { 1, -1, 0 } };
    for (const auto& c : cases)
    {
        StageInput input;
        input.mode = c.mode;
        input.factorIndex = c.factorIndex;
        EXPECT_EQ (inputShift (config, input), c.shift) << "mode " << c.mode << ", factor index " << c.factorIndex;
    }

    // What the plan asks for: every repeated or up-sampled input of a planned network reads its
    // level's factor.
    const StagePlan plan = planStages (config);
    for (int s = 0; s < plan.count; ++s)
        for (const StageInput* input : { &plan.stages[s].a, &plan.stages[s].b })
        {
            if (input->mode == 0)
                continue;
            EXPECT_EQ (1 << inputShift (config, *input), config.factors[input->factorIndex]) << "stage " << s;
        }
}
