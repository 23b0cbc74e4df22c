// The processor's output must stay as smooth as the signal itself at the moments the engine is
// busy or fresh: a quality or dual-mono switch (the network is replaced) and blocks that cannot
// run (another thread holds the engine's mutex). Measured as an ear catches a click: the worst
// second difference of the output around the event against the steady output's own, on a
// -18 dBFS 100 Hz sine through the shipped networks at "gain" 1, offline and paced as a host
// plays in real time, at every rate family and at host blocks that do and do not fit the model
// block.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/AurelineProcessor.h"
#include "core/base/ModuleContext.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ProcessorRig.h"

using aureline::AurelineProcessor;
using View = aureline::test::EngineTestView;

namespace
{
constexpr double toneHz = 100.0;
const float toneAmplitude = std::pow (10.0f, -18.0f / 20.0f);
constexpr float gain = 1.0f;
// The stretch of steady output each event is compared with, on either side of it.
constexpr double steadySeconds = 0.3;

enum class Pace
{
    offline,
    realTime
};

void setParameter (AurelineProcessor& processor, const char* id, float value)
{
    auto* p = processor.getValueTreeState().getParameter (id);
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}

double decibelsOf (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1e-30));
}

/** Plays a stereo sine (the same on both channels) through a processor in host blocks, paced as
    a host plays in real time or at full speed (in real-time mode waiting after each block in
    which the engine was not settled until its housekeeping thread has served what it was asked),
    and keeps the output of both channels and, per sample, whether the engine was settled after
    the block that made it (ready, and no switch waiting for the output to fade). */
class TonePlayer
{
public:
    using Process = std::function<void (juce::AudioBuffer<float>&)>;

    TonePlayer (AurelineProcessor& processorToPlay, int blockSize, bool pacedLikeAHost, Process processToUse = {})
        : processor (processorToPlay),
          rate (processorToPlay.getSampleRate()),
          block (blockSize),
          paced (pacedLikeAHost),
          process (std::move (processToUse)),
          buffer (2, blockSize)
    {
        if (! process)
            process = [this] (juce::AudioBuffer<float>& b) {
                juce::MidiBuffer midi;
                processor.processBlock (b, midi);
            };
    }

    void playBlocks (long count)
    {
        for (long b = 0; b < count; ++b)
        {
            for (int k = 0; k < block; ++k)
            {
                const float v = (float) input (played + k);
                buffer.setSample (0, k, v);
                buffer.setSample (1, k, v);
            }
            process (buffer);
            const bool settled = processor.getEngine().isReady() && ! processor.getEngine().isSwitchPending();
            for (int c = 0; c < 2; ++c)
                out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + block);
            settledAfter.insert (settledAfter.end(), (size_t) block, settled);
            played += block;
            if (paced)
                std::this_thread::sleep_until (started + std::chrono::microseconds ((long) (1.0e6 * (double) played / rate)));
            else if (! settled && ! processor.isNonRealtime() && ! housekeepingStuck)
            {
                // The housekeeping thread's turn. Played on meanwhile, the blocks would use up
                // the audio a player may play at a pace set by the machine's load: a slow load
                // (a sanitizer build on a busy machine) would look like a network never heard.
                housekeepingStuck = ! aureline::test::waitFor ([&] { return ! View::housekeepingWorkPending (View::engine (processor)); });
                EXPECT_FALSE (housekeepingStuck) << "the housekeeping thread did not serve its requests within a minute";
            }
        }
    }

    /** Plays until `done` holds after a block, at most `seconds` of audio; whether it held. */
    template <typename Condition>
    bool playUntil (Condition done, double seconds)
    {
        const long limit = played + samples (seconds);
        while (played < limit)
        {
            playBlocks (1);
            if (done())
                return true;
        }
        return false;
    }

    /** Plays until the output has been wet and steady for `steadySeconds`: long enough after the
        latest block in which the engine was not ready or held a switch for a full latency of
        the network's output and the fade back in to have passed; at most a minute of audio. */
    bool playUntilSteady()
    {
        const double settle = processor.getLatencySamples() / rate + 0.05 + steadySeconds + 0.05;
        return playUntil ([&] { return settledThroughout (settle); }, 60.0);
    }

    /** The largest |x[i+1] - 2 x[i] + x[i-1]| of either channel with all three samples in
        [from, to). */
    double worstSecondDifference (long from, long to) const
    {
        double worst = 0.0;
        for (const auto& x : out)
            for (long i = std::max (from, 0L) + 1; i + 1 < to && i + 1 < (long) x.size(); ++i)
                worst = std::max (worst, (double) std::abs (x[(size_t) i + 1] - 2.0f * x[(size_t) i] + x[(size_t) i - 1]));
        return worst;
    }

    /** The largest difference between the output and the input delayed by the latency over
        [from, to), relative to the tone's amplitude: how far the output is from the dry path. */
    double distanceFromDry (long from, long to) const
    {
        const int latency = processor.getLatencySamples();
        double largest = 0.0;
        for (long i = std::max (from, (long) latency); i < to; ++i)
            largest = std::max (largest, std::abs ((double) out[0][(size_t) i] - input (i - latency)));
        return largest / toneAmplitude;
    }

    /** Samples since `from` that came out of a block after which the engine was not ready. */
    long notReadySince (long from) const
    {
        return std::count (settledAfter.begin() + from, settledAfter.end(), false);
    }

    long samplesPlayed() const { return played; }
    long samples (double seconds) const { return (long) (seconds * rate); }

