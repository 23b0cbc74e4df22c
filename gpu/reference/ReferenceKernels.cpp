#include "gpu/reference/ReferenceKernels.h"

#include <algorithm>
#include <cmath>

namespace quillfen::gpu
{
namespace
{
    const float* columnWeightBase (const GA0& args, int64_t column)
    {
        return args.columnWeights != nullptr ? args.columnWeights[column] : args.sharedWeights;
    }

    float readView (const InputView& view, int64_t column, int32_t channel, int64_t time)
    {
        const float* channelBase = view.base + column * view.columnStride + (int64_t) channel * view.channelStride;
        switch (view.mode)
        {
            case 1:
                return channelBase[time >> view.shift];
            case 2:
            {
                const int64_t phaseMask = ((int64_t) 1 << view.shift) - 1;
                const float weight = view.upWeights[((int64_t) channel << view.shift) + (time & phaseMask)];
                // The product is formed in float: it is the value the up-sampling layer stores.
                return channelBase[time >> view.shift] * weight;
            }
            default:
                return channelBase[time];
        }
    }

    int64_t historyFrames (const GA0& args)
    {
        return args.kernel > 1 ? (int64_t) args.kernel - 1 : 0;
    }

    float activate (int32_t code, double sum, int32_t channel, int32_t outChannels)
    {
        // The convolution's result is a float tensor before the activation sees it.
        const float y = (float) sum;
        return (float) applyActivation (code, (double) y, channel, outChannels);
    }
}

double applyActivation (int32_t code, double y, int32_t channel, int32_t outChannels)
{
    switch (code)
    {
        case 0:
            return std::tanh (y);
        case 1:
            if (channel < outChannels / 2)
                return std::tanh (y);
            return y / (1.0 + std::exp (-y));
        default:
            return y;
    }
}

float readVirtualChannel (const InputView& a, const InputView& b, int64_t column, int32_t virtualChannel, int64_t time)
{
    if (virtualChannel < a.channels)
        return readView (a, column, virtualChannel, time);
    return readView (b, column, virtualChannel - a.channels, time);
}

float readLayerInput (const GA0& args, int64_t column, int32_t channel, int64_t time)
{
    if (time >= 0)
        return readVirtualChannel (args.a, args.b, column, args.channelOffset + channel, time);

    const int64_t frames = historyFrames (args);
    const float* history = args.historyIn[column] + args.historyOffset + (int64_t) channel * frames;
    return history[frames + time];
}

void referenceConvolution (const GA0& args, int columns)
{
    const int64_t k = args.kernel;
    const int64_t length = args.length;
    const int32_t chunkCount = args.chunkCount > 1 ? args.chunkCount : 1;
    const int32_t chunkChannels = (chunkCount > 1 && args.chunkChannels > 0) ? args.chunkChannels : args.inChannels;

    for (int64_t z = 0; z < columns; ++z)
    {
        const float* weights = columnWeightBase (args, z) + args.weightOffset;
        const float* bias = args.biasOffset >= 0 ? columnWeightBase (args, z) + args.biasOffset : nullptr;

        for (int32_t chunk = 0; chunk < chunkCount; ++chunk)
        {
            const int32_t firstChannel = chunk * chunkChannels;
            const int32_t endChannel = chunkCount > 1 ? std::min (firstChannel + chunkChannels, args.inChannels)
                                                      : args.inChannels;

            for (int32_t o = 0; o < args.outChannels; ++o)
            {
                for (int64_t t = 0; t < length; ++t)
                {
                    double sum = (chunk == 0 && bias != nullptr) ? (double) bias[o] : 0.0;
                    for (int32_t i = firstChannel; i < endChannel; ++i)
                    {
                        const float* w = weights + ((int64_t) o * args.inChannels + i) * k;
                        for (int64_t j = 0; j < k; ++j)
                            sum += (double) w[j] * (double) readLayerInput (args, z, i, t - (k - 1) + j);
                    }

                    if (chunkCount > 1)
                        args.partials[(((int64_t) chunk * columns + z) * args.outChannels + o) * length + t] = (float) sum;
                    else
                        args.output[(z * args.outChannels + o) * length + t] = activate (args.activation, sum, o, args.outChannels);
                }
            }
        }
    }
}

void referenceReducePartials (const GA0& args, int columns)
{
    const int64_t length = args.length;
    for (int64_t z = 0; z < columns; ++z)
        for (int32_t o = 0; o < args.outChannels; ++o)
            for (int64_t t = 0; t < length; ++t)
            {
                double sum = 0.0;
                for (int64_t chunk = 0; chunk < args.chunkCount; ++chunk)
                    sum += args.partials[((chunk * columns + z) * args.outChannels + o) * length + t];
                args.output[(z * args.outChannels + o) * length + t] = activate (args.activation, sum, o, args.outChannels);
            }
}

void referenceDepthwiseConvolution (const GA0& args, int columns)
{
    const int64_t k = args.kernel;
    const int64_t length = args.length;
    for (int64_t z = 0; z < columns; ++z)
    {
        const float* weights = columnWeightBase (args, z) + args.weightOffset;
        const float* bias = args.biasOffset >= 0 ? columnWeightBase (args, z) + args.biasOffset : nullptr;

        for (int32_t c = 0; c < args.outChannels; ++c)
            for (int64_t t = 0; t < length; ++t)
            {
                double sum = bias != nullptr ? (double) bias[c] : 0.0;
                for (int64_t j = 0; j < k; ++j)
                    sum += (double) weights[c * k + j] * (double) readLayerInput (args, z, c, t - (k - 1) + j);
                args.output[(z * args.outChannels + c) * length + t] = activate (args.activation, sum, c, args.outChannels);
            }
    }
}

void referenceHistoryUpdate (const GA0& args, int columns)
{
    const int64_t frames = historyFrames (args);
    const int64_t length = args.length;
    for (int64_t z = 0; z < columns; ++z)
        for (int32_t i = 0; i < args.inChannels; ++i)
            for (int64_t j = 0; j < frames; ++j)
            {
                // The newest `frames` input frames; a block shorter than the history keeps the
                // tail of the old history in front of it (readLayerInput reads it for time < 0).
                const int64_t time = length - frames + j;
                args.historyScratch[(z * args.inChannels + i) * frames + j] = readLayerInput (args, z, i, time);
            }
}

void referenceHistoryCopy (const GA0& args, float* const* nextState, int columns)
{
    const int64_t floats = (int64_t) args.inChannels * historyFrames (args);
    for (int64_t z = 0; z < columns; ++z)
    {
        const float* source = args.historyScratch + z * floats;
        float* target = nextState[z] + args.historyOffset;
        for (int64_t n = 0; n < floats; ++n)
            target[n] = source[n];
    }
}

void referenceDecimate (const float* input, int columns, int32_t channels, int32_t length, int32_t factor,
                        const float* weights, float* output)
{
    const int64_t outLength = length / factor;
    for (int64_t z = 0; z < columns; ++z)
        for (int64_t c = 0; c < channels; ++c)
        {
            const float* in = input + (z * channels + c) * length;
            float* out = output + (z * channels + c) * outLength;
            for (int64_t t = 0; t < outLength; ++t)
            {
                double sum = 0.0;
                for (int64_t j = 0; j < factor; ++j)
                    sum += (weights != nullptr ? (double) weights[c * factor + j] : 1.0) * (double) in[t * factor + j];
                out[t] = (float) (weights != nullptr ? sum : sum / (double) factor);
            }
        }
}

void referenceSkipScore (const GA1& args, int columns)
{
    const int64_t length = args.length;
    const int64_t channels = args.channels;
    for (int64_t z = 0; z < columns; ++z)
        for (int64_t t = 0; t < length; ++t)
        {
            double score = 0.0;
            for (int64_t h = 0; h < args.hidden; ++h)
            {
                double a = (double) args.gateBias[h] + (double) args.skipBias[h];
                for (int64_t c = 0; c < channels; ++c)
                {
                    a += (double) args.gateWeights[h * channels + c] * (double) args.gate[(z * channels + c) * length + t];
                    a += (double) args.skipWeights[h * channels + c] * (double) args.skip[(z * channels + c) * length + t];
                }
                const double leaky = a > 0.0 ? a : 0.1 * a;
                score += (double) args.scoreWeights[h] * leaky;
            }
            args.score[z * length + t] += (float) score;
        }
}

void referenceSkipApply (const GA1& args, int columns)
{
    const int64_t length = args.length;
    const int64_t channels = args.channels;
    for (int64_t z = 0; z < columns; ++z)
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t t = 0; t < length; ++t)
            {
                const double logit = (double) args.score[z * length + t] + (double) args.scoreBias[0];
                const int64_t index = (z * channels + c) * length + t;
                args.output[index] = (float) ((double) args.skip[index] / (1.0 + std::exp (-logit)));
            }
}

void referenceOutputHead (const float* input, int columns, int32_t channels, int32_t length,
                          const float* headWeight, const float* headBias, float* output)
{
    for (int64_t z = 0; z < columns; ++z)
        for (int64_t t = 0; t < length; ++t)
        {
            double sum = headBias[0];
            for (int64_t c = 0; c < channels; ++c)
                sum += (double) headWeight[c] * (double) input[(z * channels + c) * length + t];
            output[z * length + t] = (float) sum;
        }
}

} // namespace quillfen::gpu
