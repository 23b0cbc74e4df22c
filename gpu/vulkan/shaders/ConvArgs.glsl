// Push block of the convolution, split-sum, depthwise and history shaders (128 bytes).
layout (push_constant, std430) uniform ConvArgs
{
    layout (offset = 0) FloatBuffer inA;
    layout (offset = 8) FloatBuffer inB;
    layout (offset = 16) FloatBuffer upWeights;
    layout (offset = 24) PointerTable pointerTable;
    layout (offset = 32) FloatBuffer partial;
    layout (offset = 40) FloatBuffer outBuffer;
    layout (offset = 48) int aChannels;
    layout (offset = 52) int aLength;
    layout (offset = 56) int aStride;
    layout (offset = 60) int bChannels;
    layout (offset = 64) int bLength;
    layout (offset = 68) int bStride;
    layout (offset = 72) int modes;
    layout (offset = 76) int inChannels;
    layout (offset = 80) int outChannels;
    layout (offset = 84) int kernelWidth;
    layout (offset = 88) int steps;
    layout (offset = 92) int stateOffset;
    layout (offset = 96) int weightOffset;
    layout (offset = 100) int biasOffset;
    layout (offset = 104) int channelOffset;
    layout (offset = 108) int chunk;
    layout (offset = 112) int chunkCount;
    layout (offset = 116) int tileCount;
    layout (offset = 120) int columns;
} args;

int activationCode() { return (args.modes >> 12) & 15; }

float readOperand (FloatBuffer source, int mode, int shift, int stride, int operandLength, int column, int channel, int t)
{
    int base = column * stride + channel * operandLength;
    if (mode == 0)
        return source.v[base + t];
    float x = source.v[base + (t >> shift)];
    if (mode == 2)
        x *= args.upWeights.v[(channel << shift) + (t & ((1 << shift) - 1))];
    return x;
}

// Input channel i at step t of the node's input in `column`: the layer's history before the
// block for t < 0, else operand A from `channelOffset` on, then operand B.
float layerInput (int column, int i, int t)
{
    int k = args.kernelWidth;
    if (t < 0)
        return args.pointerTable.p[column].v[args.stateOffset + i * (k - 1) + (t + k - 1)];
    int fromA = args.aChannels - args.channelOffset;
    if (i < fromA)
        return readOperand (args.inA, args.modes & 3, (args.modes >> 2) & 15, args.aStride, args.aLength, column,
                            i + args.channelOffset, t);
    return readOperand (args.inB, (args.modes >> 6) & 3, (args.modes >> 8) & 15, args.bStride, args.bLength, column,
                        i - fromA, t);
}

FloatBuffer columnWeights (int column) { return args.pointerTable.p[args.columns + column]; }
