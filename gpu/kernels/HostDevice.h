#pragma once

// Functions marked QF_HOST_DEVICE compile for the host and, under nvcc, for the device too, so
// that the CUDA kernels, the host tests and the reference use one definition of the element
// arithmetic. The Vulkan shaders mirror these functions in GLSL.
#if defined(__CUDACC__)
    #define QF_HOST_DEVICE __host__ __device__
#else
    #define QF_HOST_DEVICE
#endif
