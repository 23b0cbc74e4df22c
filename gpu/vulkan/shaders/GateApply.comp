#version 460
// Gated skip: the skip tensor scaled by the sigmoid of the summed score partials.
#include "Common.glsl"
#include "GateArgs.glsl"
layout (local_size_x = 128) in;

void main()
{
    const int e = int (gl_GlobalInvocationID.x);
    const int column = int (gl_WorkGroupID.y);
    if (e >= args.channels * args.steps)
        return;
    const int t = e % args.steps;
    float score = args.weightBase.v[args.b2];
    for (int y = 0; y < args.scoreChunks; ++y)
        score += args.scores.v[(y * args.columns + column) * args.steps + t];
    const int at = column * args.channels * args.steps + e;
    args.outBuffer.v[at] = args.skip.v[at] / (1.0 + exp (-score));
}
