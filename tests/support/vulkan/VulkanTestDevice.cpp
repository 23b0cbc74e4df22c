#include "tests/support/vulkan/VulkanTestDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace aureline::test
{
using namespace quillfen::gpu;

VulkanDevice* sharedTestDevice()
{
    // Released at exit only by the process: like the plug-in, the tests never take the driver
    // down while its threads may still run.
    static std::unique_ptr<VulkanDevice> device;
    static std::string reason;
    static bool tried = false;
    if (! tried)
    {
        tried = true;
        auto made = std::make_unique<VulkanDevice>();
        VulkanDevicePolicy policy;
        policy.acceptCpuDevice = true;
        if (made->init (policy, reason))
            device = std::move (made);
        else
            made->release();
    }
    EXPECT_NE (device, nullptr) << "no Vulkan test device: " << reason;
    return device.get();
}

DeviceArena::DeviceArena (VulkanDevice& d, size_t floats) : host (floats, 0.0f), device (d)
{
    const bool made = device.createBuffer (deviceBuffer, floats * 4, false) && device.createBuffer (staging, floats * 4, true);
    EXPECT_TRUE (made);
}

DeviceArena::~DeviceArena()
{
    device.destroyBuffer (deviceBuffer);
    device.destroyBuffer (staging);
}

void DeviceArena::putAddress (size_t floatIndex, uint64_t value)
{
    std::memcpy (host.data() + floatIndex, &value, 8);
}

bool DeviceArena::begin()
{
    if (staging.mapped == nullptr || ! device.beginCommands())
        return false;
    std::memcpy (staging.mapped, host.data(), host.size() * 4);
    const VkBufferCopy whole { 0, 0, host.size() * 4 };
    device.recordCopy (staging, deviceBuffer, &whole, 1);
    device.recordBarrier (VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    return true;
}

bool DeviceArena::finish()
{
    device.recordBarrier (VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy whole { 0, 0, host.size() * 4 };
    device.recordCopy (deviceBuffer, staging, &whole, 1);
    if (! device.submitAndWait())
        return false;
    std::memcpy (host.data(), staging.mapped, host.size() * 4);
    return true;
}

std::vector<float> randomFloats (size_t count, uint32_t seed, float scale)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-scale, scale);
    std::vector<float> values (count);
    for (float& v : values)
        v = distribution (generator);
    return values;
}

} // namespace aureline::test
