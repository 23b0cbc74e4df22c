#version 460
// Decimation by `factor`: per-channel weighted sum of each window, or its mean.
#include "Common.glsl"
layout (local_size_x = 128) in;

layout (push_constant, std430) uniform DecimateArgs
{
    layout (offset = 0) FloatBuffer src;
    layout (offset = 8) FloatBuffer weights;
    layout (offset = 16) FloatBuffer dst;
    layout (offset = 24) int channels;
    layout (offset = 28) int steps;
    layout (offset = 32) int factor;
    layout (offset = 36) int weighted;
    layout (offset = 40) int columns;
} args;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    const int outLength = args.steps / args.factor;
    if (e >= args.channels * outLength)
        return;
    const int c = e / outLength;
    const int t = e - c * outLength;
    const int base = (column * args.channels + c) * args.steps + t * args.factor;
    float sum = 0.0;
    if (args.weighted != 0)
    {
        for (int j = 0; j < args.factor; ++j)
            sum += args.src.v[base + j] * args.weights.v[c * args.factor + j];
    }
    else
    {
        for (int j = 0; j < args.factor; ++j)
            sum += args.src.v[base + j];
        sum *= 1.0 / float (args.factor);
    }
    args.dst.v[(column * args.channels + c) * outLength + t] = sum;
}
