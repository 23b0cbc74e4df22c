#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/engine/AutoGainStage.h"
#include "support/AllocationCounter.h"
#include "support/EngineTestView.h"

using aureline::AutoGainMeter;
using aureline::AutoGainStage;
using View = aureline::test::EngineTestView;

namespace
{
constexpr double fs = 48000.0;
constexpr int blockSize = 256;
constexpr double blockSeconds = blockSize / fs;
constexpr int track = 0, staticMode = 1, snap = 2;
constexpr double trackRateLimit = 40.0; // dB per second

/** Runs the auto-gain stage the way the engine's block processing does: the meter's pre-stage on
    the input block, a stand-in "network" (a fixed gain and the engine's base latency), the
    post-stage on the output, then the gain. The stage is prepared as the engine prepares it. */
class StageRig
{
public:
    StageRig()
    {
        stage.prepare (fs);
        stage.setMeterDelay (latency, 4096);
        buffer.setSize (2, blockSize);
        before.setSize (2, blockSize);
        latencyLine.assign ((size_t) latency, { 0.0f, 0.0f });
        stage.setMode (track);
        stage.setEnabled (true);
    }

    /** Loudness change of the stand-in network in dB (positive: louder output). */
    double networkGainDb = 0.0;
    std::function<void()> afterBlock;
    /** The latency the engine reports, in model samples. */
    long latency = 256;
    AutoGainStage stage;
    juce::AudioBuffer<float> buffer, before;

    void runBlock()
    {
        const float networkGain = (float) std::pow (10.0, networkGainDb / 20.0);
        // Pink-ish program: a few sines, steady enough that every window measures alike.
        for (int i = 0; i < blockSize; ++i, ++sampleIndex)
        {
            const double t = (double) sampleIndex / fs;
            const float l = (float) (0.2 * std::sin (2 * 3.14159265358979 * 220.0 * t) + 0.1 * std::sin (2 * 3.14159265358979 * 1375.0 * t)
                                     + 0.05 * std::sin (2 * 3.14159265358979 * 5210.0 * t));
            const float r = (float) (0.2 * std::sin (2 * 3.14159265358979 * 330.0 * t) + 0.08 * std::sin (2 * 3.14159265358979 * 2750.0 * t));
            buffer.setSample (0, i, l);
            buffer.setSample (1, i, r);
        }

        stage.beginBlock();
        stage.feedInput (buffer, blockSize, latency);
        for (int i = 0; i < blockSize; ++i)
        {
            auto& slot = latencyLine[(size_t) linePos];
            const float outL = slot[0] * networkGain, outR = slot[1] * networkGain;
            slot = { buffer.getSample (0, i), buffer.getSample (1, i) };
            linePos = (linePos + 1) % (int) latencyLine.size();
            buffer.setSample (0, i, outL);
            buffer.setSample (1, i, outR);
        }
        stage.feedOutput (buffer, blockSize);
        before.makeCopyOf (buffer, true);
        stage.apply (buffer, blockSize, fs);
        if (afterBlock)
            afterBlock();
    }

    void run (double seconds)
    {
        const int blocks = (int) std::lround (seconds / blockSeconds);
        for (int b = 0; b < blocks; ++b)
            runBlock();
    }

    /** Runs until `done` holds, at most `limitSeconds`; returns the seconds it took (or -1). */
    double runUntil (const std::function<bool()>& done, double limitSeconds)
    {
        for (double t = 0.0; t < limitSeconds; t += blockSeconds)
        {
            runBlock();
            if (done())
                return t + blockSeconds;
        }
        return -1.0;
    }

    /** Gain applied to sample i of the latest block, from the output before and after the stage. */
    float appliedGain (int i, int channel = 0) const
    {
        return buffer.getSample (channel, i) / before.getSample (channel, i);
    }

private:
    std::vector<std::array<float, 2>> latencyLine;
    int linePos = 0;
    long sampleIndex = 0;
};

float gainOf (float db) { return std::pow (10.0f, db / 20.0f); }
} // namespace

// ---------------------------------------------------------------------------------------------

