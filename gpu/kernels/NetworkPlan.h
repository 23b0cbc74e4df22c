#pragma once

// The plan of one batch of the audio network that both GPU back ends follow: which activation
// buffers exist and how large they are, at which time resolution each layer runs, where each
// layer's tensors sit in a weight buffer and its history in a state, which stages run in which
// order over which buffers, and how much scratch the split convolutions and skip gates need.
// Pure host C++, always built; the reference computation checks it in the tests.

#include <cstdint>
#include <string>

#include "gpu/kernels/ConvTiling.h"
#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

// ---- activation plan ----------------------------------------------------------------------

/** Activation buffers of a model, by role. */
enum ActivationBuffer : int32_t
{
    kNetworkInput = 0,
    kNetworkOutput = 1,
    kC1Out = 2,
    kC1Down = 3,
    kC2Out = 4,
    kC2Down = 5,
    kC3Out = 6,
    kC3Down = 7,
    kC4Out = 8,
    kC4Down = 9,
    kC5Out = 10,
    kOcOut = 11,
    kU5Out = 12,
    kGated4 = 13,
    kUc5Out = 14,
    kU4Out = 15,
    kGated3 = 16,
    kUc4Out = 17,
    kU3Out = 18,
    kGated2 = 19,
    kUc3Out = 20,
    kU2Out = 21,
    kGated1 = 22,
    kUc2Out = 23,
    kUc5FirstNode = 24,
    kUc4FirstNode = 25,
    kUc3FirstNode = 26,
    kUc2FirstNode = 27,
    // The depthwise output of a single-input pair layer (C1 ... C5, OC, U5, U4, U3, U2): one
    // buffer, reused by each such layer in turn, sized for the largest of them.
    kPairFirstNode = 28,
    kActivationBufferCount = 29
};

/** One activation buffer: channels per stream and time resolution relative to the block. A
    buffer for S streams and capacity length L holds S x (L / decimation) x channels floats. */
struct ActivationEntry
{
    int32_t channels = 0;
    int32_t decimation = 1;

    int64_t floatsPerStream (int32_t blockLength) const noexcept
    {
        return (int64_t) channels * (blockLength / decimation);
    }
};

struct ActivationPlan
{
    ActivationEntry entries[kActivationBufferCount] {};
};

/** Time resolution of a layer slot relative to the block (C1 1, C2 f0, C3 f0 f1, ...). */
int32_t layerDecimation (const ModelConfig& config, int slot) noexcept;

/** The buffers of the model. Entry kPairFirstNode has 0 channels when no single-input layer is
    a pair. */
ActivationPlan planActivations (const ModelConfig& config) noexcept;

// ---- offset tables ------------------------------------------------------------------------

/** Where one convolution's tensors sit in a layer-weight buffer; -1 when it has none. */
struct NodeOffsets
{
    int64_t weight = -1;
    int64_t bias = -1;
};

/** One layer slot: its two convolutions (node 0 the first, node 1 the pointwise one of a pair)
    and its history in a stream's state. */
struct LayerOffsets
{
    NodeOffsets node[2];
    int64_t stateOffset = 0;
    int64_t stateFloats = 0;
};

struct OffsetTables
{
    LayerOffsets layers[kLayerCount];
    int64_t weightFloats = 0;        // one instance's layer-weight buffer
    int64_t stateFloatsPerStream = 0;
};

/** Offsets of every tensor in supply order and of every layer's history. False, with the
    reason in `error` when given, when a tensor belongs to no present layer or node, is given
    twice or has the wrong float count, or a present layer lacks its weight tensor. */
bool buildOffsetTables (const ModelConfig& config, OffsetTables& tables, std::string* error = nullptr);

/** The float count a layer tensor must have. */
int64_t expectedLayerTensorFloats (const LayerDesc& layer, bool pointwise, bool isBias) noexcept;

// ---- stage plan ---------------------------------------------------------------------------

/** The fixed model tensors a stage reads besides its inputs, numbered as the back ends pack
    them (FixedWeightOffsets::resamplingTensor, gpu/backend/FixedWeightOffsets.h): decimation
    weights of f0 and f2, up-sampling weights of f5 and f7. */
enum FixedResamplingTensor : int32_t
{
    kNoFixedTensor = 0,
    kDecimationWeightsF0 = 1,
    kDecimationWeightsF2 = 2,
    kUpsamplingWeightsF5 = 3,
    kUpsamplingWeightsF7 = 4
};

/** One input of a stage: `channels` channels of an activation buffer, read as is (mode 0),
    repeated by factors[factorIndex] (mode 1) or up-sampled through fixed weights (mode 2). */
struct StageInput
{
    int32_t buffer = -1;
    int32_t channels = 0;
    int32_t mode = 0;
    int32_t factorIndex = -1;
    int32_t upWeights = kNoFixedTensor;
};

enum class StageKind : int32_t
{
    layer,    // a layer step: first convolution (or depthwise), history, pointwise of a pair
    decimate, // a: input; factorIndex and weights below
    skipGate, // a: the up (gate) tensor, b: the skip tensor; `index` is the gate number
    head      // a: UC2's output
};

struct NetworkStage
{
    StageKind kind = StageKind::layer;
    int32_t index = -1;          // layer slot (layer) or gate number (skipGate)
    StageInput a;
    StageInput b;                // layer: second view of the concatenation (buffer -1: none)
    int32_t channelOffset = 0;   // layer: first virtual input channel
    int32_t output = -1;         // activation buffer written
    int32_t firstNodeOutput = -1; // pair layer: where its depthwise convolution writes
    int32_t factorIndex = -1;    // decimate: the factor
    int32_t decimationWeights = kNoFixedTensor; // decimate: weights, or none for the mean
};

constexpr int kMaxNetworkStages = 23;

struct StagePlan
{
    NetworkStage stages[kMaxNetworkStages];
    int count = 0; // 23, or 22 without OC
};

/** The stages of one block in order (C1, decimation, C2, ..., skip gates, UC2, head). */
StagePlan planStages (const ModelConfig& config) noexcept;

/** The shift a kernel reads a repeated or up-sampled input with (InputView::shift): log2 of its
    factor, 2, 4 or 8; 0 for an input read as is. */
int32_t inputShift (const ModelConfig& config, const StageInput& input) noexcept;

// ---- scratch ------------------------------------------------------------------------------

/** Floats of the scratch buffer shared by split-convolution partial sums and skip-gate scores,
    for batches of up to `capacityStreams` streams and blocks of up to `capacityLength`:
    capacityStreams x the largest of capacityLength, every layer's history, and every
    convolution's (length / decimation) x chunkCount x output channels for every block length
    m, 2m, ... up to capacityLength (m = minBlock), chunkCount from `chooseConvTiling` for one
    stream. */
uint64_t scratchFloats (const ModelConfig& config, int32_t capacityStreams, int32_t capacityLength,
                        int32_t unitCount, int32_t budgetBytes) noexcept;

} // namespace quillfen::gpu
