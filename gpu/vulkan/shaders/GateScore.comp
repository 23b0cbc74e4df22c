#version 460
// Skip-gate score partials: workgroup (32 steps, 8 hidden units, column). The 8 units of a step
// are summed in workgroup memory and written to their own place, so no atomics are needed.
#include "Common.glsl"
#include "GateArgs.glsl"
layout (local_size_x = 256) in;

shared float unitScores[256];

void main()
{
    const int local = int (gl_LocalInvocationIndex);
    const int t = 32 * int (gl_WorkGroupID.x) + (local & 31);
    const int m = 8 * int (gl_WorkGroupID.y) + (local >> 5);
    const int column = int (gl_WorkGroupID.z);
    const int c = args.channels;

    float v = 0.0;
    if (m < args.halfChannels && t < args.steps)
    {
        float h = args.weightBase.v[args.b0 + m] + args.weightBase.v[args.b1 + m];
        for (int k = 0; k < c; ++k)
        {
            int at = (column * c + k) * args.steps + t;
            h += args.weightBase.v[args.w0 + m * c + k] * args.up.v[at]
               + args.weightBase.v[args.w1 + m * c + k] * args.skip.v[at];
        }
        if (h <= 0.0)
            h *= 0.1;
        v = args.weightBase.v[args.w2 + m] * h;
    }
    unitScores[local] = v;
    barrier();

    if ((local >> 5) == 0 && t < args.steps)
    {
        float sum = 0.0;
        for (int r = 0; r < 8; ++r)
            sum += unitScores[local + 32 * r];
        args.scores.v[(int (gl_WorkGroupID.y) * args.columns + column) * args.steps + t] = sum;
    }
}