TEST (AutoGainStage, TrackFollowsTheMeasuredLossAndSnapAdoptsIt)
{
    StageRig rig;
    rig.networkGainDb = -4.0;
    rig.stage.setBaseDb (-1.0f);
    rig.run (20.0);

    // The meter sees the network's loss; Track corrects it on top of the base level.
    EXPECT_NEAR (rig.stage.getMeter().getGainDb(), 4.0, 0.05);
    EXPECT_NEAR (rig.stage.getTrackCorrectionDb(), 5.0, 0.1);
    EXPECT_NEAR (rig.stage.getAppliedGainDb(), -1.0 + rig.stage.getTrackCorrectionDb(), 0.01);
    EXPECT_FALSE (rig.stage.isSnapCapturing());

    const float reached = rig.stage.getTrackCorrectionDb();
    rig.stage.setMode (snap);
    rig.runBlock();
    EXPECT_FLOAT_EQ (rig.stage.getSnapOffsetDb(), reached);
    EXPECT_TRUE (rig.stage.isSnapValid());
    EXPECT_FALSE (rig.stage.isSnapCapturing());

    // Holding: the meter is no longer fed.
    const int window = rig.stage.getMeter().getWindowSamples();
    rig.run (1.0);
    EXPECT_EQ (rig.stage.getMeter().getWindowSamples(), window);
    EXPECT_NEAR (rig.stage.getAppliedGainDb(), -1.0 + reached, 0.01);
}

TEST (AutoGainStage, SnapCaptureTakesTwoSecondsOfWindowAndRestartsOnABaseMove)
{
    StageRig rig;
    rig.networkGainDb = -4.0;
    rig.stage.setMode (staticMode);
    rig.run (1.0);
    EXPECT_EQ (rig.stage.getMeter().getWindowSamples(), 0) << "Static feeds no meter";

    rig.stage.setMode (snap);
    const double took = rig.runUntil ([&] { return ! rig.stage.isSnapCapturing(); }, 5.0);
    // Collection starts after 0.2 s of output, then 2 s of window.
    EXPECT_GT (took, 2.0);
    EXPECT_LT (took, 2.4);
    EXPECT_TRUE (rig.stage.isSnapValid());
    EXPECT_NEAR (rig.stage.getSnapOffsetDb(), 4.0, 0.05);

    // A new capture that sees a 0.6 dB move of the base level 1.5 s in starts its 2 s over, and
    // stores its result relative to the new base.
    rig.stage.requestSnap();
    rig.runBlock();
    EXPECT_TRUE (rig.stage.isSnapCapturing());
    rig.run (1.5);
    rig.stage.setBaseDb (0.6f);
    const double afterMove = rig.runUntil ([&] { return ! rig.stage.isSnapCapturing(); }, 5.0);
    EXPECT_GT (afterMove, 1.95);
    EXPECT_LT (afterMove, 2.1);
    EXPECT_NEAR (rig.stage.getSnapOffsetDb(), 4.0 - 0.6, 0.05);
    rig.run (2.0);
    EXPECT_NEAR (rig.stage.getAppliedGainDb(), 4.0, 0.06);
}

TEST (AutoGainStage, SnapRequestsOnlyActInSnap)
{
    struct Case
    {
        int mode;
        bool startsCapture;
    };
    for (const Case c : { Case { track, false }, Case { staticMode, false }, Case { snap, true } })
    {
        SCOPED_TRACE (c.mode);
        StageRig rig;
        rig.networkGainDb = -3.0;
        rig.stage.setMode (c.mode);
        rig.run (8.0);
        ASSERT_FALSE (rig.stage.isSnapCapturing());
        const float correction = rig.stage.getTrackCorrectionDb();
        const int meterState = rig.stage.getMeter().getState();

        rig.stage.requestSnap();
        rig.runBlock();
        EXPECT_FALSE (View::snapRequested (rig.stage)) << "consumed in every mode";
        EXPECT_EQ (rig.stage.isSnapCapturing(), c.startsCapture);
        if (! c.startsCapture)
        {
            EXPECT_EQ (rig.stage.getMeter().getState(), meterState);
            EXPECT_NEAR (rig.stage.getTrackCorrectionDb(), correction, 0.01);
        }
    }
}

