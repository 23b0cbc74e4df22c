// The Vulkan back end's factory in a build without it. A build with it defines
// AURELINE_WITH_VULKAN and links the real factory instead.
#if ! defined(AURELINE_WITH_VULKAN)

#include "gpu/vulkan/VulkanBackendFactory.h"

namespace quillfen::gpu
{

std::unique_ptr<Backend> createVulkanBackend (std::string& why) noexcept
{
    guardedCall ([&] { why = "Vulkan back end not built"; });
    return nullptr;
}

} // namespace quillfen::gpu

#endif
