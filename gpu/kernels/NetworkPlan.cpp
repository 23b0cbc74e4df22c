#include "gpu/kernels/NetworkPlan.h"

#include <algorithm>

namespace quillfen::gpu
{
namespace
{
    bool fail (std::string* error, const std::string& text)
    {
        if (error != nullptr)
            *error = text;
        return false;
    }

    // The level (0 = block rate, 4 = the bottom) at which each layer slot runs.
    constexpr int kSlotLevel[kLayerCount] = { 0, 1, 2, 3, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0 };

    bool isUpConcatSlot (int slot)
    {
        return slot == 7 || slot == 9 || slot == 11 || slot == 13;
    }

    StageInput plainInput (int32_t buffer, int32_t channels)
    {
        StageInput in;
        in.buffer = buffer;
        in.channels = channels;
        return in;
    }

    StageInput upsampledInput (int32_t buffer, int32_t channels, int32_t factorIndex, int32_t upWeights)
    {
        StageInput in = plainInput (buffer, channels);
        in.mode = upWeights == kNoFixedTensor ? 1 : 2;
        in.factorIndex = factorIndex;
        in.upWeights = upWeights;
        return in;
    }
}

int32_t layerDecimation (const ModelConfig& config, int slot) noexcept
{
    if (slot < 0 || slot >= kLayerCount)
        return 1;
    int32_t decimation = 1;
    for (int n = 0; n < kSlotLevel[slot]; ++n)
        decimation *= config.factors[n];
    return decimation;
}

ActivationPlan planActivations (const ModelConfig& config) noexcept
{
    const int32_t d = config.D;
    int32_t level[5] = { 1, 1, 1, 1, 1 };
    for (int n = 1; n < 5; ++n)
        level[n] = level[n - 1] * config.factors[n - 1];

    ActivationPlan plan;
    auto set = [&plan] (int32_t buffer, int32_t channels, int32_t decimation)
    {
        plan.entries[buffer] = ActivationEntry { channels, decimation };
    };
    set (kNetworkInput, 1, 1);
    set (kNetworkOutput, 1, 1);
    set (kC1Out, d, 1);
    set (kC1Down, d, level[1]);
    set (kC2Out, 2 * d, level[1]);
    set (kC2Down, 2 * d, level[2]);
    set (kC3Out, 4 * d, level[2]);
    set (kC3Down, 4 * d, level[3]);
    set (kC4Out, 8 * d, level[3]);
    set (kC4Down, 8 * d, level[4]);
    set (kC5Out, 16 * d, level[4]);
    set (kOcOut, d, level[4]);
    set (kU5Out, 8 * d, level[3]);
    set (kGated4, 8 * d, level[3]);
    set (kUc5Out, 8 * d, level[3]);
    set (kU4Out, 4 * d, level[2]);
    set (kGated3, 4 * d, level[2]);
    set (kUc4Out, 4 * d, level[2]);
    set (kU3Out, 2 * d, level[1]);
    set (kGated2, 2 * d, level[1]);
    set (kUc3Out, 2 * d, level[1]);
    set (kU2Out, d, 1);
    set (kGated1, d, 1);
    set (kUc2Out, d, 1);
    set (kUc5FirstNode, 16 * d, level[3]);
    set (kUc4FirstNode, 8 * d, level[2]);
    set (kUc3FirstNode, 4 * d, level[1]);
    set (kUc2FirstNode, 2 * d, 1);

    // The largest depthwise output of a single-input pair layer, in floats per block sample.
    ActivationEntry pair { 0, 1 };
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const LayerDesc& layer = config.layers[slot];
        if (! layer.present || layer.pointwiseOut <= 0 || isUpConcatSlot (slot))
            continue;
        const ActivationEntry candidate { layer.outChannels, layerDecimation (config, slot) };
        if ((int64_t) candidate.channels * pair.decimation > (int64_t) pair.channels * candidate.decimation)
            pair = candidate;
    }
    plan.entries[kPairFirstNode] = pair;
    return plan;
}

int64_t expectedLayerTensorFloats (const LayerDesc& layer, bool pointwise, bool isBias) noexcept
{
    if (pointwise)
        return isBias ? layer.pointwiseOut : (int64_t) layer.pointwiseOut * layer.outChannels;
    if (isBias)
        return layer.outChannels;
    return (int64_t) layer.outChannels * (layer.inChannels / std::max (layer.group, 1)) * layer.kernel;
}