private:
    double input (long i) const { return toneAmplitude * std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double) i / rate); }

    bool settledThroughout (double seconds) const
    {
        const long from = played - samples (seconds);
        return from >= 0 && std::all_of (settledAfter.begin() + from, settledAfter.end(), [] (bool s) { return s; });
    }

    AurelineProcessor& processor;
    const double rate;
    const int block;
    const bool paced;
    Process process;
    juce::AudioBuffer<float> buffer;
    std::vector<float> out[2];
    std::vector<bool> settledAfter;
    long played = 0;
    bool housekeepingStuck = false; // waited for once in vain: not again at every block
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

/** Lets `event` happen between two blocks, plays until the output is wet and steady again, and
    returns the worst second difference from the event on against the steady output's own on
    either side of it (the larger), both in dB relative to the tone's amplitude. The output
    must be wet before and after. */
struct Smoothness
{
    double worstDb = 0.0, steadyDb = 0.0;

    double excessDb() const { return worstDb - steadyDb; }
};

Smoothness measureAround (TonePlayer& player, const std::function<void()>& event)
{
    const long steadyFrom = player.samplesPlayed() - player.samples (steadySeconds);
    const long eventAt = player.samplesPlayed();
    event();
    const bool steadyAgain = player.playUntilSteady();
    const long end = player.samplesPlayed(), steadyAgainFrom = end - player.samples (steadySeconds);
    EXPECT_TRUE (steadyAgain) << "not wet again within a minute";
    // At "gain" 1 the network moves the tone by a third of its amplitude or more: a processor
    // stuck on its dry path would not.
    EXPECT_GT (player.distanceFromDry (steadyFrom, eventAt), 0.1) << "dry before";
    EXPECT_GT (player.distanceFromDry (steadyAgainFrom, end), 0.1) << "dry after";

    // The event's window starts two samples early, so a step right at the event counts in it.
    const double steady = std::max (player.worstSecondDifference (steadyFrom, eventAt), player.worstSecondDifference (steadyAgainFrom, end));
    return { decibelsOf (player.worstSecondDifference (eventAt - 2, end) / toneAmplitude), decibelsOf (steady / toneAmplitude) };
}

const char* describe (Pace pace)
{
    return pace == Pace::offline ? "offline" : "real time";
}

struct ShippedNetworks : ::testing::Test
{
    void SetUp() override
    {
        const auto folder = aureline::test::builtBundleModuleFolder();
        ASSERT_FALSE (folder.empty()) << "build the target AURELINE_VST3: its model files are the networks under test";
        aureline::ModuleContext::useModuleDirectory (folder);
    }

    juce::ScopedJuceInitialiser_GUI juce;
};
} // namespace

// ---- quality and dual-mono switches ------------------------------------------------------------

using SwitchCase = std::tuple<double, int, Pace>;

struct ProcessorContinuitySwitch : ShippedNetworks, ::testing::WithParamInterface<SwitchCase>
{
};

