// The CUDA back end's factory in a build without it. A build with it defines
// AURELINE_WITH_CUDA and links the real factory instead.
#if ! defined(AURELINE_WITH_CUDA)

#include "gpu/cuda/CudaBackendFactory.h"

namespace quillfen::gpu
{

std::unique_ptr<Backend> createCudaBackend (std::string& why) noexcept
{
    guardedCall ([&] { why = "CUDA back end not built"; });
    return nullptr;
}

} // namespace quillfen::gpu

#endif
