#version 460
// Causal convolution of one input-channel chunk over one time tile and 32 output channels.
// Workgroup (chunk x tileCount + tile, block of 32 output channels, column).
#include "Common.glsl"
#include "ConvArgs.glsl"
layout (local_size_x = 256) in;

layout (constant_id = 0) const int TILE = 32;
layout (constant_id = 1) const int SHARED_FLOATS = 11264;

// One region: 32 rows of 64 weights (padded to 65 against bank conflicts), then the chunk's input
// window of TILE + k - 1 steps per channel. The host keeps both within SHARED_FLOATS.
const int WEIGHT_ROW = 65;
const int WINDOW_BASE = 32 * WEIGHT_ROW;
shared float workArea[SHARED_FLOATS];

void main()
{
    const int local = int (gl_LocalInvocationIndex);
    const int chunkIndex = int (gl_WorkGroupID.x) / args.tileCount;
    const int tile = int (gl_WorkGroupID.x) % args.tileCount;
    const int firstOut = 32 * int (gl_WorkGroupID.y);
    const int column = int (gl_WorkGroupID.z);
    const int k = args.kernelWidth;
    const int firstIn = chunkIndex * args.chunk;
    const int channelsHere = min (args.inChannels, firstIn + args.chunk) - firstIn;
    const int firstStep = TILE * tile;
    const int window = TILE + k - 1;

    for (int e = local; e < channelsHere * window; e += 256)
    {
        int c = e / window;
        int t = firstStep - (k - 1) + (e - c * window);
        workArea[WINDOW_BASE + e] = t < args.steps ? layerInput (column, firstIn + c, t) : 0.0;
    }

    const int outLocal = local & 31;
    const int stepLocal = local >> 5;
    const int steps = TILE / 8;
    float acc[4] = float[4] (0.0, 0.0, 0.0, 0.0);

    FloatBuffer weights = columnWeights (column);
    const int entries = channelsHere * k;
    for (int e0 = 0; e0 < entries; e0 += 64)
    {
        barrier();
        for (int q = local; q < 32 * 64; q += 256)
        {
            int row = q >> 6;
            int entry = q & 63;
            int o = firstOut + row;
            float w = 0.0;
            if (o < args.outChannels && e0 + entry < entries)
                w = weights.v[args.weightOffset + (o * args.inChannels + firstIn) * k + e0 + entry];
            workArea[row * WEIGHT_ROW + entry] = w;
        }
        barrier();

        int count = min (64, entries - e0);
        for (int entry = 0; entry < count; ++entry)
        {
            int e = e0 + entry;
            int c = e / k;
            int j = e - c * k;
            float w = workArea[outLocal * WEIGHT_ROW + entry];
            int base = WINDOW_BASE + c * window + j + stepLocal;
            for (int s = 0; s < steps; ++s)
                acc[s] += w * workArea[base + 8 * s];
        }
    }

    const int o = firstOut + outLocal;
    if (o >= args.outChannels)
        return;
    const float bias = (chunkIndex == 0 && args.biasOffset >= 0) ? weights.v[args.biasOffset + o] : 0.0;
    for (int s = 0; s < steps; ++s)
    {
        int t = firstStep + stepLocal + 8 * s;
        if (t >= args.steps)
            continue;
        float sum = bias + acc[s];
        if (args.chunkCount == 1)
            args.outBuffer.v[(column * args.outChannels + o) * args.steps + t] =
                activate (activationCode(), sum, o, args.outChannels / 2);
        else
            args.partial.v[((chunkIndex * args.columns + column) * args.outChannels + o) * args.steps + t] = sum;
    }
}