TEST (AutoGainStage, RestoredSnapOffsetIsClampedAndEndsACapture)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float stored, adopted;
    };
    for (const Case c : { Case { 3.5f, 3.5f }, Case { 20.0f, 15.0f }, Case { -20.0f, -15.0f }, Case { nan, 0.0f },
                          Case { inf, 0.0f }, Case { -inf, 0.0f } })
    {
        SCOPED_TRACE (c.stored);
        StageRig rig;
        rig.stage.setMode (snap);
        rig.run (0.5);
        ASSERT_TRUE (rig.stage.isSnapCapturing());

        rig.stage.requestSnapRestore (c.stored);
        rig.runBlock();
        EXPECT_FALSE (View::snapRestoreRequested (rig.stage));
        EXPECT_FALSE (rig.stage.isSnapCapturing());
        EXPECT_TRUE (rig.stage.isSnapValid());
        EXPECT_EQ (rig.stage.getSnapOffsetDb(), c.adopted);

        rig.run (3.0);
        EXPECT_NEAR (rig.stage.getAppliedGainDb(), c.adopted, 1e-3);
        EXPECT_TRUE (std::isfinite (rig.buffer.getSample (0, blockSize - 1)));
    }
}

TEST (AutoGainStage, TrackHysteresisAndRateLimit)
{
    {
        SCOPED_TRACE ("0.8 dB error: below the start threshold, nothing moves");
        StageRig rig;
        rig.networkGainDb = -0.8;
        rig.run (15.0);
        EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateReady);
        EXPECT_NEAR (rig.stage.getMeter().getGainDb(), 0.8, 0.05);
        EXPECT_EQ (rig.stage.getTrackCorrectionDb(), 0.0f);
        EXPECT_FALSE (rig.stage.isTrackCorrecting());
    }
    {
        SCOPED_TRACE ("1.2 dB error: moves until within 0.05 dB, then stops");
        StageRig rig;
        rig.networkGainDb = -1.2;
        float previous = 0.0f, largestStep = 0.0f;
        bool stoppedNearTarget = false;
        rig.afterBlock = [&] {
            const float now = rig.stage.getTrackCorrectionDb();
            largestStep = std::max (largestStep, std::abs (now - previous));
            if (now != previous && ! rig.stage.isTrackCorrecting())
                stoppedNearTarget = std::abs (rig.stage.getMeter().getGainDb() - now) < 0.1f;
            previous = now;
        };
        rig.run (25.0);
        EXPECT_NEAR (rig.stage.getTrackCorrectionDb(), 1.2, 0.06);
        EXPECT_FALSE (rig.stage.isTrackCorrecting());
        EXPECT_TRUE (stoppedNearTarget);
        EXPECT_LE (largestStep, trackRateLimit * blockSeconds * 1.0001);
    }
    {
        SCOPED_TRACE ("a 20 dB jump is followed at no more than 40 dB per second, and within a second");
        StageRig rig;
        rig.networkGainDb = -10.0;
        rig.run (25.0);
        ASSERT_NEAR (rig.stage.getTrackCorrectionDb(), 10.0, 0.1);

        // A newly loaded model 20 dB louder: the meter starts over and, once ready, reads
        // -10 dB at once, 20 dB away from the correction.
        rig.networkGainDb = +10.0;
        rig.stage.requestMeterReset();
        float previous = rig.stage.getTrackCorrectionDb(), largestStep = 0.0f;
        rig.afterBlock = [&] {
            largestStep = std::max (largestStep, std::abs (rig.stage.getTrackCorrectionDb() - previous));
            previous = rig.stage.getTrackCorrectionDb();
        };
        // 0.2 s of material in the recent window, then the way down, limited by the rate.
        const double took = rig.runUntil ([&] { return std::abs (rig.stage.getTrackCorrectionDb() + 10.0f) < 0.5f; }, 5.0);
        EXPECT_GT (took, 0.2 + 19.5 / trackRateLimit);
        EXPECT_LT (took, 1.0);
        rig.run (5.0);
        const double limit = trackRateLimit * blockSeconds;
        EXPECT_LE (largestStep, limit * 1.0001);
        EXPECT_GE (largestStep, limit * 0.999) << "the limit never engaged";
        EXPECT_NEAR (rig.stage.getTrackCorrectionDb(), -10.0, 0.1);
    }
}

