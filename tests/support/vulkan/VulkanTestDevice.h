#pragma once

#include <cstdint>
#include <vector>

#include "gpu/vulkan/VulkanDevice.h"

namespace aureline::test
{

/** The CPU Vulkan device the tests run on (the test device policy), made once per test
    process and shared; null with a test failure when it cannot be made. */
quillfen::gpu::VulkanDevice* sharedTestDevice();

/** One device buffer with a host-visible twin, addressed by float index: fill `host`, `upload`,
    record work that reads and writes `address (i)`, then `download` brings everything back. */
class DeviceArena
{
public:
    DeviceArena (quillfen::gpu::VulkanDevice& device, size_t floats);
    ~DeviceArena();

    std::vector<float> host;

    uint64_t address (size_t floatIndex) const { return deviceBuffer.address + 4 * (uint64_t) floatIndex; }
    /** Writes a 64-bit address into two host floats (8-byte aligned index). */
    void putAddress (size_t floatIndex, uint64_t value);

    /** begin, upload, the caller's recording, download, submit; false on any failure. */
    template <typename Record>
    bool run (Record&& record)
    {
        if (! begin())
            return false;
        record();
        return finish();
    }

private:
    bool begin();
    bool finish();

    quillfen::gpu::VulkanDevice& device;
    quillfen::gpu::VulkanBuffer deviceBuffer;
    quillfen::gpu::VulkanBuffer staging;
};

/** Reproducible values in [-scale, scale]. */
std::vector<float> randomFloats (size_t count, uint32_t seed, float scale = 1.0f);

} // namespace aureline::test
