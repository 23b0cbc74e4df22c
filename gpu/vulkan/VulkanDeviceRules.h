#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::gpu
{

/** What the Vulkan back end accepts as its device. The product takes only AMD discrete GPUs;
    tests turn `acceptCpuDevice` on to run the whole back end on a CPU Vulkan device (lavapipe).
    The option is reachable only from code that builds the back end itself: the engine, the
    environment and the host never set it. */
struct VulkanDevicePolicy
{
    bool acceptCpuDevice = false;
    /** Where the adapter probe reads the PCI devices; empty: the system's. Tests point it at a
        tree of their own to choose which adapters the machine seems to have. */
    std::string pciDevicesRoot;
};

/** The facts of one physical device that the choice rules read (Vulkan's enum values for the
    type: 1 integrated, 2 discrete, 3 virtual, 4 CPU). */
struct VulkanDeviceFacts
{
    std::string name;
    uint32_t vendorId = 0;
    int32_t type = 0;
    uint32_t apiVersion = 0;
    bool bufferDeviceAddress = false;
    bool computeQueue = false;
    uint64_t maxSharedMemory = 0;
    uint32_t maxInvocations = 0;
    uint32_t maxGroupSizeX = 0;
};

constexpr int32_t kVulkanDeviceTypeDiscrete = 2;
constexpr int32_t kVulkanDeviceTypeCpu = 4;

/** Largest workgroup memory any pipeline is built for, also on devices that offer more. */
constexpr uint64_t kVulkanSharedBudgetCap = 45056;

/** "ok" for a usable device, else the first rule it fails: "software", "Vulkan < 1.2",
    "not AMD", "integrated", "no bufferDeviceAddress", "no compute queue",
    "shared memory < 32 KB", "work group < 256". The test policy lifts the first, third and
    fourth rules (CPU device, vendor, discrete part); the others still hold. */
const char* vulkanDeviceVerdict (const VulkanDeviceFacts& device, const VulkanDevicePolicy& policy);

/** Chooses among `devices` in enumeration order: the usable one with the highest score (2 for a
    discrete GPU, else 1), the first one on a tie; -1 when none is usable. `deviceList` receives
    one "<name> [<vendor>]: <verdict>" line per device, joined by "; ". */
int chooseVulkanDevice (const std::vector<VulkanDeviceFacts>& devices, const VulkanDevicePolicy& policy,
                        std::string& deviceList);

/** The budget the back end builds its tiled convolution for: min(device limit, 45,056) bytes. */
uint64_t vulkanSharedBudget (uint64_t maxComputeSharedMemorySize) noexcept;

/** "<call> failed (<result in signed decimal>)". */
std::string formatVkFailure (const char* call, int32_t result);

/** " (Vulkan <major>.<minor>.<patch>, driver 0x<hex>)": the suffix of the device text. */
std::string formatVulkanVersionSuffix (uint32_t apiVersion, uint32_t driverVersion);

/** Empty when the loader's instance version is at least 1.2, else "Vulkan loader <major>.<minor> < 1.2". */
std::string checkLoaderVersion (uint32_t instanceVersion);

/** Checks that a compute module is one the back end can run without descriptor sets: SPIR-V
    1.5 or later, capabilities Shader and PhysicalStorageBufferAddresses and no others outside
    the plain set, addressing model PhysicalStorageBuffer64, one GLCompute entry point "main",
    and no descriptor set or binding decorations. Empty when it is, else what is wrong. */
std::string checkComputeModule (const uint32_t* words, size_t wordCount);

} // namespace quillfen::gpu
