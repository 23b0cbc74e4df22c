#include <gtest/gtest.h>

#include <vector>

#include "core/engine/EngineLimits.h"
#include "core/engine/gpu/GpuInputHistory.h"

// The history is what keeps a CPU stand-in aligned with the GPU's delayed output: the block it
// hands back for `back` must be exactly the one pushed that many blocks ago, across the ring's
// wrap, for one stream and for two (planar), and nothing from before a clear.

using aureline::GpuInputHistory;

namespace
{
    std::vector<float> filled (int n, float value) { return std::vector<float> ((size_t) n, value); }
}

TEST (GpuInputHistory, IsNotReadyBeforeAllocationNorForBlocksLongerThanTheLongestModelBlock)
{
    GpuInputHistory history;
    EXPECT_FALSE (history.isReady (256));
    history.allocate();
    EXPECT_TRUE (history.isReady (256));
    EXPECT_TRUE (history.isReady (aureline::maxModelBlock));
    EXPECT_FALSE (history.isReady (aureline::maxModelBlock + 256));
}

TEST (GpuInputHistory, HandsBackTheBlockPushedThatManyBlocksAgoAcrossTheWrap)
{
    struct Case
    {
        bool stereo;
        int n;
    };
    for (const auto c : { Case { false, 256 }, Case { true, 512 } })
    {
        SCOPED_TRACE (c.stereo ? "two streams" : "one stream");
        GpuInputHistory history;
        history.allocate();
        // Twelve pushes wrap the five slots twice; block k holds k on the left and -k on the right.
        const int pushes = 12;
        for (int k = 1; k <= pushes; ++k)
        {
            const auto l = filled (c.n, (float) k), r = filled (c.n, (float) -k);
            history.push (l.data(), r.data(), c.n, c.stereo);
        }
        for (int back = 0; back < GpuInputHistory::slots; ++back)
        {
            const float expected = (float) (pushes - back);
            EXPECT_EQ (history.left (back)[0], expected) << back;
            EXPECT_EQ (history.left (back)[c.n - 1], expected) << back;
            const float* input = history.networkInput (back, c.n, c.stereo);
            EXPECT_EQ (input[0], expected) << back;
            EXPECT_EQ (input[c.n - 1], expected) << back;
            if (c.stereo)
            {
                EXPECT_EQ (history.right (back)[0], -expected) << back;
                // Planar: the right stream follows the left one's `n` frames.
                EXPECT_EQ (input[c.n], -expected) << back;
                EXPECT_EQ (input[2 * c.n - 1], -expected) << back;
            }
        }
    }
}

TEST (GpuInputHistory, AClearLeavesSilenceInEverySlotAndStartsTheRingAgain)
{
    GpuInputHistory history;
    history.allocate();
    const int n = 256;
    for (int k = 1; k <= 7; ++k)
    {
        const auto block = filled (n, (float) k);
        history.push (block.data(), block.data(), n, true);
    }
    history.clear();
    for (int back = 0; back < GpuInputHistory::slots; ++back)
    {
        const float* input = history.networkInput (back, n, true);
        for (int i = 0; i < 2 * n; ++i)
            ASSERT_EQ (input[i], 0.0f) << back << " " << i;
    }
    const auto next = filled (n, 9.0f);
    history.push (next.data(), next.data(), n, false);
    EXPECT_EQ (history.left (0)[0], 9.0f);
    EXPECT_EQ (history.left (1)[0], 0.0f);
}
