// The processor on the GPU path, driven as a host drives it, with the engine's GPU client taken
// from an engine around the CPU test back end (the plug-in itself finds no GPU on this machine):
// status, latency, the output against the CPU path's, and the user's GPU switch mid-render.

#include <gtest/gtest.h>

#include "core/ModuleContext.h"

#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/ProcessorRig.h"

namespace test = aureline::test;
using View = test::EngineTestView;

namespace
{
constexpr int block = 512;
constexpr float gain = 0.6f;
constexpr int gpuDelay = 2 * block; // the GPU pipeline's depth in blocks, times the block

struct ProcessorGpuPath : ::testing::Test
{
    void SetUp() override
    {
        // The bundle's runtime library comes with its models.
        ASSERT_FALSE (test::useBuiltBundleModels().empty());
        ASSERT_TRUE (aureline::ModuleContext::isRuntimeAvailable());
    }
};
} // namespace

TEST_F (ProcessorGpuPath, RunsTheNetworkOnTheGpuAndMatchesTheCpuPathDelayedByThePipeline)
{
    const auto input = test::toneMaterial (2, 48 * block, 3);

    test::ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    EXPECT_EQ (cpu.processor->getLatencySamples(), 256);
    const auto reference = cpu.render (input);

    test::TestEngine backend;
    test::ProcessorRig gpu (backend.engine.get(), block, gain);
    ASSERT_TRUE (gpu.start());
    EXPECT_EQ (gpu.processor->getLatencySamples(), 256 + gpuDelay);
    EXPECT_EQ (gpu.processor->engine.getEngineStatus(), aureline::engineStatusGpu);

    const auto cpuRunsBefore = View::cpuBlockRuns (gpu.processor->engine);
    const auto batchesBefore = backend.backend->batchesRun();
    const auto got = gpu.render (input);

    EXPECT_EQ (gpu.processor->engine.getEngineStatus(), aureline::engineStatusGpu);
    EXPECT_EQ (gpu.processor->getLatencySamples(), 256 + gpuDelay);
    // Every block went to the GPU and none came back late: the CPU session never ran.
    EXPECT_EQ (View::cpuBlockRuns (gpu.processor->engine), cpuRunsBefore);
    EXPECT_GE (backend.backend->batchesRun() - batchesBefore, 48u);
    // Both are fully wet after their start (latency, GPU start-up, 50 ms fade) and the GPU
    // instance, which starts from silence, has forgotten its start.
    const double worst = test::worstDelayedDifference (got, reference, gpuDelay, 20 * block);
    std::printf ("worst %g\n", worst);
    EXPECT_LT (worst, 1e-4);
}

TEST_F (ProcessorGpuPath, SwitchingTheGpuOffAndOnMidRenderLeavesNoClick)
{
    constexpr int blocks = 160, offAt = 40, onAt = 90;
    const auto input = test::toneMaterial (2, blocks * block, 5);

    test::ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    const auto reference = cpu.render (input);

    test::TestEngine backend;
    test::ProcessorRig gpu (backend.engine.get(), block, gain);
    ASSERT_TRUE (gpu.start());
    auto& engine = gpu.processor->engine;
    const auto got = gpu.render (input, [&] (int b) {
        if (b == offAt)
            engine.setGpuEnabled (false);
        if (b == onAt)
            engine.setGpuEnabled (true);
        if (b % 10 == 0)
            std::printf ("block %d status %d latency %d\n", b, (int) engine.getEngineStatus(), engine.getLatencySamples());
    });

    const int from = 20 * block;
    const double own = test::largestStep (reference, from);
    const double switched = test::largestStep (got, from);
    std::printf ("own %g switched %g\n", own, switched);
    for (int b = 20; b < blocks; ++b)
    {
        test::Signal part (2);
        for (int c = 0; c < 2; ++c)
            part[(size_t) c].assign (got[(size_t) c].begin() + b * block - 1, got[(size_t) c].begin() + (b + 1) * block);
        const double s = test::largestStep (part, 1);
        if (s > own)
            std::printf ("  block %d step %g\n", b, s);
    }
    EXPECT_LE (switched, own);
    EXPECT_EQ (engine.getEngineStatus(), aureline::engineStatusGpu);
    EXPECT_LT (test::worstDelayedDifference (got, reference, gpuDelay, (onAt + 30) * block), 1e-4);
}
