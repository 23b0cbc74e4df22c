// Push block of the two skip-gate shaders (84 bytes used of 128).
layout (push_constant, std430) uniform GateArgs
{
    layout (offset = 0) FloatBuffer up;
    layout (offset = 8) FloatBuffer skip;
    layout (offset = 16) FloatBuffer weightBase;
    layout (offset = 24) FloatBuffer outBuffer;
    layout (offset = 32) FloatBuffer scores;
    layout (offset = 40) int channels;
    layout (offset = 44) int halfChannels;
    layout (offset = 48) int steps;
    layout (offset = 52) int w0;
    layout (offset = 56) int b0;
    layout (offset = 60) int w1;
    layout (offset = 64) int b1;
    layout (offset = 68) int w2;
    layout (offset = 72) int b2;
    layout (offset = 76) int columns;
    layout (offset = 80) int scoreChunks;
} args;