TEST (AutoGainStage, CorrectionsAreClampedToFifteenDecibels)
{
    for (int mode : { track, snap })
    {
        SCOPED_TRACE (mode);
        StageRig rig;
        rig.networkGainDb = -25.0;
        rig.stage.setMode (mode);
        rig.run (30.0);
        EXPECT_NEAR (rig.stage.getMeter().getGainDb(), 25.0, 0.1);
        const float correction = mode == track ? rig.stage.getTrackCorrectionDb() : rig.stage.getSnapOffsetDb();
        EXPECT_LE (correction, 15.0f);
        EXPECT_GT (correction, 14.9f);
    }
}

TEST (AutoGainStage, BaseMoveClearsTheWindowAndTrackHoldsUntilItHasNewMaterial)
{
    StageRig rig;
    rig.networkGainDb = -3.0;
    rig.run (15.0);
    const float held = rig.stage.getTrackCorrectionDb();
    ASSERT_NEAR (held, 3.0, 0.1);
    const int fullWindow = rig.stage.getMeter().getWindowSamples();

    // Under half a decibel from the level of the last clearing, the window stays.
    rig.stage.setBaseDb (0.4f);
    rig.runBlock();
    EXPECT_GE (rig.stage.getMeter().getWindowSamples(), fullWindow - 256);
    EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateReady);

    rig.stage.setBaseDb (0.6f);
    rig.runBlock();
    EXPECT_LE (rig.stage.getMeter().getWindowSamples(), blockSize);
    EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateCollecting);

    // The meter is ready again after 2 s of material (what a Snap capture waits for). The new
    // error (the base took 0.6 dB of the network's loss) is inside Track's hysteresis, so the
    // correction stays and the output sits 0.6 dB higher.
    const double took = rig.runUntil ([&] {
        EXPECT_EQ (rig.stage.getTrackCorrectionDb(), held);
        return rig.stage.getMeter().getState() == AutoGainMeter::stateReady;
    }, 5.0);
    EXPECT_NEAR (took, 2.0, 0.02);
    rig.run (10.0);
    EXPECT_EQ (rig.stage.getTrackCorrectionDb(), held);
    EXPECT_NEAR (rig.stage.getAppliedGainDb(), 0.6 + held, 1e-3);

    // A move that also changes the network's loss by 3 dB: Track holds its correction until
    // 0.2 s of new material is in, then takes up the new one.
    rig.networkGainDb = -6.0;
    rig.stage.setBaseDb (0.0f);
    const float before = rig.stage.getTrackCorrectionDb();
    const double moved = rig.runUntil ([&] { return rig.stage.getTrackCorrectionDb() != before; }, 5.0);
    EXPECT_GE (moved, 0.2);
    EXPECT_LE (moved, 0.2 + 2 * blockSeconds);
    rig.run (1.0);
    EXPECT_NEAR (rig.stage.getTrackCorrectionDb(), 6.0, 0.1);
}

TEST (AutoGainStage, DisablingRampsBackToUnityOnce)
{
    StageRig rig;
    rig.stage.setMode (staticMode);
    rig.stage.setBaseDb (-3.0f);
    rig.run (3.0);
    ASSERT_NEAR (rig.stage.getAppliedGainDb(), -3.0, 1e-4);
    for (int i : { 0, 100, 255 })
        EXPECT_NEAR (rig.appliedGain (i), gainOf (-3.0f), 1e-4);

    // Back to unity in a straight line over 50 ms (2400 samples), across blocks.
    const float from = gainOf (View::lastAppliedGainDb (rig.stage));
    rig.stage.setEnabled (false);
    const int rampLength = 2400;
    for (int done = 0; done < rampLength; done += blockSize)
    {
        rig.runBlock();
        for (int i : { 0, 64, 128, 255 })
        {
            if (done + i < rampLength)
            {
                EXPECT_NEAR (rig.appliedGain (i), from + (1.0f - from) * (float) (done + i) / rampLength, 1e-4) << done + i;
            }
        }
        EXPECT_EQ (rig.stage.getAppliedGainDb(), 0.0f);
    }

    rig.runBlock();
    for (int ch : { 0, 1 })
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (rig.buffer.getSample (ch, i), rig.before.getSample (ch, i));
}

