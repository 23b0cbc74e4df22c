#version 460
// The layer's input history after this block, into the shared scratch region. A block shorter
// than the history takes the older frames from the old history.
#include "Common.glsl"
#include "ConvArgs.glsl"
layout (local_size_x = 128) in;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    const int frames = args.kernelWidth - 1;
    if (e >= args.inChannels * frames)
        return;
    const int i = e / frames;
    const int j = e - i * frames;
    args.partial.v[(column * args.inChannels + i) * frames + j] = layerInput (column, i, args.steps - frames + j);
}
