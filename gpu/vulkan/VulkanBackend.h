#pragma once

#include <memory>
#include <string>

#include "gpu/backend/Backend.h"
#include "gpu/vulkan/VulkanDeviceRules.h"

namespace quillfen::gpu
{

/** The Vulkan back end with an explicit device policy. The engine uses the one-argument factory
    of VulkanBackendFactory.h, which keeps the product rule (AMD discrete GPUs only, after the
    adapter probe); only tests and the command-line tool pass `acceptCpuDevice`, which also skips
    the adapter probe. Null with the reason in `why` when the device cannot be brought up. */
std::unique_ptr<Backend> createVulkanBackend (std::string& why, const VulkanDevicePolicy& policy) noexcept;

class VulkanDevice;

/** Test view: the device of a back end made by `createVulkanBackend`; null for any other back end. */
VulkanDevice* vulkanDeviceOf (Backend& backend) noexcept;

} // namespace quillfen::gpu