bool buildOffsetTables (const ModelConfig& config, OffsetTables& tables, std::string* error)
{
    OffsetTables result;
    int64_t offset = 0;
    for (const DynamicTensorDesc& tensor : config.tensors)
    {
        if (tensor.layer < 0 || tensor.layer >= kLayerCount || ! config.layers[tensor.layer].present)
            return fail (error, "a weight tensor belongs to no present layer");
        const LayerDesc& layer = config.layers[tensor.layer];
        const int node = tensor.pointwise != 0 ? 1 : 0;
        const bool isBias = tensor.isBias != 0;
        const std::string name = std::string (layerName (tensor.layer)) + (node == 1 ? " pointwise" : "")
                                 + (isBias ? " bias" : " weight");
        if (node == 1 && layer.pointwiseOut <= 0)
            return fail (error, name + " belongs to no pointwise convolution");
        int64_t& slot = isBias ? result.layers[tensor.layer].node[node].bias : result.layers[tensor.layer].node[node].weight;
        if (slot >= 0)
            return fail (error, name + " is given twice");
        if (tensor.floatCount != expectedLayerTensorFloats (layer, node == 1, isBias))
            return fail (error, name + " has " + std::to_string (tensor.floatCount) + " floats, expected "
                                    + std::to_string (expectedLayerTensorFloats (layer, node == 1, isBias)));
        slot = offset;
        offset += tensor.floatCount;
    }

    for (int s = 0; s < kLayerCount; ++s)
    {
        const LayerDesc& layer = config.layers[s];
        if (! layer.present)
            continue;
        if (result.layers[s].node[0].weight < 0 || (layer.pointwiseOut > 0 && result.layers[s].node[1].weight < 0))
            return fail (error, std::string (layerName (s)) + " lacks a weight tensor");
        result.layers[s].stateOffset = config.layerStateOffset (s);
        result.layers[s].stateFloats = config.layerStateFloats (s);
    }
    result.weightFloats = offset;
    result.stateFloatsPerStream = config.stateFloatsPerStream();
    tables = result;
    return true;
}

int32_t inputShift (const ModelConfig& config, const StageInput& input) noexcept
{
    if (input.mode == 0 || input.factorIndex < 0 || input.factorIndex >= kFactorCount)
        return 0;
    int32_t shift = 0;
    while ((1 << shift) < config.factors[input.factorIndex])
        ++shift;
    return shift;
}