// The processor fades to dry, the engine replaces the network, and the wet signal returns by a
// fade once the new network's output is real (never over the silence a new stream starts with,
// which at the resampled rates lasts longer than the latency by the chunk the restart fell in):
// no sample around the switch bends further than the steady output's own, within 6 dB.
TEST_P (ProcessorContinuitySwitch, QualityAndDualMonoSwitchesAreAsSmoothAsTheSteadySignal)
{
    const auto [rate, block, pace] = GetParam();
    AurelineProcessor processor;
    setParameter (processor, "gain", gain);
    processor.setNonRealtime (pace == Pace::offline);
    processor.setPlayConfigDetails (2, 2, rate, block);
    processor.prepareToPlay (rate, block);

    TonePlayer player (processor, block, pace == Pace::realTime);
    ASSERT_TRUE (player.playUntilSteady()) << "the network never played";

    const struct
    {
        const char* id;
        const char* name;
    } switches[] = { { "quality_mode", "quality PRO to LITE" }, { "enable_dual_mono", "dual mono off" } };
    for (const auto& s : switches)
    {
        const auto figures = measureAround (player, [&] {
            setParameter (processor, s.id, 0.0f);
            player.playBlocks (1); // the engine takes the switch up with the next block and holds it
            EXPECT_TRUE (processor.getEngine().isSwitchPending()) << s.name;
        });
        std::printf ("[ switch   ] %s, %.0f Hz, blocks of %d, %s: worst second difference %.1f dB, steady %.1f dB (%+.1f dB)\n",
                     s.name, rate, block, describe (pace), figures.worstDb, figures.steadyDb, figures.excessDb());
        EXPECT_LE (figures.excessDb(), 6.0) << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, ProcessorContinuitySwitch,
                          ::testing::Combine (::testing::Values (22050.0, 44100.0, 48000.0, 96000.0, 192000.0),
                                              ::testing::Values (64, 333, 512, 1024),
                                              ::testing::Values (Pace::offline, Pace::realTime)),
                          [] (const ::testing::TestParamInfo<SwitchCase>& param)
                          {
                              return std::to_string ((int) std::get<0> (param.param)) + "Hz_" + std::to_string (std::get<1> (param.param))
                                     + (std::get<2> (param.param) == Pace::offline ? "_offline" : "_realtime");
                          });

// ---- blocks that cannot run --------------------------------------------------------------------

namespace
{
/** Host blocks that hold at least one model block (256 model samples) at `rate`. */
int blocksForOneModelBlock (double rate, int block)
{
    const double modelSamplesPerHostSample = rate > 100000.0 ? 0.5 : rate < 30000.0 ? 2.0 : 1.0;
    return (int) std::ceil (256.0 / modelSamplesPerHostSample / block);
}
} // namespace

using ProcessorContinuityNotReady = ShippedNetworks;

// Another thread holds the engine's mutex (as a load, a re-prime or a weight update does) while
// the host plays in real time: the blocks that find it taken cannot run, and what they leave in
// the output is silence. The output must leave the wet signal without a step (it bends away
// towards the dry path, continuing the wet signal's last value and slope) and come back by a
// fade once the network runs again: as smooth as the steady output, within 6 dB, for a hold of
// one model block and for a long one, at native and resampled rates and blocks that do and do
// not fit the model block.
TEST_F (ProcessorContinuityNotReady, HeldMutexOnTheCpuPathLeavesAndRejoinsTheWetSignalSmoothly)
{
    struct Case
    {
        double rate;
        int block;
    };
    const Case cases[] = { { 48000.0, 512 }, { 48000.0, 64 }, { 44100.0, 333 }, { 96000.0, 1000 }, { 22050.0, 333 }, { 192000.0, 1024 } };
    for (const auto& c : cases)
        for (const bool longHold : { false, true })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, blocks of " << c.block << (longHold ? ", long hold" : ", short hold"));
            AurelineProcessor processor;
            setParameter (processor, "gain", gain);
            processor.setPlayConfigDetails (2, 2, c.rate, c.block);
            processor.prepareToPlay (c.rate, c.block);
            // Real time, but not paced: nothing here waits for the housekeeping thread's timing.
            TonePlayer player (processor, c.block, false);
            ASSERT_TRUE (player.playUntilSteady()) << "the network never played";

            const long heldFrom = player.samplesPlayed();
            const auto figures = measureAround (player, [&] {
                aureline::test::LockHolder holder (View::mutex (View::engine (processor)));
                const int held = longHold ? (int) player.samples (0.1) / c.block : blocksForOneModelBlock (c.rate, c.block);
                player.playBlocks (held);
            });
            EXPECT_GT (player.notReadySince (heldFrom), 0) << "no block found the mutex taken";
            std::printf ("[ held     ] CPU path, %.0f Hz, blocks of %d, %s hold: worst second difference %.1f dB, steady %.1f dB (%+.1f dB)\n",
                         c.rate, c.block, longHold ? "long" : "short", figures.worstDb, figures.steadyDb, figures.excessDb());
            EXPECT_LE (figures.excessDb(), 6.0);
        }
}

// The same on the GPU path (the test back end, 48 kHz, blocks of 512): its blocks only try the
// engine's mutex too, and a block that finds it taken is not run.
TEST_F (ProcessorContinuityNotReady, HeldMutexOnTheGpuPathLeavesAndRejoinsTheWetSignalSmoothly)
{
    constexpr int block = 512;
    for (const bool longHold : { false, true })
    {
        SCOPED_TRACE (longHold ? "long hold" : "short hold");
        aureline::test::TestEngine backend;
        aureline::test::ProcessorRig rig (backend.engine.get(), block, gain);
        ASSERT_TRUE (rig.start());
        auto& processor = *rig.processor;
        ASSERT_EQ (processor.getEngine().getEngineStatus(), aureline::engineStatusGpu);

        TonePlayer player (processor, block, false, [&] (juce::AudioBuffer<float>& b) { rig.play (b); });
        ASSERT_TRUE (player.playUntilSteady()) << "the network never played";

        const long heldFrom = player.samplesPlayed();
        const auto figures = measureAround (player, [&] {
            aureline::test::LockHolder holder (View::mutex (View::engine (processor)));
            player.playBlocks (longHold ? 10 : 1);
        });
        EXPECT_EQ (processor.getEngine().getEngineStatus(), aureline::engineStatusGpu);
        EXPECT_GT (player.notReadySince (heldFrom), 0) << "no block found the mutex taken";
        std::printf ("[ held     ] GPU path, 48000 Hz, blocks of 512, %s hold: worst second difference %.1f dB, steady %.1f dB (%+.1f dB)\n",
                     longHold ? "long" : "short", figures.worstDb, figures.steadyDb, figures.excessDb());
        EXPECT_LE (figures.excessDb(), 6.0);
    }
}
