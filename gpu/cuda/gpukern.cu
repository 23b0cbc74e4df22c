// gpukern: the CUDA kernels of the audio network and the CUDA back end that launches them.
//
// The kernels are thin: each one places its thread and calls the body in CudaKernelBodies.h,
// which the host tests run over the same grids. None of them has run on the build machines
// (no GPU there); the host tests prove their bodies and geometry, nothing proves the device.

#include <cuda_runtime.h>

#include "gpu/cuda/CudaKernelBodies.h"
#include "gpu/cuda/CudaKernelImage.h"

namespace quillfen::gpu
{
namespace
{
    __device__ inline cudabody::Thread thisThread()
    {
        return cudabody::Thread { { blockIdx.x, blockIdx.y, blockIdx.z }, threadIdx.x, blockDim.x };
    }

    __device__ inline int64_t elementIndex()
    {
        return (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    }
}

template <int Tile>
__global__ void kk1 (GA0 args)
{
    extern __shared__ float window[];
    const cudabody::Thread thread = thisThread();
    cudabody::convLoadWindow (args, thread, Tile, window);
    __syncthreads();
    cudabody::convCompute (args, thread, Tile, window, (int32_t) gridDim.z);
}

__global__ void kk2 (GA0 args)
{
    cudabody::reducePartials (args, elementIndex(), blockIdx.y, (int32_t) gridDim.y);
}

__global__ void kk3 (const float* input, int32_t channels, int32_t length, int32_t factor, const float* weights, float* output)
{
    cudabody::decimate (input, channels, length, factor, weights, output, elementIndex(), blockIdx.y);
}

__global__ void kk4 (GA0 args)
{
    cudabody::depthwise (args, elementIndex(), blockIdx.y);
}

__global__ void kk5 (GA1 args)
{
    cudabody::skipScore (args, thisThread());
}

__global__ void kk6 (GA1 args)
{
    cudabody::skipApply (args, elementIndex(), blockIdx.y);
}

__global__ void kk7 (const float* input, int32_t channels, int32_t length, const float* headWeight, const float* headBias, float* output)
{
    cudabody::outputHead (input, channels, length, headWeight, headBias, output, elementIndex(), blockIdx.y);
}

__global__ void kk9 (int* flag)
{
    if (flag != nullptr)
        *flag = 1;
}

__global__ void kk10 (GA0 args)
{
    cudabody::historyUpdate (args, elementIndex(), blockIdx.y);
}

__global__ void kk11 (GA0 args, float* const* nextState)
{
    cudabody::historyCopy (args, nextState, elementIndex(), blockIdx.y);
}

bool registerCudaKernels() noexcept
{
    return true;
}

} // namespace quillfen::gpu
