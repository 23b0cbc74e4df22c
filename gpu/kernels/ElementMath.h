#pragma once

// The per-element arithmetic of the audio network in single precision, shared by the GPU
// kernels and the host. Plain C++ without the standard library's types: nvcc compiles it for
// the device, and the Vulkan shaders mirror it line for line.

#include <math.h>
#include <stdint.h>

#include "gpu/kernels/HostDevice.h"
#include "gpu/kernels/KernelArgs.h"

namespace quillfen::gpu
{

/** Activation code 1 splits a layer's output channels: the first floor(C / 2) get tanh. */
QF_HOST_DEVICE inline bool usesTanhHalf (int32_t channel, int32_t outChannels)
{
    return channel < outChannels / 2;
}

/** y / (1 + e^-y). For very negative y the exponential overflows to infinity and the quotient
    is -0, never NaN. */
QF_HOST_DEVICE inline float siluOf (float y)
{
    return y / (1.0f + expf (-y));
}

/** One convolution output after its activation: 0 tanh; 1 tanh on the first half of the output
    channels and y / (1 + e^-y) on the rest; any other code leaves y unchanged. */
QF_HOST_DEVICE inline float activate (int32_t code, float y, int32_t channel, int32_t outChannels)
{
    if (code == 0)
        return tanhf (y);
    if (code == 1)
        return usesTanhHalf (channel, outChannels) ? tanhf (y) : siluOf (y);
    return y;
}

/** The skip gates' hidden activation. */
QF_HOST_DEVICE inline float leakyRelu (float a)
{
    return a > 0.0f ? a : 0.1f * a;
}

/** The gated skip value: the skip sample scaled by the sigmoid of its time step's score. */
QF_HOST_DEVICE inline float gateSkip (float skip, float score, float scoreBias)
{
    return skip / (1.0f + expf (-(score + scoreBias)));
}

/** Position of element (column, channel, time) in a tensor of `channels` x `length` per column. */
QF_HOST_DEVICE inline int64_t tensorIndex (int64_t column, int32_t channel, int64_t time, int32_t channels, int32_t length)
{
    return (column * channels + channel) * (int64_t) length + time;
}

/** Sample (column, channel of the view, time) read through a view, with its resampling mode. */
QF_HOST_DEVICE inline float viewSample (const InputView& view, int64_t column, int32_t channel, int64_t time)
{
    const float* channelBase = view.base + column * view.columnStride + (int64_t) channel * view.channelStride;
    if (view.mode == 1)
        return channelBase[time >> view.shift];
    if (view.mode == 2)
    {
        const int64_t phaseMask = ((int64_t) 1 << view.shift) - 1;
        return channelBase[time >> view.shift] * view.upWeights[((int64_t) channel << view.shift) + (time & phaseMask)];
    }
    return channelBase[time];
}

/** Virtual input channel v of the concatenation [view a; view b] at time >= 0. */
QF_HOST_DEVICE inline float virtualSample (const InputView& a, const InputView& b, int64_t column, int32_t v, int64_t time)
{
    return v < a.channels ? viewSample (a, column, v, time) : viewSample (b, column, v - a.channels, time);
}

/** Input (column, input channel c, time) of a layer's first convolution: through the views for
    time >= 0, else element (kernel - 1) + time of the channel's share of the column's history. */
QF_HOST_DEVICE inline float layerInput (const GA0& args, int64_t column, int32_t channel, int64_t time)
{
    if (time >= 0)
        return virtualSample (args.a, args.b, column, args.channelOffset + channel, time);
    const int64_t frames = args.kernel - 1;
    const float* history = args.historyIn[column] + args.historyOffset + (int64_t) channel * frames;
    return history[frames + time];
}

/** The value channel c's history holds at frame j (0..k-2) after a block of `length`: the last
    k - 1 inputs, reaching back into the old history when the block is shorter than that. */
QF_HOST_DEVICE inline float nextHistoryValue (const GA0& args, int64_t column, int32_t channel, int32_t frame)
{
    const int64_t frames = args.kernel - 1;
    const int64_t time = (int64_t) args.length - frames + frame;
    return layerInput (args, column, channel, time);
}

} // namespace quillfen::gpu