TEST (AutoGainStage, SmoothingMovesAboutThreePercentPerBlockAt48k)
{
    StageRig rig;
    rig.stage.setMode (staticMode);
    rig.run (0.1);
    ASSERT_EQ (rig.stage.getAppliedGainDb(), 0.0f);

    rig.stage.setBaseDb (-10.0f);
    rig.runBlock();
    const double k = 1.0 - std::exp (-256.0 / 7200.0);
    EXPECT_NEAR (k, 0.0349, 1e-4);
    EXPECT_NEAR (rig.stage.getAppliedGainDb(), -10.0 * k, 1e-5);
    // The block ramps from the previous gain (unity) to the new one.
    EXPECT_NEAR (rig.appliedGain (0), 1.0f, 1e-5);
    EXPECT_NEAR (rig.appliedGain (255), 1.0f + (gainOf ((float) (-10.0 * k)) - 1.0f) * 255.0f / 256.0f, 1e-5);
}

// While the gain moves, each block's ramp must end where the next block starts: a host's blocks
// (and so the stage's) can be thousands of samples long, and a ramp that drifts on its way steps
// at every block boundary. A constant input shows the gain itself; its line through the last
// two samples of a block must run into the first sample of the next.
TEST (AutoGainStage, AMovingGainRunsStraightAcrossTheBoundariesOfLongBlocks)
{
    AutoGainStage stage;
    stage.prepare (fs);
    stage.setMeterDelay (256, 4096);
    stage.setMode (staticMode);
    stage.setEnabled (true);

    const float level = 0.5f;
    const int lengths[] = { 4096, 8192, 3000, 16384, 6000, 12288 };
    std::vector<float> out;
    std::vector<size_t> starts;
    juce::AudioBuffer<float> buffer (1, 16384);
    for (int b = 0; b < 36; ++b)
    {
        // Automation of "gain" over the curve's range (0 to -1.83 dB), as a host sweeps it.
        stage.setBaseDb (-0.9f + 0.9f * (float) std::cos (0.37 * b));
        const int n = lengths[b % (int) std::size (lengths)];
        buffer.setSize (1, n, false, false, true);
        for (int i = 0; i < n; ++i)
            buffer.setSample (0, i, level);
        stage.beginBlock();
        stage.apply (buffer, n, fs);
        starts.push_back (out.size());
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
    }

    double worst = 0.0, moved = 0.0;
    for (size_t k = 2; k < starts.size(); ++k) // from the third block: the first ones start at their target
    {
        const size_t b = starts[k];
        worst = std::max (worst, std::abs ((double) out[b] - (2.0 * out[b - 1] - out[b - 2])));
        moved = std::max (moved, std::abs ((double) out[b] - out[starts[k - 1]]));
    }
    EXPECT_GT (moved / level, 0.01) << "the gain hardly moved: the test proves nothing";
    // Rounding of the samples' own gains only (a few parts in 10^7); a step of 10^-5 of the level
    // is -100 dB.
    EXPECT_LT (worst / level, 2e-6) << "the gain steps at a block boundary";
}

