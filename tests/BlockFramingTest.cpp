/*
 * Drives the framing by hand in place of the engine: samples are written per layout, a full model
 * block is copied from the stream inputs to the block outputs, pushed with an activity signal that
 * feeds the silence gate, consumed, and then emitted one frame at a time. The cases check
 * non-finite input, summed stereo scaling, the shifting done by consume, the fixed ringGap delay,
 * the block grid after reset, the gate's hold and fade, and silence blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/engine/BlockFraming.h"
#include "core/engine/EngineLimits.h"

// The framing alone, with a network that returns its input: what the model blocks are made of,
// how late every sample leaves, where the block grid sits after a restart, and what the silence
// gate lets through. The engine tests hear all this only through a loaded network.

using aureline::BlockFraming;
using aureline::StreamLayout;

namespace
{
    // The summed stereo layout multiplies the sum of the two channels by this factor, as the cases
    // show: 0.5 + 0.25 frames as 0.75 * ln2.
    constexpr double ln2 = 0.69314718055994530942;

    // Stays between 0.25 and 0.75, so it is never zero, and it changes with k. A zero in the
    // output therefore comes only from the delay or the gate, and an output shifted by even one
    // sample fails the exact comparisons.
    float probe (int k) { return 0.5f + 0.25f * (float) std::sin (0.01 * k); }

    struct IdentityRun
    {
        std::vector<float> left, right;
        std::vector<int> blockEnds; // stream positions (0-based, inclusive) where a block ran
    };

    /** Feeds `count` sample frames through the framing one at a time, running every full model
        block of `modelBlock` samples through an identity network, and emits one frame per frame
        written, as the engine does when the host block is the model block. */
    IdentityRun runIdentity (BlockFraming& framing, StreamLayout layout, int modelBlock, int count, int firstIndex = 0)
    {
        // Only dual mono runs a second stream; mono and summed stereo frame into stream 0 alone.
        const bool two = layout == StreamLayout::dualMono;
        juce::AudioBuffer<float> out (2, count);
        out.clear();
        IdentityRun run;
        for (int k = 0; k < count; ++k)
        {
            const int index = firstIndex + k;
            // The right channel reads the probe seven samples ahead and negated, so left and right
            // can never be mistaken for each other.
            framing.write (layout, probe (index), -probe (index + 7));
            if (framing.waiting() >= modelBlock)
            {
                for (int s = 0; s < (two ? 2 : 1); ++s)
                    std::copy (framing.streamInput (s), framing.streamInput (s) + modelBlock, framing.blockOutput (s));
                // The stream inputs double as the gate's activity signal; the probe is never zero,
                // so the gate stays open. pushBlock has to come before consume, because consume
                // shifts the waiting samples to the front and would change what these pointers
                // read.
                framing.pushBlock (modelBlock, two, framing.streamInput (0), framing.streamInput (1));
                framing.consume (modelBlock);
                run.blockEnds.push_back (index);
            }
            // Emits on every frame, before any block has run as well, so the first ringGap output
            // samples are the silence already in the ring.
            framing.emit (out, k, layout);
        }
        run.left.assign (out.getReadPointer (0), out.getReadPointer (0) + count);
        run.right.assign (out.getReadPointer (1), out.getReadPointer (1) + count);
        return run;
    }

    BlockFraming makeFraming()
    {
        BlockFraming framing;
        // At a model rate of 48 kHz the gate's hold and fade come to 2,400 and 480 samples, which
        // the gate test counts on.
        framing.allocate();
        framing.setModelRate (48000.0);
        return framing;
    }
} // namespace

