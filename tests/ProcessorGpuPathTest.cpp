// The processor on the GPU path, driven as a host drives it, with the engine's GPU client taken
// from an engine around the CPU test back end (the plug-in itself finds no GPU on this machine):
// status, latency, the output against the CPU path's, and the user's GPU switch mid-render.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/ModuleContext.h"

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
    test::TestEngine backend;
    test::expectGpuPathMatchesCpuPath (*backend.engine, block, gain);
}

// On the plug-in's own networks, whose state reaches much further back than the two blocks a
// catch-up replays, only the GPU's exact state makes the CPU's stand-in block the GPU's own:
// both copy modes fetch it while the late block's batch is held, before and after it computed.
TEST_F (ProcessorGpuPath, AMissIsComputedFromTheGpuStateAndCostsOneCpuBlock)
{
    using Point = test::BatchHold::Point;
    for (const auto mode : { quillfen::gpu::StateCopyMode::host, quillfen::gpu::StateCopyMode::device })
        for (const auto point : { Point::beforeComputing, Point::afterComputing })
        {
            SCOPED_TRACE (std::string (mode == quillfen::gpu::StateCopyMode::host ? "host" : "device") + " copies, held "
                          + (point == Point::beforeComputing ? "before" : "after") + " computing");
            test::TestEngine backend (mode);
            test::expectAMissToCostOneCpuBlock (*backend.engine, backend.backend->batchHold(), point, block, gain);
        }
}

// The user's switch moves the output by two blocks and hands the network's state from one side
// to the other. On smooth material any jump stands far above the signal's own steps (a cut of
// two blocks is ten times the largest step the network's output has here), so the largest step
// of the switched render must stay that of the CPU path's own output on the same material (the
// two paths agree within 1e-4, hence the allowance). Once the output is wet again it must be the
// network's output on the new path: exact, not a state that takes a while to settle.
TEST_F (ProcessorGpuPath, SwitchingTheGpuOffAndOnMidRenderLeavesNoClick)
{
    constexpr int blocks = 160, offAt = 40, onAt = 90;
    // Blocks until the output is wet again: fade to dry (50 ms), the new path's latency (on the
    // GPU after its start-up: two silent blocks and two delivered), fade back in; one spare.
    constexpr int offSettle = 12, onSettle = 17;
    const auto input = test::toneMaterial (2, blocks * block, 5);

    test::ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    const auto reference = cpu.render (input);

    test::TestEngine backend;
    test::ProcessorRig gpu (backend.engine.get(), block, gain);
    ASSERT_TRUE (gpu.start());
    auto& engine = View::engine (*gpu.processor);
    const auto got = gpu.render (input, [&] (int b) {
        // As the editor's engine menu does, on the message thread between two callbacks.
        if (b == offAt)
            gpu.processor->chooseEngine (false);
        if (b == onAt)
            gpu.processor->chooseEngine (true);
        if (b == onAt - 1)
        {
            EXPECT_EQ (engine.getEngineStatus(), aureline::engineStatusGpuSwitchedOff);
            EXPECT_TRUE (gpu.hostSeesLatency (256));
        }
    });

    const int from = 20 * block; // both fully wet
    EXPECT_LE (test::largestStep (got, from), test::largestStep (reference, from) + 2e-4);
    EXPECT_EQ (View::cpuTakeOvers (engine), 1);

    test::Signal offPart (2), referencePart (2);
    for (size_t c = 0; c < 2; ++c)
    {
        offPart[c].assign (got[c].begin() + (offAt + offSettle) * block, got[c].begin() + onAt * block);
        referencePart[c].assign (reference[c].begin() + (offAt + offSettle) * block, reference[c].begin() + onAt * block);
    }
    EXPECT_LT (test::worstDelayedDifference (offPart, referencePart, 0, 0), 1e-4) << "on the CPU path";
    EXPECT_LT (test::worstDelayedDifference (got, reference, gpuDelay, (onAt + onSettle) * block), 1e-4) << "back on the GPU";
    EXPECT_EQ (engine.getEngineStatus(), aureline::engineStatusGpu);
    EXPECT_TRUE (gpu.hostSeesLatency (256 + gpuDelay));
}

