#pragma once

#include <memory>
#include <string>

#include "gpu/backend/Backend.h"

namespace quillfen::gpu
{

/** The Vulkan back end, ready to run, or null with the reason in `why`. Never throws. A build
    without the Vulkan back end answers null with "Vulkan back end not built". */
std::unique_ptr<Backend> createVulkanBackend (std::string& why) noexcept;

} // namespace quillfen::gpu