TEST (BlockFraming, EachLayoutFramesItsStreamsAndReplacesNonFiniteInputByZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        StreamLayout layout;
        float left, right;
        float expectedFirst, expectedSecond; // the second stream only matters for dual mono
    } const cases[] = {
        { StreamLayout::mono, 0.5f, 0.9f, 0.5f, 0.0f },
        { StreamLayout::mono, nan, 0.9f, 0.0f, 0.0f },
        { StreamLayout::summedStereo, 0.5f, 0.25f, (float) (0.75 * ln2), 0.0f },
        { StreamLayout::summedStereo, 0.5f, inf, (float) (0.5 * ln2), 0.0f },
        { StreamLayout::dualMono, 0.5f, -0.25f, 0.5f, -0.25f },
        { StreamLayout::dualMono, -inf, nan, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        auto framing = makeFraming();
        // write returns how many frames are waiting, so the checked sample is the second one, at
        // index 1.
        EXPECT_EQ (framing.write (c.layout, 0.1f, 0.2f), 1);
        EXPECT_EQ (framing.write (c.layout, c.left, c.right), 2);
        EXPECT_FLOAT_EQ (framing.streamInput (0)[1], c.expectedFirst) << "layout " << (int) c.layout;
        if (c.layout == StreamLayout::dualMono)
        {
            EXPECT_FLOAT_EQ (framing.streamInput (1)[1], c.expectedSecond);
            // planarInput (2) lays out stream 0's waiting samples followed by stream 1's: 0.1,
            // first, 0.2, second.
            const float* planar = framing.planarInput (2);
            EXPECT_EQ (planar, framing.planarBuffer());
            EXPECT_FLOAT_EQ (planar[0], 0.1f);
            EXPECT_FLOAT_EQ (planar[1], c.expectedFirst);
            EXPECT_FLOAT_EQ (planar[2], 0.2f);
            EXPECT_FLOAT_EQ (planar[3], c.expectedSecond);
        }
    }
}

TEST (BlockFraming, ConsumeKeepsTheSamplesBeyondTheBlockInOrder)
{
    auto framing = makeFraming();
    for (int k = 0; k < 300; ++k)
        framing.write (StreamLayout::dualMono, probe (k), -probe (k));
    // 300 - 256 leaves 44 samples, which move to the front in their original order.
    framing.consume (256);
    ASSERT_EQ (framing.waiting(), 44);
    for (int k = 0; k < 44; ++k)
    {
        EXPECT_FLOAT_EQ (framing.streamInput (0)[k], probe (256 + k));
        EXPECT_FLOAT_EQ (framing.streamInput (1)[k], -probe (256 + k));
    }
    // Consuming more than is waiting clamps to zero.
    framing.consume (256); // more than waits: nothing left, nothing overrun
    EXPECT_EQ (framing.waiting(), 0);
}

TEST (BlockFraming, EverySampleLeavesExactlyTheRingGapAfterItEntered)
{
    for (const auto layout : { StreamLayout::mono, StreamLayout::dualMono })
        for (const int modelBlock : { 64, 128, 256 })
        {
            SCOPED_TRACE ("layout " + std::to_string ((int) layout) + ", model block " + std::to_string (modelBlock));
            auto framing = makeFraming();
            const int count = 3000;
            const auto run = runIdentity (framing, layout, modelBlock, count);
            for (int k = 0; k < aureline::ringGap; ++k)
                ASSERT_EQ (run.left[(size_t) k], 0.0f) << k;
            for (int k = aureline::ringGap; k < count; ++k)
            {
                // With an identity network and an open gate, sample k - ringGap comes out
                // unchanged whatever the model block size is.
                ASSERT_EQ (run.left[(size_t) k], probe (k - aureline::ringGap)) << k;
                if (layout == StreamLayout::dualMono)
                    ASSERT_EQ (run.right[(size_t) k], -probe (k - aureline::ringGap + 7)) << k;
                else
                    ASSERT_EQ (run.right[(size_t) k], 0.0f) << "mono writes one channel only";
            }
        }
}

TEST (BlockFraming, ARestartMidBlockKeepsTheGridAndTheDelay)
{
    // A network load lets part of a model block go by unframed; the restart counts that part as
    // zeros, so blocks still end where they would have and the delay does not move.
    const int modelBlock = 256;
    for (const int phase : { 0, 1, 100, modelBlock - 1 })
    {
        SCOPED_TRACE ("phase " + std::to_string (phase));
        auto framing = makeFraming();
        runIdentity (framing, StreamLayout::mono, modelBlock, 700);

        // reset (phase) treats phase samples of the current block as gone by. For example, with
        // phase 100 the resume point is 2660, the first block fills after 156 writes and ends at
        // stream index 2815, and 2816 % 256 == 0.
        const int resume = 10 * modelBlock + phase; // the stream position the framing resumes at
        framing.reset (phase);
        const int count = 2000;
        const auto run = runIdentity (framing, StreamLayout::mono, modelBlock, count, resume);

        ASSERT_FALSE (run.blockEnds.empty());
        for (const int end : run.blockEnds)
            EXPECT_EQ ((end + 1) % modelBlock, 0) << "a block ended off the grid at " << end;
        for (int k = 0; k < aureline::ringGap; ++k)
            ASSERT_EQ (run.left[(size_t) k], 0.0f) << k;
        for (int k = aureline::ringGap; k < count; ++k)
            ASSERT_EQ (run.left[(size_t) k], probe (resume + k - aureline::ringGap)) << k;
    }
}

