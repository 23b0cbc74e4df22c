#pragma once

#ifndef VK_NO_PROTOTYPES
 #define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "gpu/vulkan/VulkanDeviceRules.h"

namespace quillfen::gpu
{

/** One buffer with its own memory. Device buffers have a device address; host-visible ones stay
    mapped for their whole life. An all-zero record stands for no buffer. */
struct VulkanBuffer
{
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceAddress address = 0;
    uint64_t size = 0;
    float* mapped = nullptr;
};

/** The compute pipelines, in the order they are built. */
enum class VulkanPipeline
{
    probe,
    convTile32,
    convTile16,
    convTile8,
    splitSum,
    decimate,
    depthwise,
    gateScore,
    gateApply,
    outputHead,
    historyUpdate,
    historyStore,
    count
};

/** The Vulkan instance, logical device, compute queue and pipelines of the back end, with the
    device-level operations the back end builds on: buffers, command recording into the one
    command buffer, and submission with the one fence. Not thread-safe: the owner serialises
    every call after `init`.

    Nothing is released by the destructor: a plug-in module may be unloaded while the driver
    still runs threads of its own, so the owner calls `release` only where that is safe. */
class VulkanDevice
{
public:
    VulkanDevice() = default;
    VulkanDevice (const VulkanDevice&) = delete;
    VulkanDevice& operator= (const VulkanDevice&) = delete;

    /** Loader, instance, device choice, logical device, command objects, pipelines and the
        probe dispatch. False with one reason text on the first failure; what was made stays
        for `release`. */
    bool init (const VulkanDevicePolicy& policy, std::string& reason);

    /** Destroys every object made by `init` (the caller has destroyed its buffers first). */
    void release();

    bool createBuffer (VulkanBuffer& out, uint64_t bytes, bool hostVisible);
    void destroyBuffer (VulkanBuffer& buffer);

    bool beginCommands();
    void recordBarrier (VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                        VkAccessFlags dstAccess);
    /** Binds, pushes 128 bytes from `push` and dispatches; no barrier. */
    void recordDispatch (VulkanPipeline pipeline, const void* push, uint32_t x, uint32_t y, uint32_t z);
    /** Nothing when a group count is 0; else the first `bytes` (at most 128) of `data` pushed
        zero-padded, the dispatch, and a compute-to-compute barrier so dispatches stay ordered. */
    void dispatch (VulkanPipeline pipeline, const void* data, size_t bytes, uint32_t x, uint32_t y, uint32_t z);
    void recordCopy (const VulkanBuffer& source, const VulkanBuffer& destination, const VkBufferCopy* regions,
                     uint32_t regionCount);
    void recordFill (const VulkanBuffer& destination, uint64_t offset, uint64_t bytes, uint32_t value);
    /** Ends, submits and waits (10 s). A failed or timed-out wait leaves the device idle and the
        fence reset, so the next operation can begin again. */
    bool submitAndWait();

    /** Test view: the next `count` submissions end their recording and report `result` without
        reaching the queue, as a refused vkQueueSubmit does. */
    void failNextSubmissions (int count, VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY) noexcept
    {
        injectedFailures = count;
        injectedResult = result;
    }

    /** The result of the last failed step of `submitAndWait` (VK_ERROR_DEVICE_LOST: give up). */
    VkResult lastResult() const noexcept { return lastFailure; }

    bool isReady() const noexcept { return pipelinesReady; }
    uint64_t sharedBudget() const noexcept { return sharedBudgetBytes; }
    /** Device name and " (Vulkan x.y.z, driver 0x...)". */
    const std::string& deviceText() const noexcept { return text; }

private:
    bool loadInstanceFunctions (std::string& reason);
    bool loadDeviceFunctions (std::string& reason);
    bool chooseDevice (const VulkanDevicePolicy& policy, std::string& reason);
    bool createPipeline (VkPipeline& out, const uint32_t* spirv, size_t bytes, uint32_t constantCount, const void* constants);
    bool createPipelines();
    bool runProbe();
    int32_t findMemoryType (uint32_t allowedTypes, bool hostVisible) const;

    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;
#define AURELINE_VK_INSTANCE_FUNCTION(name) PFN_##name name = nullptr;
#define AURELINE_VK_DEVICE_FUNCTION(name) PFN_##name name = nullptr;
#include "gpu/vulkan/VulkanEntryPoints.inc"
#undef AURELINE_VK_INSTANCE_FUNCTION
#undef AURELINE_VK_DEVICE_FUNCTION

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkPhysicalDeviceMemoryProperties memoryProperties {};
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipelines[(int) VulkanPipeline::count] {};
    uint64_t sharedBudgetBytes = 0;
    std::string text;
    bool pipelinesReady = false;
    VkResult lastFailure = VK_SUCCESS;
    int injectedFailures = 0;
    VkResult injectedResult = VK_ERROR_OUT_OF_DEVICE_MEMORY;
};

} // namespace quillfen::gpu
