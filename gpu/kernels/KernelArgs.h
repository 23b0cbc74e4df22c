#pragma once

// Argument blocks of the audio network's GPU kernels. Host code fills them and the CUDA kernels,
// the Vulkan shaders and the reference computation all read them, so this header stays plain
// C++ that every one of those compilers accepts: no standard-library types, no constructors.

#include <cstdint>

namespace quillfen::gpu
{

/** How a kernel reads one input tensor. A convolution sees the concatenation [view a; view b]
    as one set of virtual input channels. */
struct InputView
{
    const float* base;
    int32_t channels;       // channels taken from this view (what splits view a from view b)
    int32_t channelStride;  // floats between two channels of one column: the tensor's length
    int32_t mode;           // 0 x[t]; 1 x[t >> shift]; 2 x[t >> shift] * upWeights[(v << shift) + (t & (2^shift - 1))]
    const float* upWeights; // mode 2: 2^shift weights per channel of the view
    int64_t columnStride;   // floats between two columns: channels x length of the tensor
    int32_t shift;          // log2 of the up-sampling factor (modes 1 and 2)
};

/** Convolution, history and reduce roles. */
struct GA0
{
    InputView a;
    InputView b;
    int32_t inChannels;
    int32_t outChannels;
    int32_t kernel;
    int32_t length;               // output length; the input runs at the same length
    float* const* historyIn;      // per column: the state buffer this block reads history from
    int64_t historyOffset;        // this layer's first float in a column's state
    float* historyScratch;        // per column inChannels x (kernel - 1) floats of new history
    float* const* columnWeights;  // per column: its instance's layer weights; null: sharedWeights
    const float* sharedWeights;
    int64_t weightOffset;
    int64_t biasOffset;           // negative for a convolution that has no bias tensor
    float* output;
    int32_t activation;           // 0 tanh, 1 half tanh / half x * sigmoid(x), other: identity
    int32_t channelOffset;        // first virtual input channel
    int32_t chunkChannels;        // input channels per chunk
    int32_t chunkCount;           // > 1: the convolution writes partials and the reduce role finishes
    int32_t timeTiles;
    float* partials;              // [chunk][column][outChannel][time]
};

/** The two skip-gate roles. */
struct GA1
{
    const float* gate;   // decoder tensor: the U layer's output
    const float* skip;   // encoder tensor: the C layer's output at the same level
    int32_t channels;    // C
    int32_t hidden;      // H = C / 2
    int32_t length;
    const float* gateWeights;  // H x C
    const float* gateBias;     // H
    const float* skipWeights;  // H x C
    const float* skipBias;     // H
    const float* scoreWeights; // H
    const float* scoreBias;    // 1
    float* output;       // the gated skip tensor
    float* score;        // per column `length` floats, zeroed before the score role runs
};

} // namespace quillfen::gpu
