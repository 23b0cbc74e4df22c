#pragma once

// Push-constant blocks of the compute shaders in shaders/ (a host-to-shader format: the GLSL
// blocks declare the same byte offsets). The host always pushes 128 bytes, zero after the fields.

#include <cstddef>
#include <cstdint>

namespace quillfen::gpu
{

constexpr uint32_t kPushBytes = 128;

struct ConvArgs
{
    uint64_t inA;
    uint64_t inB;
    uint64_t upWeights;     // A's second address when A's mode is 2, else B's
    uint64_t pointerTable;  // state-read, weights, state-write: `columns` addresses each
    uint64_t partial;
    uint64_t out;
    int32_t aChannels;
    int32_t aLength;
    int32_t aStride;
    int32_t bChannels;
    int32_t bLength;
    int32_t bStride;
    int32_t modes;          // bits 0-1 A's mode, 2-5 A's shift, 6-7 B's mode, 8-11 B's shift, 12-15 activation
    int32_t inChannels;
    int32_t outChannels;
    int32_t kernel;
    int32_t length;
    int32_t stateOffset;
    int32_t weightOffset;
    int32_t biasOffset;     // -1: the node has no bias tensor
    int32_t channelOffset;
    int32_t chunk;
    int32_t chunkCount;
    int32_t tileCount;
    int32_t columns;
    int32_t reserved;
};

struct DecimateArgs
{
    uint64_t src;
    uint64_t weights;  // 0 for a plain mean
    uint64_t dst;
    int32_t channels;
    int32_t length;    // input steps
    int32_t factor;
    int32_t weighted;
    int32_t columns;
};

struct GateArgs
{
    uint64_t up;
    uint64_t skip;
    uint64_t weightBase;
    uint64_t out;
    uint64_t scores;
    int32_t channels;
    int32_t halfChannels;
    int32_t length;
    int32_t w0, b0, w1, b1, w2, b2;
    int32_t columns;
    int32_t scoreChunks;
};

struct HeadArgs
{
    uint64_t in;
    uint64_t weightBase;
    uint64_t out;
    int32_t channels;
    int32_t length;
    int32_t weightOffset;
    int32_t biasOffset;
};

struct ProbeArgs
{
    uint64_t target;
};

static_assert (sizeof (ConvArgs) == kPushBytes && offsetof (ConvArgs, aChannels) == 48 && offsetof (ConvArgs, modes) == 72
                   && offsetof (ConvArgs, columns) == 120,
               "ConvArgs must match the shaders' block");
static_assert (offsetof (DecimateArgs, channels) == 24 && offsetof (DecimateArgs, columns) == 40, "DecimateArgs layout");
static_assert (offsetof (GateArgs, channels) == 40 && offsetof (GateArgs, columns) == 76 && offsetof (GateArgs, scoreChunks) == 80,
               "GateArgs layout");
static_assert (offsetof (HeadArgs, channels) == 24 && offsetof (HeadArgs, biasOffset) == 36, "HeadArgs layout");

/** Packs the `modes` word of ConvArgs. */
constexpr int32_t packConvModes (int32_t aMode, int32_t aShift, int32_t bMode, int32_t bShift, int32_t activation)
{
    return (aMode & 3) | ((aShift & 15) << 2) | ((bMode & 3) << 6) | ((bShift & 15) << 8) | ((activation & 15) << 12);
}

} // namespace quillfen::gpu
