// A build made without nvcc carries no CUDA kernels (its factory answers "CUDA back end not built").

#include "gpu/cuda/CudaKernelImage.h"

namespace quillfen::gpu
{

bool registerCudaKernels() noexcept
{
    return false;
}

} // namespace quillfen::gpu
