// The plug-in's processor on the GPU path with the Vulkan back end, run for real on the CPU
// Vulkan device through the test device policy (the plug-in's own selection refuses a CPU
// device): it must sound exactly like the CPU path, two blocks later, also when a block comes
// back late.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/ModuleContext.h"
#include "gpu/engine/GpuEngine.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "tests/support/HoldingBackend.h"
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

// A block whose batch is still running when its result is due: the CPU computes it from the
// Vulkan back end's own state after the block before (read from the host mirror while the batch
// runs, or after it has moved the ring on but before the scheduler published it), and the next
// block is the GPU's again: no catch-up, no hold of 12 blocks.
TEST (VulkanProcessor, AMissDuringItsOwnBatchTakesTheStateFromTheMirrorAndCostsOneCpuBlock)
{
    ASSERT_FALSE (test::useBuiltBundleModels().empty());
    ASSERT_TRUE (aureline::ModuleContext::isRuntimeAvailable());

    using Point = test::BatchHold::Point;
    for (const auto point : { Point::beforeComputing, Point::afterComputing })
    {
        SCOPED_TRACE (point == Point::beforeComputing ? "held before computing" : "held after computing");
        std::string why;
        quillfen::gpu::VulkanDevicePolicy policy;
        policy.acceptCpuDevice = true;
        auto vulkan = quillfen::gpu::createVulkanBackend (why, policy);
        ASSERT_NE (vulkan, nullptr) << "no Vulkan test device: " << why;
        auto holding = std::make_unique<test::HoldingBackend> (std::move (vulkan));
        auto& hold = holding->batchHold();
        quillfen::gpu::GpuEngine engine (std::move (holding), "");
        ASSERT_TRUE (engine.hasBackend()) << engine.reason();
        EXPECT_FALSE (engine.hostCopyMode());

        test::expectAMissToCostOneCpuBlock (engine, hold, point, 512, 0.6f);
    }
}
