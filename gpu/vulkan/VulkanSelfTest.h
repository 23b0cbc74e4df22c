#pragma once

#include "gpu/vulkan/VulkanDevice.h"

namespace quillfen::gpu
{

/** The numerical self-test of a freshly made device: the convolution (whole and split into two
    chunks), split-sum, history and skip-gate pipelines on fixed pseudo-random data, compared with
    a double-precision host computation. True when every step ran and the largest error is below
    1e-4; `maxError` receives that error either way. Runs before the device is shared. */
bool runVulkanSelfTest (VulkanDevice& device, double& maxError);

} // namespace quillfen::gpu
