#version 460
// Output head of a one-channel network: bias plus the weighted sum of the D channels.
#include "Common.glsl"
layout (local_size_x = 128) in;

layout (push_constant, std430) uniform HeadArgs
{
    layout (offset = 0) FloatBuffer inBuffer;
    layout (offset = 8) FloatBuffer weightBase;
    layout (offset = 16) FloatBuffer outBuffer;
    layout (offset = 24) int channels;
    layout (offset = 28) int steps;
    layout (offset = 32) int weightOffset;
    layout (offset = 36) int biasOffset;
} args;

void main()
{
    const int t = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    if (t >= args.steps)
        return;
    float sum = args.weightBase.v[args.biasOffset];
    for (int c = 0; c < args.channels; ++c)
        sum += args.weightBase.v[args.weightOffset + c] * args.inBuffer.v[(column * args.channels + c) * args.steps + t];
    args.outBuffer.v[column * args.steps + t] = sum;
}
