#include "gpu/vulkan/VulkanDevice.h"

#include <cstring>
#include <vector>

#include "VulkanShaderModules.h"
#include "gpu/vulkan/VulkanPushBlocks.h"
#include "platform/VulkanLoader.h"

namespace quillfen::gpu
{
namespace
{
    constexpr uint64_t kFenceTimeoutNs = 10'000'000'000ull;
    constexpr uint32_t kRequiredVersion = 0x402000u; // 1.2

    bool fail (std::string& reason, std::string text)
    {
        reason = std::move (text);
        return false;
    }
}

bool VulkanDevice::init (const VulkanDevicePolicy& policy, std::string& reason)
{
    std::string loaderError;
    vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr> (aureline::platform::loadVulkanLoader (loaderError));
    if (vkGetInstanceProcAddr == nullptr)
        return fail (reason, loaderError);

    vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance> (vkGetInstanceProcAddr (VK_NULL_HANDLE, "vkCreateInstance"));
    vkEnumerateInstanceVersion =
        reinterpret_cast<PFN_vkEnumerateInstanceVersion> (vkGetInstanceProcAddr (VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    if (vkCreateInstance == nullptr)
        return fail (reason, "Vulkan loader without vkCreateInstance");

    uint32_t instanceVersion = VK_API_VERSION_1_0;
    if (vkEnumerateInstanceVersion != nullptr && vkEnumerateInstanceVersion (&instanceVersion) != VK_SUCCESS)
        instanceVersion = VK_API_VERSION_1_0;
    if (const std::string tooOld = checkLoaderVersion (instanceVersion); ! tooOld.empty())
        return fail (reason, tooOld);

    VkApplicationInfo application {};

    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "qgpu";
    application.apiVersion = kRequiredVersion;
    VkInstanceCreateInfo instanceInfo {};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &application;
    if (const VkResult r = vkCreateInstance (&instanceInfo, nullptr, &instance); r != VK_SUCCESS)
    {
        instance = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkCreateInstance", r));
    }

    if (! loadInstanceFunctions (reason) || ! chooseDevice (policy, reason))
        return false;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo {};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = queueFamily;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan12Features features12 {};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features12.bufferDeviceAddress = VK_TRUE;
    VkPhysicalDeviceFeatures2 features {};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features12;
    VkDeviceCreateInfo deviceInfo {};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.pNext = &features;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    if (const VkResult r = vkCreateDevice (physicalDevice, &deviceInfo, nullptr, &device); r != VK_SUCCESS)
    {
        device = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkCreateDevice", r) + " on " + text);
    }
    if (! loadDeviceFunctions (reason))
        return false;

    vkGetDeviceQueue (device, queueFamily, 0, &queue);
    VkCommandPoolCreateInfo poolInfo {};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = queueFamily;
    if (const VkResult r = vkCreateCommandPool (device, &poolInfo, nullptr, &commandPool); r != VK_SUCCESS)
    {
        commandPool = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkCreateCommandPool", r));
    }
    VkCommandBufferAllocateInfo allocateInfo {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = commandPool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    if (const VkResult r = vkAllocateCommandBuffers (device, &allocateInfo, &commandBuffer); r != VK_SUCCESS)
    {
        commandBuffer = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkAllocateCommandBuffers", r));
    }
    VkFenceCreateInfo fenceInfo {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (const VkResult r = vkCreateFence (device, &fenceInfo, nullptr, &fence); r != VK_SUCCESS)
    {
        fence = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkCreateFence", r));
    }
    VkPushConstantRange range { VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes };
    VkPipelineLayoutCreateInfo layoutInfo {};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    if (const VkResult r = vkCreatePipelineLayout (device, &layoutInfo, nullptr, &pipelineLayout); r != VK_SUCCESS)
    {
        pipelineLayout = VK_NULL_HANDLE;
        return fail (reason, formatVkFailure ("vkCreatePipelineLayout", r));
    }

    if (! createPipelines())
        return fail (reason, "shader compile failed on " + text);
    if (! runProbe())
        return fail (reason, "probe failed on " + text);
    pipelinesReady = true;
    return true;
}

bool VulkanDevice::loadInstanceFunctions (std::string& reason)
{
#define AURELINE_VK_INSTANCE_FUNCTION(name)                                                     \
    name = reinterpret_cast<PFN_##name> (vkGetInstanceProcAddr (instance, #name));              \
    if (name == nullptr)                                                                         \
        return fail (reason, "Vulkan: missing " #name);
#define AURELINE_VK_DEVICE_FUNCTION(name)
#include "gpu/vulkan/VulkanEntryPoints.inc"
#undef AURELINE_VK_INSTANCE_FUNCTION
#undef AURELINE_VK_DEVICE_FUNCTION
    return true;
}

bool VulkanDevice::loadDeviceFunctions (std::string& reason)
{
#define AURELINE_VK_INSTANCE_FUNCTION(name)
#define AURELINE_VK_DEVICE_FUNCTION(name)                                                       \
    name = reinterpret_cast<PFN_##name> (vkGetDeviceProcAddr (device, #name));                  \
    if (name == nullptr)                                                                         \
        return fail (reason, "Vulkan: missing " #name);
#include "gpu/vulkan/VulkanEntryPoints.inc"
#undef AURELINE_VK_INSTANCE_FUNCTION
#undef AURELINE_VK_DEVICE_FUNCTION
    return true;
}

bool VulkanDevice::chooseDevice (const VulkanDevicePolicy& policy, std::string& reason)
{
    uint32_t count = 0;
    if (vkEnumeratePhysicalDevices (instance, &count, nullptr) != VK_SUCCESS || count == 0)
        return fail (reason, "no Vulkan device");
    std::vector<VkPhysicalDevice> handles (count);
    if (vkEnumeratePhysicalDevices (instance, &count, handles.data()) < 0 || count == 0)
        return fail (reason, "no Vulkan device");
    handles.resize (count);

    std::vector<VulkanDeviceFacts> facts;
    std::vector<int32_t> computeFamilies;
    for (VkPhysicalDevice handle : handles)
    {
        VkPhysicalDeviceProperties properties {};
        vkGetPhysicalDeviceProperties (handle, &properties);
        VulkanDeviceFacts f;
        f.name = properties.deviceName;
        f.vendorId = properties.vendorID;
        f.type = (int32_t) properties.deviceType;
        f.apiVersion = properties.apiVersion;
        f.maxSharedMemory = properties.limits.maxComputeSharedMemorySize;
        f.maxInvocations = properties.limits.maxComputeWorkGroupInvocations;
        f.maxGroupSizeX = properties.limits.maxComputeWorkGroupSize[0];
        // The 1.2 feature record may only be asked of a device that has 1.2.
        if (properties.apiVersion >= kRequiredVersion)
        {
            VkPhysicalDeviceVulkan12Features features12 {};
            features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
            VkPhysicalDeviceFeatures2 features {};
            features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
            features.pNext = &features12;
            vkGetPhysicalDeviceFeatures2 (handle, &features);
            f.bufferDeviceAddress = features12.bufferDeviceAddress == VK_TRUE;
        }
        uint32_t familyCount = 0;
        vkGetPhysicalDeviceQueueFamilyProperties (handle, &familyCount, nullptr);
        std::vector<VkQueueFamilyProperties> families (familyCount);
        vkGetPhysicalDeviceQueueFamilyProperties (handle, &familyCount, families.data());
        int32_t family = -1;
        for (uint32_t i = 0; i < familyCount && family < 0; ++i)
            if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0)
                family = (int32_t) i;
        f.computeQueue = family >= 0;
        facts.push_back (f);
        computeFamilies.push_back (family);
    }

    std::string deviceList;
    const int chosen = chooseVulkanDevice (facts, policy, deviceList);
    if (chosen < 0)
        return fail (reason, "no usable Vulkan GPU (" + deviceList + ")");

    physicalDevice = handles[(size_t) chosen];
    queueFamily = (uint32_t) computeFamilies[(size_t) chosen];
    sharedBudgetBytes = vulkanSharedBudget (facts[(size_t) chosen].maxSharedMemory);
    vkGetPhysicalDeviceMemoryProperties (physicalDevice, &memoryProperties);
    VkPhysicalDeviceProperties properties {};
    vkGetPhysicalDeviceProperties (physicalDevice, &properties);
    text = facts[(size_t) chosen].name + formatVulkanVersionSuffix (properties.apiVersion, properties.driverVersion);
    return true;
}

bool VulkanDevice::createPipeline (VkPipeline& out, const uint32_t* spirv, size_t bytes, uint32_t constantCount,
                                   const void* constants)
{
    out = VK_NULL_HANDLE;
    if (! checkComputeModule (spirv, bytes / 4).empty())
        return false;
    VkShaderModuleCreateInfo moduleInfo {};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = bytes;
    moduleInfo.pCode = spirv;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule (device, &moduleInfo, nullptr, &module) != VK_SUCCESS)
        return false;

    std::vector<VkSpecializationMapEntry> entries;
    for (uint32_t i = 0; i < constantCount; ++i)
        entries.push_back ({ i, 4 * i, 4 });
    VkSpecializationInfo specialization {};
    specialization.mapEntryCount = constantCount;
    specialization.pMapEntries = entries.data();
    specialization.dataSize = 4 * (size_t) constantCount;
    specialization.pData = constants;

    VkComputePipelineCreateInfo pipelineInfo {};

    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.stage.pSpecializationInfo = constantCount > 0 ? &specialization : nullptr;
    pipelineInfo.layout = pipelineLayout;
    pipelineInfo.basePipelineIndex = -1;
    const VkResult r = vkCreateComputePipelines (device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &out);
    vkDestroyShaderModule (device, module, nullptr);
    if (r != VK_SUCCESS)
        out = VK_NULL_HANDLE;
    return r == VK_SUCCESS;
}

bool VulkanDevice::createPipelines()
{
    struct Plain
    {
        VulkanPipeline pipeline;
        const uint32_t* words;
        size_t bytes;
    };
    auto build = [this] (VulkanPipeline p, const uint32_t* words, size_t bytes, uint32_t count, const void* constants)
    { return createPipeline (pipelines[(int) p], words, bytes, count, constants); };

    if (! build (VulkanPipeline::probe, kSpirvProbe, sizeof (kSpirvProbe), 0, nullptr))
        return false;
    const int32_t sharedFloats = (int32_t) (sharedBudgetBytes / 4);
    const VulkanPipeline tiled[] = { VulkanPipeline::convTile32, VulkanPipeline::convTile16, VulkanPipeline::convTile8 };
    const int32_t tiles[] = { 32, 16, 8 };
    for (int i = 0; i < 3; ++i)
    {
        const int32_t constants[2] = { tiles[i], sharedFloats };
        if (! build (tiled[i], kSpirvConvTile, sizeof (kSpirvConvTile), 2, constants))
            return false;
    }
    const Plain plain[] = {
        { VulkanPipeline::splitSum, kSpirvSplitSum, sizeof (kSpirvSplitSum) },
        { VulkanPipeline::decimate, kSpirvDecimate, sizeof (kSpirvDecimate) },
        { VulkanPipeline::depthwise, kSpirvDepthwise, sizeof (kSpirvDepthwise) },
        { VulkanPipeline::gateScore, kSpirvGateScore, sizeof (kSpirvGateScore) },
        { VulkanPipeline::gateApply, kSpirvGateApply, sizeof (kSpirvGateApply) },
        { VulkanPipeline::outputHead, kSpirvOutputHead, sizeof (kSpirvOutputHead) },
        { VulkanPipeline::historyUpdate, kSpirvHistoryUpdate, sizeof (kSpirvHistoryUpdate) },
        { VulkanPipeline::historyStore, kSpirvHistoryStore, sizeof (kSpirvHistoryStore) },
    };
    for (const Plain& p : plain)
        if (! build (p.pipeline, p.words, p.bytes, 0, nullptr))
            return false;
    return true;
}

bool VulkanDevice::runProbe()
{
    VulkanBuffer target;
    VulkanBuffer readBack;
    bool ok = createBuffer (target, 16, false) && createBuffer (readBack, 16, true);
    if (ok)
    {
        std::memset (readBack.mapped, 0, 16);
        ok = beginCommands();
    }
    if (ok)
    {
        recordFill (target, 0, 16, 0);
        recordBarrier (VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        ProbeArgs args { target.address };
        uint8_t push[kPushBytes] {};
        std::memcpy (push, &args, sizeof (args));
        recordDispatch (VulkanPipeline::probe, push, 1, 1, 1);
        recordBarrier (VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferCopy region { 0, 0, 16 };
        recordCopy (target, readBack, &region, 1);
        ok = submitAndWait() && readBack.mapped[0] == 1.0f;
    }
    destroyBuffer (target);
    destroyBuffer (readBack);
    return ok;
}

int32_t VulkanDevice::findMemoryType (uint32_t allowedTypes, bool hostVisible) const
{
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    struct Condition
    {
        VkMemoryPropertyFlags required;
        VkMemoryPropertyFlags excluded;
    };
    const Condition forDevice[] = { { local, visible }, { local, 0 }, { 0, 0 } };
    const Condition host[] = { { visible | coherent | cached, local },
                               { visible | coherent | cached, 0 },
                               { visible | coherent, local },
                               { visible | coherent, 0 } };
    const Condition* conditions = hostVisible ? host : forDevice;
    const size_t conditionCount = hostVisible ? 4 : 3;
    for (size_t c = 0; c < conditionCount; ++c)
        for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i)
        {
            const VkMemoryPropertyFlags flags = memoryProperties.memoryTypes[i].propertyFlags;
            if ((allowedTypes & (1u << i)) != 0 && (flags & conditions[c].required) == conditions[c].required
                && (flags & conditions[c].excluded) == 0)
                return (int32_t) i;
        }
    return -1;
}

bool VulkanDevice::createBuffer (VulkanBuffer& out, uint64_t bytes, bool hostVisible)
{
    out = {};
    const uint64_t size = bytes <= 16 ? 16 : (bytes + 15) / 16 * 16;
    VkBufferCreateInfo bufferInfo {};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (! hostVisible)
        bufferInfo.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

    VulkanBuffer made;
    auto failed = [&]
    {
        destroyBuffer (made);
        return false;
    };
    if (vkCreateBuffer (device, &bufferInfo, nullptr, &made.buffer) != VK_SUCCESS)
    {
        made.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements {};
    vkGetBufferMemoryRequirements (device, made.buffer, &requirements);
    const int32_t type = findMemoryType (requirements.memoryTypeBits, hostVisible);
    if (type < 0)
        return failed();

    VkMemoryAllocateFlagsInfo flags {};

    flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocateInfo {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = hostVisible ? nullptr : &flags;
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = (uint32_t) type;
    if (vkAllocateMemory (device, &allocateInfo, nullptr, &made.memory) != VK_SUCCESS)
    {
        made.memory = VK_NULL_HANDLE;
        return failed();
    }
    if (vkBindBufferMemory (device, made.buffer, made.memory, 0) != VK_SUCCESS)
        return failed();

    if (hostVisible)
    {
        void* mapping = nullptr;
        if (vkMapMemory (device, made.memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS || mapping == nullptr)
            return failed();
        made.mapped = static_cast<float*> (mapping);
    }
    else
    {
        VkBufferDeviceAddressInfo addressInfo {};
        addressInfo.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        addressInfo.buffer = made.buffer;
        made.address = vkGetBufferDeviceAddress (device, &addressInfo);
        if (made.address == 0)
            return failed();
    }
    made.size = size;
    out = made;
    return true;
}

void VulkanDevice::destroyBuffer (VulkanBuffer& buffer)
{
    if (device != VK_NULL_HANDLE)
    {
        if (buffer.buffer != VK_NULL_HANDLE)
            vkDestroyBuffer (device, buffer.buffer, nullptr);
        if (buffer.memory != VK_NULL_HANDLE)
            vkFreeMemory (device, buffer.memory, nullptr);
    }
    buffer = {};
}

bool VulkanDevice::beginCommands()
{
    VkCommandBufferBeginInfo beginInfo {};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer (commandBuffer, &beginInfo) == VK_SUCCESS;
}

void VulkanDevice::recordBarrier (VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                                  VkAccessFlags dstAccess)
{
    VkMemoryBarrier barrier {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    vkCmdPipelineBarrier (commandBuffer, srcStage, dstStage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

void VulkanDevice::recordDispatch (VulkanPipeline pipeline, const void* push, uint32_t x, uint32_t y, uint32_t z)
{
    vkCmdBindPipeline (commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[(int) pipeline]);
    vkCmdPushConstants (commandBuffer, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes, push);
    vkCmdDispatch (commandBuffer, x, y, z);
}

void VulkanDevice::dispatch (VulkanPipeline pipeline, const void* data, size_t bytes, uint32_t x, uint32_t y, uint32_t z)
{
    if (x == 0 || y == 0 || z == 0)
        return;
    uint8_t block[kPushBytes] {};
    std::memcpy (block, data, bytes < kPushBytes ? bytes : kPushBytes);
    recordDispatch (pipeline, block, x, y, z);
    recordBarrier (VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

void VulkanDevice::recordCopy (const VulkanBuffer& source, const VulkanBuffer& destination, const VkBufferCopy* regions,
                               uint32_t regionCount)
{
    vkCmdCopyBuffer (commandBuffer, source.buffer, destination.buffer, regionCount, regions);
}

void VulkanDevice::recordFill (const VulkanBuffer& destination, uint64_t offset, uint64_t bytes, uint32_t value)
{
    vkCmdFillBuffer (commandBuffer, destination.buffer, offset, bytes, value);
}

bool VulkanDevice::submitAndWait()
{
    if (const VkResult r = vkEndCommandBuffer (commandBuffer); r != VK_SUCCESS)
    {
        lastFailure = r;
        return false;
    }
    if (injectedFailures > 0)
    {
        --injectedFailures;
        lastFailure = injectedResult;
        return false;
    }
    VkSubmitInfo submit {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    if (const VkResult r = vkQueueSubmit (queue, 1, &submit, fence); r != VK_SUCCESS)
    {
        lastFailure = r;
        return false;
    }
    if (const VkResult r = vkWaitForFences (device, 1, &fence, VK_TRUE, kFenceTimeoutNs); r != VK_SUCCESS)
    {
        lastFailure = r;
        vkDeviceWaitIdle (device);
        vkResetFences (device, 1, &fence);
        return false;
    }
    if (const VkResult r = vkResetFences (device, 1, &fence); r != VK_SUCCESS)
    {
        lastFailure = r;
        return false;
    }
    return true;
}

void VulkanDevice::release()
{
    // A device whose entry points were not all found cannot be taken down.
    if (device != VK_NULL_HANDLE && vkDestroyDevice != nullptr && vkDestroyFence != nullptr)
    {
        vkDeviceWaitIdle (device);
        for (VkPipeline& p : pipelines)
        {
            if (p != VK_NULL_HANDLE)
                vkDestroyPipeline (device, p, nullptr);
            p = VK_NULL_HANDLE;
        }
        if (pipelineLayout != VK_NULL_HANDLE)
            vkDestroyPipelineLayout (device, pipelineLayout, nullptr);
        if (fence != VK_NULL_HANDLE)
            vkDestroyFence (device, fence, nullptr);
        if (commandPool != VK_NULL_HANDLE)
            vkDestroyCommandPool (device, commandPool, nullptr);
        vkDestroyDevice (device, nullptr);
    }
    if (instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr)
        vkDestroyInstance (instance, nullptr);
    pipelineLayout = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    commandPool = VK_NULL_HANDLE;
    commandBuffer = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
    pipelinesReady = false;
}

} // namespace quillfen::gpu