// A preparation starts the output at the gain the settings ask for: the first block after it
// applies its target at once (a bounce right after a host restored its session sounds as the
// same session does once it plays), and only later changes glide. With auto gain off, the first
// block passes untouched even when the stage last applied another gain.
TEST (AutoGainStage, FirstBlockAfterPreparationStartsAtItsTarget)
{
    struct Case
    {
        const char* name;
        int mode;
        float baseDb;
        float restoredSnapDb; // Snap only; NaN: none
        bool enabled;
        float expectedDb;
    };
    const float none = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = { { "Static", staticMode, -6.0f, none, true, -6.0f },
                           { "Snap with a restored offset", snap, -2.0f, 3.0f, true, 1.0f },
                           { "Snap before its capture", snap, -1.8f, none, true, -1.8f },
                           { "Track before it measured", track, -4.0f, none, true, -4.0f },
                           { "off", staticMode, -6.0f, none, false, 0.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StageRig rig;
        // Played before, at another gain: what a preparation must not glide from.
        rig.stage.setMode (staticMode);
        rig.stage.setBaseDb (-12.0f);
        rig.run (2.0);
        ASSERT_NEAR (rig.stage.getAppliedGainDb(), -12.0f, 0.01f);

        rig.stage.setMode ((float) c.mode);
        rig.stage.setBaseDb (c.baseDb);
        rig.stage.setEnabled (c.enabled);
        if (! std::isnan (c.restoredSnapDb))
            rig.stage.requestSnapRestore (c.restoredSnapDb);
        rig.stage.prepare (fs);
        rig.runBlock();
        EXPECT_NEAR (rig.stage.getAppliedGainDb(), c.expectedDb, 1e-4f);
        for (int i : { 0, 128, 255 })
            EXPECT_NEAR (rig.appliedGain (i), gainOf (c.expectedDb), 1e-4f) << i;

        // Later changes glide as ever.
        rig.stage.setBaseDb (c.baseDb - 10.0f);
        rig.runBlock();
        if (c.enabled)
            EXPECT_NEAR (rig.stage.getAppliedGainDb() - c.expectedDb, -10.0 * (1.0 - std::exp (-256.0 / 7200.0)), 0.05);
        else
            EXPECT_EQ (rig.stage.getAppliedGainDb(), 0.0f);
    }
}

TEST (AutoGainStage, ReEnablingInSnapCapturesAfresh)
{
    StageRig rig;
    rig.networkGainDb = -2.0;
    rig.stage.setMode (snap);
    rig.run (4.0);
    ASSERT_FALSE (rig.stage.isSnapCapturing());
    ASSERT_NEAR (rig.stage.getSnapOffsetDb(), 2.0, 0.05);

    rig.stage.setEnabled (false);
    rig.run (1.0);
    rig.networkGainDb = -6.0;
    rig.stage.setEnabled (true);
    rig.runBlock();
    EXPECT_TRUE (rig.stage.isSnapCapturing());
    EXPECT_EQ (rig.stage.getMeter().getWindowSamples(), 0);
    // The old offset holds while the new one is measured.
    EXPECT_NEAR (rig.stage.getSnapOffsetDb(), 2.0, 0.05);
    rig.run (3.0);
    EXPECT_FALSE (rig.stage.isSnapCapturing());
    EXPECT_NEAR (rig.stage.getSnapOffsetDb(), 6.0, 0.05);
}

// Switched off within a capture (on and off again inside a third of a second), the stage no longer
// says it captures: nothing is measured while it is off.
TEST (AutoGainStage, SwitchingOffEndsTheCaptureItReports)
{
    StageRig rig;
    rig.stage.setMode (snap);
    rig.run (0.3);
    ASSERT_TRUE (rig.stage.isSnapCapturing());
    rig.stage.setEnabled (false);
    rig.runBlock();
    EXPECT_FALSE (rig.stage.isSnapCapturing());
    rig.run (1.0);
    EXPECT_FALSE (rig.stage.isSnapCapturing());

    // On again: a new capture, reported as such.
    rig.stage.setEnabled (true);
    rig.runBlock();
    EXPECT_TRUE (rig.stage.isSnapCapturing());
}

TEST (AutoGainStage, MeterIsFedOnlyWhenTheModeMeasures)
{
    {
        SCOPED_TRACE ("pre-roll: input only, nothing reaches the window");
        StageRig rig;
        rig.stage.setPreRoll (true);
        rig.run (3.0);
        EXPECT_EQ (rig.stage.getMeter().getWindowSamples(), 0);
        EXPECT_TRUE (View::meterInputPushed (rig.stage.getMeter()));
        rig.stage.setPreRoll (false);
        rig.run (3.0);
        EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateReady);
    }
    {
        SCOPED_TRACE ("a model load clears the window");
        StageRig rig;
        rig.run (3.0);
        ASSERT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateReady);
        rig.stage.requestMeterReset();
        rig.runBlock();
        EXPECT_FALSE (View::meterResetRequested (rig.stage));
        EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateCollecting);
        EXPECT_LE (rig.stage.getMeter().getWindowSamples(), blockSize);
    }
    {
        SCOPED_TRACE ("a latency change re-delays the input and restarts collecting");
        StageRig rig;
        rig.run (3.0);
        ASSERT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateReady);
        ASSERT_EQ (rig.stage.getMeter().getInputDelay(), rig.latency);
        rig.latency = 1280;
        rig.runBlock();
        EXPECT_EQ (rig.stage.getMeter().getInputDelay(), rig.latency);
        EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateCollecting);
        rig.latency = 100000; // beyond the line: clamped to its length
        rig.runBlock();
        EXPECT_EQ (rig.stage.getMeter().getInputDelay(), View::meterRingSize (rig.stage.getMeter()));
    }
    {
        SCOPED_TRACE ("disabled: the meter is left alone and the audio untouched");
        StageRig rig;
        rig.stage.setEnabled (false);
        rig.run (3.0);
        EXPECT_EQ (rig.stage.getMeter().getState(), AutoGainMeter::stateIdle);
        EXPECT_FALSE (View::meterInputPushed (rig.stage.getMeter()));
        EXPECT_EQ (View::activeMode (rig.stage), -1);
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (rig.buffer.getSample (0, i), rig.before.getSample (0, i));
    }
}

