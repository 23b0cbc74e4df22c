#version 460
// First, depthwise convolution of a pair layer: one channel in, the same channel out.
#include "Common.glsl"
#include "ConvArgs.glsl"
layout (local_size_x = 128) in;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    if (e >= args.inChannels * args.steps)
        return;
    const int c = e / args.steps;
    const int t = e - c * args.steps;
    const int k = args.kernelWidth;
    FloatBuffer weights = columnWeights (column);
    float sum = args.biasOffset >= 0 ? weights.v[args.biasOffset + c] : 0.0;
    for (int j = 0; j < k; ++j)
        sum += weights.v[args.weightOffset + c * k + j] * layerInput (column, c, t - (k - 1) + j);
    args.outBuffer.v[(column * args.inChannels + c) * args.steps + t] =
        activate (activationCode(), sum, c, args.inChannels / 2);
}
