#version 460
#include "Common.glsl"
layout (local_size_x = 1) in;

layout (push_constant, std430) uniform ProbeArgs
{
    FloatBuffer target;
} args;

void main()
{
    args.target.v[0] = 1.0;
}