TEST (AutoGainStage, NonFiniteInputsNeverReachTheGain)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float base : { nan, inf, -inf, 1e30f })
    {
        SCOPED_TRACE (base);
        StageRig rig;
        rig.run (3.0);
        rig.stage.setBaseDb (base);
        rig.run (0.5);
        rig.stage.setBaseDb (-1.0f);
        rig.run (0.5);
        EXPECT_TRUE (std::isfinite (rig.stage.getAppliedGainDb()));
        EXPECT_TRUE (std::isfinite (rig.stage.getTrackCorrectionDb()));
        for (int i = 0; i < blockSize; ++i)
            ASSERT_TRUE (std::isfinite (rig.buffer.getSample (0, i)));
    }
    {
        SCOPED_TRACE ("a broken meter sum");
        StageRig rig;
        rig.networkGainDb = -3.0;
        rig.run (4.0);
        View::meterInputSum (View::meter (rig.stage)) = nan;
        rig.runBlock();
        EXPECT_TRUE (std::isfinite (rig.stage.getTrackCorrectionDb()));
        EXPECT_TRUE (std::isfinite (rig.stage.getAppliedGainDb()));
    }
}

TEST (AutoGainStage, BlocksRunWithoutHeapOrLocks)
{
    if (! aureline::test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    StageRig rig;
    rig.networkGainDb = -3.0;
    rig.run (0.5); // warm-up

    long heap = 0, locks = 0;
    {
        aureline::test::AllocationCounter counter;
        rig.run (3.0);
        rig.stage.setMode (snap);
        rig.run (3.0);
        rig.stage.requestSnap();
        rig.stage.setBaseDb (-1.0f);
        rig.run (0.5);
        rig.stage.requestSnapRestore (2.0f);
        rig.stage.requestMeterReset();
        rig.stage.setMode (staticMode);
        rig.run (0.5);
        rig.stage.setMode (track);
        rig.stage.setEnabled (false);
        rig.run (0.5);
        rig.stage.setEnabled (true);
        rig.run (0.5);
        heap = counter.heapCalls();
        locks = counter.locks();
    }
    EXPECT_EQ (heap, 0);
    EXPECT_EQ (locks, 0);
}
