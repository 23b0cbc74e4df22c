#pragma once

// What each thread of the CUDA kernels does, written once for nvcc and for the host compiler.
// gpukern.cu wraps each body in a __global__ kernel; the host tests walk the very grids of
// CudaLaunchGeometry.h through the same bodies and compare them with the reference kernels,
// which is how the kernels' indexing, tiling and chunk splitting are proven on machines that
// have no GPU. The arithmetic of each element is the shared element math.

#include <cstdint>

#include "gpu/cuda/CudaLaunchGeometry.h"
#include "gpu/kernels/ElementMath.h"
#include "gpu/kernels/KernelArgs.h"


namespace quillfen::gpu::cudabody
{

/** Position of one thread: its block in the grid and its index in the block. */
struct Thread
{
    uint32_t block[3];
    uint32_t index;
    uint32_t count;  // threads per block
};

QF_HOST_DEVICE inline const float* layerWeights (const GA0& args, int64_t column)
{
    return args.columnWeights != nullptr ? args.columnWeights[column] : args.sharedWeights;
}

QF_HOST_DEVICE inline void addToScore (float* target, float value)
{
#if defined(__CUDA_ARCH__)
    atomicAdd (target, value);
#else
    *target += value;
#endif
}

// ---- kk1: tiled convolution -----------------------------------------------------------------

/** The input channels and output samples one tiled-convolution block covers. */
struct ConvBlock
{
    int32_t chunk;
    int32_t firstChannel;
    int32_t endChannel;
    int64_t tileStart;
    int32_t firstOutput;
    int64_t column;
};

QF_HOST_DEVICE inline ConvBlock convBlock (const GA0& args, const Thread& thread, int32_t tile)
{
    ConvBlock b;
    const int32_t tiles = args.timeTiles > 0 ? args.timeTiles : 1;
    b.chunk = (int32_t) thread.block[0] / tiles;
    b.tileStart = (int64_t) ((int32_t) thread.block[0] % tiles) * tile;
    b.firstOutput = (int32_t) thread.block[1] * kConvOutputChannelsPerGroup;
    b.column = thread.block[2];
    const int32_t perChunk = args.chunkCount > 1 ? args.chunkChannels : args.inChannels;
    b.firstChannel = b.chunk * perChunk;
    b.endChannel = b.firstChannel + perChunk < args.inChannels ? b.firstChannel + perChunk : args.inChannels;
    return b;
}

/** Phase 1: the block's input window (its chunk's channels, k - 1 frames before the tile to the
    tile's end) into shared memory; frames past the block's end are never read and hold 0. */
QF_HOST_DEVICE inline void convLoadWindow (const GA0& args, const Thread& thread, int32_t tile, float* window)
{
    const ConvBlock b = convBlock (args, thread, tile);
    const int32_t width = args.kernel + tile - 1;
    const int32_t values = (b.endChannel - b.firstChannel) * width;
    for (int32_t n = (int32_t) thread.index; n < values; n += (int32_t) thread.count)
    {
        const int32_t c = n / width;
        const int64_t time = b.tileStart - (args.kernel - 1) + n % width;
        window[n] = time < args.length ? layerInput (args, b.column, b.firstChannel + c, time) : 0.0f;
    }
}

/** Phase 2 (after the block's barrier): each thread's outputs of the tile, 32 output channels. */
QF_HOST_DEVICE inline void convCompute (const GA0& args, const Thread& thread, int32_t tile, const float* window, int32_t columns)
{
    const ConvBlock b = convBlock (args, thread, tile);
    const int32_t k = args.kernel;
    const int32_t width = k + tile - 1;
    const float* weights = layerWeights (args, b.column);
    const int32_t outputs = kConvOutputChannelsPerGroup * tile;
    for (int32_t n = (int32_t) thread.index; n < outputs; n += (int32_t) thread.count)
    {
        const int32_t o = b.firstOutput + n / tile;
        const int64_t t = b.tileStart + n % tile;
        if (o >= args.outChannels || t >= args.length)
            continue;

        float sum = (b.chunk == 0 && args.biasOffset >= 0) ? weights[args.biasOffset + o] : 0.0f;
        for (int32_t i = b.firstChannel; i < b.endChannel; ++i)
        {
            const float* w = weights + args.weightOffset + ((int64_t) o * args.inChannels + i) * k;
            const float* x = window + (int64_t) (i - b.firstChannel) * width + (n % tile);
            for (int32_t j = 0; j < k; ++j)
                sum += w[j] * x[j];
        }

        if (args.chunkCount > 1)
            args.partials[(((int64_t) b.chunk * columns + b.column) * args.outChannels + o) * args.length + t] = sum;
        else
            args.output[(b.column * args.outChannels + o) * args.length + t] = activate (args.activation, sum, o, args.outChannels);
    }
}

// ---- Element-wise roles: `element` is the index within one stream, `column` the stream ------

/** kk2: adds the chunk partials of one output value and applies the activation. */
QF_HOST_DEVICE inline void reducePartials (const GA0& args, int64_t element, int64_t column, int32_t columns)
{
    if (element >= (int64_t) args.outChannels * args.length)
        return;
    const int32_t o = (int32_t) (element / args.length);
    float sum = 0.0f;
    for (int32_t chunk = 0; chunk < args.chunkCount; ++chunk)
        sum += args.partials[((int64_t) chunk * columns + column) * args.outChannels * args.length + element];
    args.output[column * args.outChannels * args.length + element] = activate (args.activation, sum, o, args.outChannels);
}

/** kk3: one output value of a decimation (weighted, or the window's mean without weights). */
QF_HOST_DEVICE inline void decimate (const float* input, int32_t channels, int32_t length, int32_t factor,
                                  const float* weights, float* output, int64_t element, int64_t column)
{
    const int64_t outLength = length / factor;
    if (element >= (int64_t) channels * outLength)
        return;
    const int64_t c = element / outLength;
    const int64_t t = element % outLength;
    const float* in = input + (column * channels + c) * length + t * factor;
    float sum = 0.0f;
    for (int32_t j = 0; j < factor; ++j)
        sum += (weights != nullptr ? weights[c * factor + j] : 1.0f) * in[j];
    output[column * channels * outLength + element] = weights != nullptr ? sum : sum / (float) factor;
}

/** kk4: one output value of the depthwise first convolution of a pair. */
QF_HOST_DEVICE inline void depthwise (const GA0& args, int64_t element, int64_t column)
{
    if (element >= (int64_t) args.outChannels * args.length)
        return;
    const int32_t c = (int32_t) (element / args.length);
    const int64_t t = element % args.length;
    const int32_t k = args.kernel;
    const float* weights = layerWeights (args, column);
    float sum = args.biasOffset >= 0 ? weights[args.biasOffset + c] : 0.0f;
    for (int32_t j = 0; j < k; ++j)
        sum += weights[args.weightOffset + (int64_t) c * k + j] * layerInput (args, column, c, t - (k - 1) + j);
    args.output[column * args.outChannels * args.length + element] = activate (args.activation, sum, c, args.outChannels);
}

/** kk10: one float of the layer's history after this block, into historyScratch. */
QF_HOST_DEVICE inline void historyUpdate (const GA0& args, int64_t element, int64_t column)
{
    const int64_t frames = args.kernel - 1;
    const int64_t floats = (int64_t) args.inChannels * frames;
    if (frames <= 0 || element >= floats)
        return;
    args.historyScratch[column * floats + element]
        = nextHistoryValue (args, column, (int32_t) (element / frames), (int32_t) (element % frames));
}

/** kk11: one float of the new history into the stream's next state. */
QF_HOST_DEVICE inline void historyCopy (const GA0& args, float* const* nextState, int64_t element, int64_t column)
{
    const int64_t floats = (int64_t) args.inChannels * (args.kernel - 1);
    if (element >= floats)
        return;
    nextState[column][args.historyOffset + element] = args.historyScratch[column * floats + element];
}

/** kk5: one hidden unit's share of the gate score at one time step, added into `score`. */
QF_HOST_DEVICE inline void skipScore (const GA1& args, const Thread& thread)
{
    const int64_t t = (int64_t) thread.block[0] * launch::kScoreTimeSteps + thread.index % launch::kScoreTimeSteps;
    const int64_t h = (int64_t) thread.block[1] * launch::kScoreHiddenUnits + thread.index / launch::kScoreTimeSteps;
    const int64_t z = thread.block[2];
    if (t >= args.length || h >= args.hidden)
        return;
    const int64_t channels = args.channels;
    const float* gate = args.gate + z * channels * args.length + t;
    const float* skip = args.skip + z * channels * args.length + t;
    float a = args.gateBias[h] + args.skipBias[h];
    for (int64_t c = 0; c < channels; ++c)
        a += args.gateWeights[h * channels + c] * gate[c * args.length] + args.skipWeights[h * channels + c] * skip[c * args.length];
    addToScore (args.score + z * args.length + t, args.scoreWeights[h] * leakyRelu (a));
}

/** kk6: one value of the gated skip tensor. */
QF_HOST_DEVICE inline void skipApply (const GA1& args, int64_t element, int64_t column)
{
    if (element >= (int64_t) args.channels * args.length)
        return;
    const int64_t index = column * args.channels * args.length + element;
    args.output[index] = gateSkip (args.skip[index], args.score[column * args.length + element % args.length], args.scoreBias[0]);
}

/** kk7: one output sample of the head of a one-channel model. */
QF_HOST_DEVICE inline void outputHead (const float* input, int32_t channels, int32_t length, const float* headWeight,
                                    const float* headBias, float* output, int64_t t, int64_t column)
{
    if (t >= length)
        return;
    float sum = headBias[0];
    for (int32_t c = 0; c < channels; ++c)
        sum += headWeight[c] * input[(column * channels + c) * length + t];
    output[column * length + t] = sum;
}

} // namespace quillfen::gpu::cudabody