TEST (BlockFraming, TheGateOpensAtOnceHoldsFiftyMillisecondsAndFadesOverTen)
{
    auto framing = makeFraming(); // 48 kHz: hold 2,400 samples, fade 480
    // The first 100 samples carry activity and the gate then closes; a single active sample at
    // 3500 checks that it reopens.
    const int hold = 2400, fade = 480, active = 100;
    const int block = 256, blocks = 16, reopen = 3500;
    std::vector<float> activity ((size_t) block, 0.0f), out;
    juce::AudioBuffer<float> buffer (1, block);
    for (int b = 0; b < blocks; ++b)
    {
        std::fill (activity.begin(), activity.end(), 0.0f);
        for (int i = 0; i < block; ++i)
        {
            const int k = b * block + i;
            framing.blockOutput (0)[i] = 1.0f;
            if (k < active || k == reopen)
                activity[(size_t) i] = 1e-3f;
        }
        if (b == 1)
        {
            // Non-finite network output never reaches the host.
            framing.blockOutput (0)[0] = std::numeric_limits<float>::quiet_NaN();
            framing.blockOutput (0)[1] = std::numeric_limits<float>::infinity();
        }
        // No input is written here; the pushed block output, shaped by the activity signal, is all
        // that emit plays.
        framing.pushBlock (block, false, activity.data(), nullptr);
        for (int i = 0; i < block; ++i)
            framing.emit (buffer, i, StreamLayout::mono);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }
    // Maps stream sample k to where it lands in the output once the ringGap delay is applied.
    auto at = [&] (int k) { return out[(size_t) (aureline::ringGap + k)]; };

    EXPECT_EQ (out[(size_t) aureline::ringGap - 1], 0.0f);
    EXPECT_EQ (at (0), 1.0f) << "the first active sample passes at full level";
    EXPECT_EQ (at (block), 0.0f) << "NaN";
    EXPECT_EQ (at (block + 1), 0.0f) << "Inf";
    EXPECT_EQ (at (active + hold - 2), 1.0f) << "still held";
    // Past the hold that follows the last active sample, the level falls below full and reaches
    // zero by the end of the 480-sample fade, with no hard cut.
    EXPECT_LT (at (active + hold + 1), 1.0f) << "fading";
    EXPECT_GT (at (active + hold + fade / 2), 0.0f) << "fading, not cut";
    EXPECT_EQ (at (active + hold + fade + 1), 0.0f) << "closed";
    EXPECT_EQ (at (reopen - 1), 0.0f);
    // Opening has no fade-in: one active sample passes at full level.
    EXPECT_EQ (at (reopen), 1.0f) << "reopens at once";
}

TEST (BlockFraming, ABlockThatCouldNotRunIsSilenceInItsPlace)
{
    auto framing = makeFraming();
    std::vector<float> activity (256, 1.0f);
    auto pushLevel = [&] (float level)
    {
        std::fill (framing.blockOutput (0), framing.blockOutput (0) + 256, level);
        std::fill (framing.blockOutput (1), framing.blockOutput (1) + 256, -level);
        framing.pushBlock (256, true, activity.data(), activity.data());
    };
    pushLevel (0.5f);
    // The silence fills the place of a 256-sample block, so the following block plays after it and
    // not early.
    framing.pushSilence (256, true);
    pushLevel (0.25f);

    juce::AudioBuffer<float> buffer (2, 1);
    // A one-frame buffer, emitted at index 0 each time, reads the ring one sample per call.
    for (int k = 0; k < aureline::ringGap + 3 * 256; ++k)
    {
        framing.emit (buffer, 0, StreamLayout::dualMono);
        const int played = k - aureline::ringGap;
        const float expected = played < 0 ? 0.0f : played < 256 ? 0.5f : played < 512 ? 0.0f : 0.25f;
        ASSERT_EQ (buffer.getSample (0, 0), expected) << k;
        ASSERT_EQ (buffer.getSample (1, 0), -expected) << k;
    }
}