// The host changes its block size while the GPU path plays: the path goes off at once, and the
// CPU takes the network's state over from the GPU (its state, advanced over the blocks the GPU
// was given since), so the network goes on from where the GPU left it. On the plug-in's own
// networks a state that is not the GPU's shows in the output long after the processor's fade
// through dry (the latency drops by two blocks): once wet again, the output is the CPU path's on
// the same host blocks, and no later step stands out.
TEST_F (ProcessorGpuPath, AHostBlockSizeChangeHandsTheStateToTheCpuWithoutAJump)
{
    constexpr int blocksAtFull = 40, smallBlock = 128, smallBlocks = 240;
    // Fade to dry (50 ms), the new latency, fade back in; a spare block.
    constexpr int settle = 12 * block;
    const int switchAt = blocksAtFull * block;
    const auto input = test::toneMaterial (2, switchAt + smallBlocks * smallBlock, 9);
    const auto hostBlock = [] (int b) { return b < blocksAtFull ? block : smallBlock; };

    test::ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    const auto reference = cpu.render (input, {}, hostBlock);

    test::TestEngine backend;
    test::ProcessorRig gpu (backend.engine.get(), block, gain);
    ASSERT_TRUE (gpu.start());
    auto& engine = View::engine (*gpu.processor);
    ASSERT_EQ (engine.getEngineStatus(), aureline::engineStatusGpu);
    const auto got = gpu.render (input, [&] (int b) {
        if (b == blocksAtFull)
        {
            EXPECT_EQ (engine.getLatencySamples(), 256 + gpuDelay) << "on the GPU path before the change";
        }
    }, hostBlock);

    EXPECT_EQ (engine.getLatencySamples(), 256) << "the GPU path went off";
    EXPECT_EQ (View::cpuTakeOvers (engine), 1);
    test::Signal after (2), referenceAfter (2);
    for (size_t c = 0; c < 2; ++c)
    {
        after[c].assign (got[c].begin() + switchAt + settle, got[c].end());
        referenceAfter[c].assign (reference[c].begin() + switchAt + settle, reference[c].end());
    }
    EXPECT_LT (test::worstDelayedDifference (after, referenceAfter, 0, 0), 1e-4);
    EXPECT_LE (test::largestStep (after, 0), test::largestStep (referenceAfter, 0) + 2e-4);
}

namespace
{
/** The largest second difference of any channel from frame `from`, and where it is. */
std::pair<double, int> largestBend (const test::Signal& signal, int from)
{
    double largest = 0.0;
    int where = -1;
    for (const auto& channel : signal)
        for (size_t i = (size_t) std::max (from, 2); i < channel.size(); ++i)
        {
            const double bend = std::abs ((double) channel[i] - 2.0 * channel[i - 1] + channel[i - 2]);
            if (bend > largest)
            {
                largest = bend;
                where = (int) i;
            }
        }
    return { largest, where };
}
} // namespace

// The host's new block size switches the GPU path off within the block (the latency drops by
// two blocks), and a size the GPU path can take switches it on again four blocks later (the
// latency grows by two of the new blocks). Each time the wet signal moves in time right after
// the output already computed, which no fade before the change could cover: the output must
// leave the wet signal over those samples instead of stepping, so that nowhere does it bend
// more than twice (6 dB) as much as the CPU path's output does on the same material.
TEST_F (ProcessorGpuPath, AHostBlockSizeChangeBendsTheOutputNoMoreThanTheSignalDoes)
{
    struct Case
    {
        int smallBlock;
        std::vector<int> latencies; // after the last full block, then after every small one
    };
    const Case cases[] = {
        { 256, { 256 + gpuDelay, 256, 256, 256, 256, 256 + 2 * 256, 256 + 2 * 256 } },
        { 128, { 256 + gpuDelay, 256, 256, 256, 256, 256, 256 } },
    };
    constexpr int blocksAtFull = 40;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("blocks of " + std::to_string (c.smallBlock));
        const int smallBlocks = 40 * block / c.smallBlock, switchAt = blocksAtFull * block;
        const auto input = test::toneMaterial (2, switchAt + smallBlocks * c.smallBlock, 9);
        const auto hostBlock = [&] (int b) { return b < blocksAtFull ? block : c.smallBlock; };

        test::ProcessorRig cpu (nullptr, block, gain);
        ASSERT_TRUE (cpu.start());
        const auto reference = cpu.render (input, {}, hostBlock);

        test::TestEngine backend;
        test::ProcessorRig gpu (backend.engine.get(), block, gain);
        ASSERT_TRUE (gpu.start());
        auto& engine = View::engine (*gpu.processor);
        std::vector<int> latencies;
        const auto got = gpu.render (input, [&] (int b) {
            if (b >= blocksAtFull && latencies.size() < c.latencies.size())
                latencies.push_back (engine.getLatencySamples());
        }, hostBlock);
        EXPECT_EQ (latencies, c.latencies);

        const int from = 20 * block; // both fully wet
        const auto steady = largestBend (reference, from);
        const auto worst = largestBend (got, from);
        EXPECT_LE (worst.first, 2.0 * steady.first)
            << "at " << worst.second - switchAt << " samples after the change; the signal's own bend " << steady.first;
        EXPECT_TRUE (test::allFinite (got));

        // Wet again by the end, on the new path's timing: the network's output, not the dry path.
        const int shift = c.latencies.back() - 256, tail = (int) got[0].size() - 4 * block;
        test::Signal delayedInput (2, std::vector<float> (got[0].size(), 0.0f));
        for (size_t ch = 0; ch < 2; ++ch)
            std::copy (input[ch].begin(), input[ch].end() - c.latencies.back(), delayedInput[ch].begin() + c.latencies.back());
        const double fromNetwork = test::worstDelayedDifference (got, reference, shift, tail);
        const double fromDry = test::worstDelayedDifference (got, delayedInput, 0, tail);
        EXPECT_LT (fromNetwork, 1e-4);
        EXPECT_GT (fromDry, 5e-3);
    }
}
