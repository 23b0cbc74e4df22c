// The CUDA back end of a build made without nvcc: no kernels, and a factory that says why.

#include "gpu/cuda/CudaKernelImage.h"

namespace quillfen::gpu
{

bool registerCudaKernels() noexcept
{
    return false;
}

} // namespace quillfen::gpu
