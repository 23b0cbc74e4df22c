// The plug-in's processor on the GPU path with the Vulkan back end, run for real on the CPU
// Vulkan device through the test device policy (the plug-in's own selection refuses a CPU
// device): it must sound exactly like the CPU path, two blocks later.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ModuleContext.h"
#include "gpu/engine/GpuEngine.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "tests/support/ProcessorRig.h"

namespace test = aureline::test;

TEST (VulkanProcessor, RunsOnTheVulkanGpuPathAndMatchesTheCpuPathDelayedByThePipeline)
{
    ASSERT_FALSE (test::useBuiltBundleModels().empty());
    ASSERT_TRUE (aureline::ModuleContext::isRuntimeAvailable());

    std::string why;
    quillfen::gpu::VulkanDevicePolicy policy;
    policy.acceptCpuDevice = true;
    auto backend = quillfen::gpu::createVulkanBackend (why, policy);
    ASSERT_NE (backend, nullptr) << "no Vulkan test device: " << why;
    quillfen::gpu::GpuEngine engine (std::move (backend), "");
    ASSERT_TRUE (engine.hasBackend()) << engine.reason();

    test::expectGpuPathMatchesCpuPath (engine, 512, 0.6f);
}
