#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VulkanShaderModules.h"
#include "gpu/vulkan/VulkanDevice.h"
#include "gpu/vulkan/VulkanDeviceRules.h"
#include "gpu/vulkan/VulkanSelfTest.h"
#include "tests/support/vulkan/VulkanTestDevice.h"

namespace
{
using namespace quillfen::gpu;

VulkanDeviceFacts amdDiscrete (const char* name)
{
    VulkanDeviceFacts f;
    f.name = name;
    f.vendorId = 0x1002;
    f.type = kVulkanDeviceTypeDiscrete;
    f.apiVersion = 0x403000;
    f.bufferDeviceAddress = true;
    f.computeQueue = true;
    f.maxSharedMemory = 65536;
    f.maxInvocations = 1024;
    f.maxGroupSizeX = 1024;
    return f;
}

TEST (VulkanDeviceRules, VerdictsFollowTheRulesInOrder)
{
    struct Case
    {
        const char* what;
        void (*change) (VulkanDeviceFacts&);
        const char* product;
        const char* testPolicy;
    };
    const Case cases[] = {
        { "usable AMD discrete", [] (VulkanDeviceFacts&) {}, "ok", "ok" },
        { "CPU device", [] (VulkanDeviceFacts& f) { f.type = kVulkanDeviceTypeCpu; f.vendorId = 0x10005; }, "software", "ok" },
        { "CPU device on 1.1", [] (VulkanDeviceFacts& f) { f.type = kVulkanDeviceTypeCpu; f.apiVersion = 0x401000; }, "software", "Vulkan < 1.2" },
        { "1.1 device", [] (VulkanDeviceFacts& f) { f.apiVersion = 0x401000; }, "Vulkan < 1.2", "Vulkan < 1.2" },
        { "NVIDIA", [] (VulkanDeviceFacts& f) { f.vendorId = 0x10DE; }, "not AMD", "ok" },
        { "AMD integrated", [] (VulkanDeviceFacts& f) { f.type = 1; }, "integrated", "ok" },
        { "no device address", [] (VulkanDeviceFacts& f) { f.bufferDeviceAddress = false; }, "no bufferDeviceAddress", "no bufferDeviceAddress" },
        { "no compute queue", [] (VulkanDeviceFacts& f) { f.computeQueue = false; }, "no compute queue", "no compute queue" },
        { "31 KB shared", [] (VulkanDeviceFacts& f) { f.maxSharedMemory = 32767; }, "shared memory < 32 KB", "shared memory < 32 KB" },
        { "exactly 32 KB shared", [] (VulkanDeviceFacts& f) { f.maxSharedMemory = 32768; }, "ok", "ok" },
        { "128 invocations", [] (VulkanDeviceFacts& f) { f.maxInvocations = 128; }, "work group < 256", "work group < 256" },
        { "group size x 128", [] (VulkanDeviceFacts& f) { f.maxGroupSizeX = 128; }, "work group < 256", "work group < 256" },
    };
    VulkanDevicePolicy testPolicy;
    testPolicy.acceptCpuDevice = true;
    for (const Case& c : cases)
    {
        VulkanDeviceFacts facts = amdDiscrete ("gpu");
        c.change (facts);
        EXPECT_STREQ (vulkanDeviceVerdict (facts, {}), c.product) << c.what;
        EXPECT_STREQ (vulkanDeviceVerdict (facts, testPolicy), c.testPolicy) << c.what;
    }
}

TEST (VulkanDeviceRules, ChoiceAndDeviceList)
{
    VulkanDeviceFacts cpu = amdDiscrete ("llvmpipe");
    cpu.type = kVulkanDeviceTypeCpu;
    cpu.vendorId = 0x10005;
    VulkanDeviceFacts intel = amdDiscrete ("Intel UHD");
    intel.vendorId = 0x8086;
    intel.type = 1;
    VulkanDeviceFacts amdIntegrated = amdDiscrete ("Radeon Vega");
    amdIntegrated.type = 1;

    std::string list;
    EXPECT_EQ (chooseVulkanDevice ({ cpu }, {}, list), -1);
    EXPECT_EQ (list, "llvmpipe [other]: software");

    EXPECT_EQ (chooseVulkanDevice ({ intel, amdDiscrete ("first"), amdDiscrete ("second") }, {}, list), 1);
    EXPECT_EQ (list, "Intel UHD [Intel]: not AMD; first [AMD]: ok; second [AMD]: ok");

    EXPECT_EQ (chooseVulkanDevice ({ amdIntegrated }, {}, list), -1);
    EXPECT_EQ (list, "Radeon Vega [AMD]: integrated");

    // The test policy takes a CPU device, but a discrete GPU still scores higher.
    VulkanDevicePolicy testPolicy;
    testPolicy.acceptCpuDevice = true;
    EXPECT_EQ (chooseVulkanDevice ({ cpu }, testPolicy, list), 0);
    EXPECT_EQ (chooseVulkanDevice ({ cpu, intel, amdDiscrete ("dgpu") }, testPolicy, list), 2);
    EXPECT_EQ (chooseVulkanDevice ({ cpu, intel }, testPolicy, list), 0);
}

TEST (VulkanDeviceRules, TextsAndBudget)
{
    EXPECT_EQ (formatVkFailure ("vkCreateInstance", -9), "vkCreateInstance failed (-9)");
    EXPECT_EQ (checkLoaderVersion (0x401000), "Vulkan loader 1.1 < 1.2");
    EXPECT_EQ (checkLoaderVersion (0x400000), "Vulkan loader 1.0 < 1.2");
    EXPECT_EQ (checkLoaderVersion (0x402000), "");
    EXPECT_EQ (formatVulkanVersionSuffix ((1u << 22) | (3u << 12) | 238u, 0x5a01), " (Vulkan 1.3.238, driver 0x5a01)");
    EXPECT_EQ (vulkanSharedBudget (65536), 45056u);
    EXPECT_EQ (vulkanSharedBudget (45056), 45056u);
    EXPECT_EQ (vulkanSharedBudget (32768), 32768u);
}

TEST (VulkanDeviceRules, ComputeModuleCheck)
{
    const std::vector<uint32_t> good (kSpirvConvTile, kSpirvConvTile + sizeof (kSpirvConvTile) / 4);
    EXPECT_EQ (checkComputeModule (good.data(), good.size()), "");
    for (const auto& module : { std::vector<uint32_t> (kSpirvProbe, kSpirvProbe + sizeof (kSpirvProbe) / 4),
                                std::vector<uint32_t> (kSpirvGateScore, kSpirvGateScore + sizeof (kSpirvGateScore) / 4) })
        EXPECT_EQ (checkComputeModule (module.data(), module.size()), "");

    auto replaced = [&good] (uint32_t from, uint32_t to, bool afterOpcode)
    {
        std::vector<uint32_t> words = good;
        for (size_t at = 5; at < words.size(); at += words[at] >> 16)
            if (afterOpcode && (words[at] & 0xFFFF) == 17 && words[at + 1] == from)
                words[at + 1] = to;
        return words;
    };
    std::vector<uint32_t> oldVersion = good;
    oldVersion[1] = 0x00010300;
    std::vector<uint32_t> notSpirv = good;
    notSpirv[0] = 0;
    std::vector<uint32_t> withBinding = good;
    withBinding.insert (withBinding.end(), { (4u << 16) | 71u, 1u, 33u, 0u });
    const std::vector<uint32_t> int64 = replaced (5347, 11, true);
    std::vector<uint32_t> truncated = good;
    truncated[5] = (0xFFFFu << 16) | 17u; // an instruction that runs past the end

    struct Case
    {
        const char* what;
        const std::vector<uint32_t>& words;
    };
    for (const Case& c : { Case { "SPIR-V 1.3", oldVersion }, Case { "bad magic", notSpirv }, Case { "binding", withBinding },
                           Case { "Int64 instead of addresses", int64 }, Case { "truncated", truncated } })
        EXPECT_NE (checkComputeModule (c.words.data(), c.words.size()), "") << c.what;
}

TEST (VulkanDevice, ProductRuleRefusesTheCpuDeviceWithItsReason)
{
    VulkanDevice device;
    std::string reason;
    EXPECT_FALSE (device.init ({}, reason));
    device.release();
    EXPECT_EQ (reason.rfind ("no usable Vulkan GPU (", 0), 0u) << reason;
    EXPECT_NE (reason.find ("]: software"), std::string::npos) << reason;
}

TEST (VulkanDevice, TestPolicyBringsUpTheDeviceAndItPassesTheSelfTest)
{
    VulkanDevice* device = aureline::test::sharedTestDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (device->isReady());
    EXPECT_GE (device->sharedBudget(), 32768u);
    EXPECT_LE (device->sharedBudget(), 45056u);
    EXPECT_NE (device->deviceText().find (" (Vulkan 1."), std::string::npos) << device->deviceText();

    double maxError = -1.0;
    EXPECT_TRUE (runVulkanSelfTest (*device, maxError));
    EXPECT_GE (maxError, 0.0);
    EXPECT_LT (maxError, 1e-4);
}

TEST (VulkanDevice, BuffersRoundUpToSixteenBytes)
{
    VulkanDevice* device = aureline::test::sharedTestDevice();
    ASSERT_NE (device, nullptr);
    struct Case
    {
        uint64_t bytes;
        uint64_t size;
    };
    for (const Case c : { Case { 0, 16 }, Case { 16, 16 }, Case { 17, 32 }, Case { 1000, 1008 } })
        for (const bool hostVisible : { false, true })
        {
            VulkanBuffer b;
            ASSERT_TRUE (device->createBuffer (b, c.bytes, hostVisible));
            EXPECT_EQ (b.size, c.size);
            EXPECT_EQ (b.address != 0, ! hostVisible);
            EXPECT_EQ (b.mapped != nullptr, hostVisible);
            device->destroyBuffer (b);
            EXPECT_EQ (b.buffer, VK_NULL_HANDLE);
        }
}

} // namespace
