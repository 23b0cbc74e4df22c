#version 460
// Adds the chunk partials of a split convolution and applies the activation.
#include "Common.glsl"
#include "ConvArgs.glsl"
layout (local_size_x = 128) in;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    const int size = args.outChannels * args.steps;
    if (e >= size)
        return;
    float sum = 0.0;
    for (int c = 0; c < args.chunkCount; ++c)
        sum += args.partial.v[(c * args.columns + column) * size + e];
    const int o = e / args.steps;
    args.outBuffer.v[column * size + e] = activate (activationCode(), sum, o, args.outChannels / 2);
}