StagePlan planStages (const ModelConfig& config) noexcept
{
    const int32_t d = config.D;
    StagePlan plan;
    auto add = [&plan] (const NetworkStage& stage)
    {
        plan.stages[plan.count++] = stage;
    };
    auto layer = [&config] (int slot, StageInput a, StageInput b, int32_t channelOffset, int32_t output, int32_t firstNode)
    {
        NetworkStage s;
        s.kind = StageKind::layer;
        s.index = slot;
        s.a = a;
        s.b = b;
        s.channelOffset = channelOffset;
        s.output = output;
        if (config.layers[slot].pointwiseOut > 0)
            s.firstNodeOutput = firstNode;
        return s;
    };
    auto decimate = [] (int32_t input, int32_t channels, int factorIndex, int32_t weights, int32_t output)
    {
        NetworkStage s;
        s.kind = StageKind::decimate;
        s.a = plainInput (input, channels);
        s.factorIndex = factorIndex;
        s.decimationWeights = weights;
        s.output = output;
        return s;
    };
    auto gate = [] (int n, int32_t up, int32_t skip, int32_t channels, int32_t output)
    {
        NetworkStage s;
        s.kind = StageKind::skipGate;
        s.index = n;
        s.a = plainInput (up, channels);
        s.b = plainInput (skip, channels);
        s.output = output;
        return s;
    };
    const StageInput none;

    add (layer (0, plainInput (kNetworkInput, 1), none, 0, kC1Out, kPairFirstNode));
    add (decimate (kC1Out, d, 0, kDecimationWeightsF0, kC1Down));
    add (layer (1, plainInput (kC1Down, d), none, 0, kC2Out, kPairFirstNode));
    add (decimate (kC2Out, 2 * d, 1, kNoFixedTensor, kC2Down));
    add (layer (2, plainInput (kC2Down, 2 * d), none, 0, kC3Out, kPairFirstNode));
    add (decimate (kC3Out, 4 * d, 2, kDecimationWeightsF2, kC3Down));
    add (layer (3, plainInput (kC3Down, 4 * d), none, 0, kC4Out, kPairFirstNode));
    add (decimate (kC4Out, 8 * d, 3, kNoFixedTensor, kC4Down));
    add (layer (4, plainInput (kC4Down, 8 * d), none, 0, kC5Out, kPairFirstNode));

    if (config.layers[kOcSlot].present)
    {
        add (layer (kOcSlot, plainInput (kC5Out, 16 * d), none, 15 * d, kOcOut, kPairFirstNode));
        add (layer (6, upsampledInput (kC5Out, 15 * d, 4, kNoFixedTensor), upsampledInput (kOcOut, d, 4, kNoFixedTensor),
                    0, kU5Out, kPairFirstNode));
    }
    else
    {
        add (layer (6, upsampledInput (kC5Out, 16 * d, 4, kNoFixedTensor), none, 0, kU5Out, kPairFirstNode));
    }

    add (gate (0, kU5Out, kC4Out, 8 * d, kGated4));
    add (layer (7, plainInput (kGated4, 8 * d), plainInput (kU5Out, 8 * d), 0, kUc5Out, kUc5FirstNode));
    add (layer (8, upsampledInput (kUc5Out, 8 * d, 5, kUpsamplingWeightsF5), none, 0, kU4Out, kPairFirstNode));
    add (gate (1, kU4Out, kC3Out, 4 * d, kGated3));
    add (layer (9, plainInput (kGated3, 4 * d), plainInput (kU4Out, 4 * d), 0, kUc4Out, kUc4FirstNode));
    add (layer (10, upsampledInput (kUc4Out, 4 * d, 6, kNoFixedTensor), none, 0, kU3Out, kPairFirstNode));
    add (gate (2, kU3Out, kC2Out, 2 * d, kGated2));
    add (layer (11, plainInput (kGated2, 2 * d), plainInput (kU3Out, 2 * d), 0, kUc3Out, kUc3FirstNode));
    add (layer (12, upsampledInput (kUc3Out, 2 * d, 7, kUpsamplingWeightsF7), none, 0, kU2Out, kPairFirstNode));
    add (gate (3, kU2Out, kC1Out, d, kGated1));
    add (layer (13, plainInput (kGated1, d), plainInput (kU2Out, d), 0, kUc2Out, kUc2FirstNode));

    NetworkStage head;
    head.kind = StageKind::head;
    head.a = plainInput (kUc2Out, d);
    head.output = kNetworkOutput;
    add (head);
    return plan;
}

uint64_t scratchFloats (const ModelConfig& config, int32_t capacityStreams, int32_t capacityLength,
                        int32_t unitCount, int32_t budgetBytes) noexcept
{
    const int32_t m = std::max (config.minBlock(), 1);
    int64_t widest = std::max (capacityLength, 0);
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const LayerDesc& layer = config.layers[slot];
        if (! layer.present)
            continue;
        widest = std::max (widest, config.layerStateFloats (slot));

        const int32_t decimation = layerDecimation (config, slot);
        struct Node
        {
            int32_t in, out, kernel;
        };
        const Node nodes[2] = { { layer.inChannels, layer.outChannels, layer.kernel },
                                { layer.outChannels, layer.pointwiseOut, 1 } };
        const int nodeCount = layer.pointwiseOut > 0 ? 2 : 1;
        for (int n = 0; n < nodeCount; ++n)
        {
            for (int32_t length = m; length <= capacityLength; length += m)
            {
                const int32_t levelLength = length / decimation;
                const ConvTiling tiling = chooseConvTiling (nodes[n].in, nodes[n].out, nodes[n].kernel, levelLength, 1,
                                                            unitCount, budgetBytes);
                widest = std::max (widest, (int64_t) levelLength * tiling.chunkCount * nodes[n].out);
            }
        }
    }
    return (uint64_t) std::max (capacityStreams, 0) * (uint64_t) widest;
}

} // namespace quillfen::gpu
