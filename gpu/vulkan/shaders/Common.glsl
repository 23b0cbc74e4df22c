// Shared by every compute shader of the Vulkan back end: buffers are reached only through
// 64-bit device addresses carried in the push constants, so there are no descriptor sets.
#extension GL_EXT_buffer_reference : require

layout (buffer_reference, std430, buffer_reference_align = 4) buffer FloatBuffer
{
    float v[];
};

// The batch's column pointer table: state-read, weights, state-write, `columns` entries each.
layout (buffer_reference, std430, buffer_reference_align = 8) readonly buffer PointerTable
{
    FloatBuffer p[];
};

// tanh as the host reference sees it to within single precision: a short series near 0, where
// the exponential form loses digits, and saturation far out.
float stableTanh (float v)
{
    float a = abs (v);
    if (a < 0.25)
    {
        float v2 = v * v;
        return v * (1.0 + v2 * (-0.33333333 + v2 * (0.13333333 + v2 * (-0.053968254 + v2 * (0.021869488 + v2 * (-0.0088632355))))));
    }
    if (a > 10.0)
        return sign (v);
    float e = exp (-2.0 * a);
    return sign (v) * (1.0 - e) / (1.0 + e);
}

// Activation code 0 tanh; 1 tanh below `halfChannels`, x * sigmoid(x) from there; else linear.
float activate (int code, float v, int channel, int halfChannels)
{
    if (code == 0)
        return stableTanh (v);
    if (code == 1)
        return channel < halfChannels ? stableTanh (v) : v / (1.0 + exp (-v));
    return v;
}
