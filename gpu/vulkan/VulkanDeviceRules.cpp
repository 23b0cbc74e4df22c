#include "gpu/vulkan/VulkanDeviceRules.h"

#include <cstdio>

#include "platform/GraphicsAdapters.h"

namespace quillfen::gpu
{

const char* vulkanDeviceVerdict (const VulkanDeviceFacts& device, const VulkanDevicePolicy& policy)
{
    if (device.type == kVulkanDeviceTypeCpu && ! policy.acceptCpuDevice)
        return "software";
    if (device.apiVersion < 0x402000u)
        return "Vulkan < 1.2";
    if (! policy.acceptCpuDevice)
    {
        if (device.vendorId != 0x1002)
            return "not AMD";
        if (device.type != kVulkanDeviceTypeDiscrete)
            return "integrated";
    }
    if (! device.bufferDeviceAddress)
        return "no bufferDeviceAddress";
    if (! device.computeQueue)
        return "no compute queue";
    if (device.maxSharedMemory < 32768)
        return "shared memory < 32 KB";
    if (device.maxInvocations < 256 || device.maxGroupSizeX < 256)
        return "work group < 256";
    return "ok";
}

int chooseVulkanDevice (const std::vector<VulkanDeviceFacts>& devices, const VulkanDevicePolicy& policy,
                        std::string& deviceList)
{
    deviceList.clear();
    int chosen = -1;
    int bestScore = 0;
    for (size_t i = 0; i < devices.size(); ++i)
    {
        const VulkanDeviceFacts& device = devices[i];
        const std::string verdict = vulkanDeviceVerdict (device, policy);
        if (! deviceList.empty())
            deviceList += "; ";
        deviceList += device.name + " [" + aureline::platform::gpuVendorName (device.vendorId) + "]: " + verdict;
        if (verdict != "ok")
            continue;
        const int score = device.type == kVulkanDeviceTypeDiscrete ? 2 : 1;
        if (score > bestScore)
        {
            bestScore = score;
            chosen = (int) i;
        }
    }
    return chosen;
}

uint64_t vulkanSharedBudget (uint64_t maxComputeSharedMemorySize) noexcept
{
    return maxComputeSharedMemorySize < kVulkanSharedBudgetCap ? maxComputeSharedMemorySize : kVulkanSharedBudgetCap;
}

std::string formatVkFailure (const char* call, int32_t result)
{
    return std::string (call) + " failed (" + std::to_string (result) + ")";
}

std::string formatVulkanVersionSuffix (uint32_t apiVersion, uint32_t driverVersion)
{
    char text[96];
    std::snprintf (text, sizeof (text), " (Vulkan %u.%u.%u, driver 0x%x)", apiVersion >> 22, (apiVersion >> 12) & 0x3FFu,
                   apiVersion & 0xFFFu, driverVersion);
    return text;
}

std::string checkLoaderVersion (uint32_t instanceVersion)
{
    if (instanceVersion >= 0x402000u)
        return {};
    return "Vulkan loader " + std::to_string (instanceVersion >> 22) + "." + std::to_string ((instanceVersion >> 12) & 0x3FFu)
           + " < 1.2";
}

namespace
{
    // SPIR-V opcodes and operands the check reads.
    constexpr uint32_t kMagic = 0x07230203u;
    constexpr uint32_t kOpCapability = 17;
    constexpr uint32_t kOpMemoryModel = 14;
    constexpr uint32_t kOpEntryPoint = 15;
    constexpr uint32_t kOpDecorate = 71;
    constexpr uint32_t kCapabilityShader = 1;
    constexpr uint32_t kCapabilityMatrix = 0;
    constexpr uint32_t kCapabilityPhysicalStorageBufferAddresses = 5347;
    constexpr uint32_t kAddressingPhysicalStorageBuffer64 = 5348;
    constexpr uint32_t kExecutionModelGLCompute = 5;
    constexpr uint32_t kDecorationBinding = 33;
    constexpr uint32_t kDecorationDescriptorSet = 34;

    std::string literalString (const uint32_t* words, size_t count)
    {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            for (int b = 0; b < 4; ++b)
            {
                const char c = (char) ((words[i] >> (8 * b)) & 0xFFu);
                if (c == 0)
                    return text;
                text += c;
            }
        return text;
    }
}

std::string checkComputeModule (const uint32_t* words, size_t wordCount)
{
    if (words == nullptr || wordCount < 5 || words[0] != kMagic)
        return "not a SPIR-V module";
    if (words[1] < 0x00010500u)
        return "SPIR-V version below 1.5";

    bool shader = false;
    bool addresses = false;
    bool addressingModel = false;
    int computeEntries = 0;
    for (size_t at = 5; at < wordCount;)
    {
        const uint32_t count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFFu;
        if (count == 0 || at + count > wordCount)
            return "truncated instruction";
        const uint32_t* operands = words + at + 1;
        if (opcode == kOpCapability && count >= 2)
        {
            if (operands[0] == kCapabilityShader)
                shader = true;
            else if (operands[0] == kCapabilityPhysicalStorageBufferAddresses)
                addresses = true;
            else if (operands[0] != kCapabilityMatrix)
                return "unexpected capability " + std::to_string (operands[0]);
        }
        else if (opcode == kOpMemoryModel && count >= 3)
        {
            addressingModel = operands[0] == kAddressingPhysicalStorageBuffer64;
        }
        else if (opcode == kOpEntryPoint && count >= 4)
        {
            if (operands[0] != kExecutionModelGLCompute || literalString (operands + 2, count - 3) != "main")
                return "entry point is not GLCompute \"main\"";
            ++computeEntries;
        }
        else if (opcode == kOpDecorate && count >= 3
                 && (operands[1] == kDecorationBinding || operands[1] == kDecorationDescriptorSet))
        {
            return "descriptor binding present";
        }
        at += count;
    }

    if (! shader || ! addresses)
        return "capability Shader or PhysicalStorageBufferAddresses missing";
    if (! addressingModel)
        return "addressing model is not PhysicalStorageBuffer64";
    if (computeEntries != 1)
        return "not exactly one GLCompute entry point";
    return {};
}

} // namespace quillfen::gpu
