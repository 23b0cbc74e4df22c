#version 460
// Moves the new history from the scratch region into the column's next state entry. Kept apart
// from the update so that no invocation overwrites history another one still reads.
#include "Common.glsl"
#include "ConvArgs.glsl"
layout (local_size_x = 128) in;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    const int floats = args.inChannels * (args.kernelWidth - 1);
    if (e >= floats)
        return;
    args.pointerTable.p[2 * args.columns + column].v[args.stateOffset + e] = args.partial.v[column * floats + e];
}
