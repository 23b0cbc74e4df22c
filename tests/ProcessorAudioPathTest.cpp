#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <ebur128.h>

#include "core/AurelineProcessor.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ProcessorRig.h"

using aureline::AurelineProcessor;
using aureline::test::ModelBundle;
using View = aureline::test::EngineTestView;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int rampSteps = 2400; // 50 ms at 48 kHz

    bool waitUntilReady (AurelineProcessor& processor, int timeoutMs = 60000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (processor.getEngine().isReady() && ! processor.getEngine().isWeightsUpdatePending())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return false;
    }

    void setParameter (AurelineProcessor& processor, const char* id, float value)
    {
        auto* p = processor.getValueTreeState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    /** Runs a constant input through the processor and returns the output of channel 0. */
    std::vector<float> render (AurelineProcessor& processor, int numSamples, int blockSize, float level = 0.25f)
    {
        std::vector<float> out;
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int done = 0; done < numSamples; done += blockSize)
        {
            const int n = std::min (blockSize, numSamples - done);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, n);
            processor.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }
        return out;
    }

    /** The engine learns from its first block that the input is stereo and re-primes its
        network for two streams in the background; until then it is not ready. Play one block,
        let the re-prime finish, then start again from a fresh preparation, as a host does
        when the transport starts. */
    void warmUpForStereo (AurelineProcessor& processor, double sampleRate = rate, int blockSize = 512)
    {
        render (processor, blockSize, blockSize);
        ASSERT_TRUE (waitUntilReady (processor));
        processor.prepareToPlay (sampleRate, blockSize);
    }

    /** A throw-away bundle whose sixteen model files all hold one test network pair, for the
        processors of the test to take their model files from; the runtime loaded. */
    std::unique_ptr<ModelBundle> makeCurrentBundle (const std::string& network)
    {
        auto bundle = std::make_unique<ModelBundle>();
        bundle->installEverywhere (aureline::test::testModelPath (network + "_hyper.onnx"),
                                   aureline::test::testModelPath (network + "_audio.onnx"));
        EXPECT_TRUE (aureline::test::loadOnnxRuntime());
        return bundle;
    }

    /** With AURELINE_CURVES_DIR set, a test that measures a curve shown in docs/ also writes it
        there as `name`.csv: the first row names the columns, one row per sample. */
    void writeCurve (const std::string& name, const std::vector<std::string>& columns, const std::vector<std::vector<double>>& rows)
    {
        const char* folder = std::getenv ("AURELINE_CURVES_DIR");
        if (folder == nullptr || *folder == 0)
            return;
        std::FILE* f = std::fopen ((std::string (folder) + "/" + name + ".csv").c_str(), "w");
        ASSERT_NE (f, nullptr) << folder;
        for (size_t i = 0; i < columns.size(); ++i)
            std::fprintf (f, "%s%s", i > 0 ? "," : "", columns[i].c_str());
        std::fprintf (f, "\n");
        for (const auto& row : rows)
            for (size_t i = 0; i < row.size(); ++i)
                std::fprintf (f, "%.6g%s", row[i], i + 1 < row.size() ? "," : "\n");
        std::fclose (f);
    }

    struct ProcessorAudioPathTest : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };
}

// The "gain_scale" network outputs (1 + gain) x input, so with "gain" at 1 the wet signal is
// twice the dry one and the output reveals the wet gain of the cross-fade sample by sample:
// out = dry x (1 + wet gain).
TEST_F (ProcessorAudioPathTest, StartsDryThenFadesInAfterAFullLatencyAndBypassFadesOutThenStopsTheEngine)
{
    const auto bundle = makeCurrentBundle ("gain_scale");
    AurelineProcessor processor ({ bundle->moduleFolder(), {} });
    setParameter (processor, "gain", 1.0f);
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitUntilReady (processor));
    warmUpForStereo (processor);
    const int latency = processor.getLatencySamples();
    ASSERT_EQ (latency, 256);

    const auto out = render (processor, 8192, 512);
    // Until the engine has produced a full latency of output the signal is the dry one alone
    // (zeros while the delay line fills, then the input level).
    for (int i = 0; i < 2 * latency; ++i)
        ASSERT_NEAR (out[(size_t) i], i < latency ? 0.0f : 0.25f, 1e-6f) << i;

    // Then the wet gain rises linearly to 1 over 50 ms, never overshooting.
    int fadeStart = -1, fadeEnd = -1;
    for (int i = 0; i < (int) out.size(); ++i)
    {
        const float wetGain = out[(size_t) i] / 0.25f - 1.0f;
        ASSERT_LE (wetGain, 1.0f + 1e-4f);
        if (fadeStart < 0 && i >= latency && wetGain > 1e-5f)
            fadeStart = i;
        if (fadeEnd < 0 && wetGain >= 1.0f - 1e-4f)
            fadeEnd = i;
    }
    ASSERT_GE (fadeStart, 2 * latency);
    ASSERT_GT (fadeEnd, fadeStart);
    // The ramp steps once per sample: the fade takes its 2400 steps whatever the blocks.
    EXPECT_GE (fadeEnd - fadeStart, rampSteps - 512);
    EXPECT_LE (fadeEnd - fadeStart, rampSteps + 512);

    // Bypass: the wet gain falls to 0 over 50 ms, after which the output is exactly the dry path.
    setParameter (processor, "host_bypass", 1.0f);
    const auto bypassed = render (processor, 8192, 512);
    float previous = 2.0f;
    for (size_t i = 0; i < bypassed.size(); ++i)
    {
        const float wetGain = bypassed[i] / 0.25f - 1.0f;
        ASSERT_LE (wetGain, previous + 1e-6f) << i;
        previous = wetGain;
    }
    for (size_t i = rampSteps + 512; i < bypassed.size(); ++i)
        ASSERT_EQ (bypassed[i], 0.25f) << i;

    // Idle: the engine is no longer called, so it never sees these (odd-sized) blocks.
    const int engineBlock = View::hostBlockSize (processor.getEngine());
    render (processor, 777, 777);
    EXPECT_EQ (View::hostBlockSize (processor.getEngine()), engineBlock);

    // Bypass off: the engine restarts; the output stays dry until it has delivered a full
    // latency of output, then fades back in.
    setParameter (processor, "host_bypass", 0.0f);
    const auto resumed = render (processor, 8192, 512);
    for (int i = 0; i < latency; ++i)
        ASSERT_EQ (resumed[(size_t) i], 0.25f) << i;
    EXPECT_NEAR (resumed.back(), 0.5f, 1e-4f);
}

TEST_F (ProcessorAudioPathTest, OfflineRenderingIsWetFromTheFirstBlock)
{
    const auto bundle = makeCurrentBundle ("gain_scale");
    AurelineProcessor processor ({ bundle->moduleFolder(), {} });
    setParameter (processor, "gain", 1.0f);
    processor.setNonRealtime (true);
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitUntilReady (processor));
    warmUpForStereo (processor);

    // No start countdown and no fade: from the first sample the engine delivers, the output is
    // the engine's (whose own silence gate opens smoothly), never the dry signal.
    const auto out = render (processor, 8192, 512);
    for (int i = 256; i < 512; ++i)
        ASSERT_NE (out[(size_t) i], 0.25f) << i;
    EXPECT_NEAR (out.back(), 0.5f, 1e-4f);
}

// With a network that passes its input unchanged, wet and dry are the same signal delayed by the
// same latency, so no fade may change a single sample: any misalignment would comb-filter.
TEST_F (ProcessorAudioPathTest, WetAndDryStayAlignedThroughEveryFade)
{
    const auto bundle = makeCurrentBundle ("identity");
    AurelineProcessor processor ({ bundle->moduleFolder(), {} });
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitUntilReady (processor));
    const int latency = processor.getLatencySamples();

    juce::MidiBuffer midi;
    std::vector<float> in, out;
    const int blockSizes[] = { 512, 100, 441, 512, 256, 1, 333 };
    int phase = 0;
    for (int round = 0; round < 60; ++round)
    {
        if (round == 20)
            setParameter (processor, "host_bypass", 1.0f);
        if (round == 23)
            setParameter (processor, "host_bypass", 0.0f); // reverses mid-ramp
        if (round == 40)
            setParameter (processor, "host_bypass", 1.0f);

        const int n = blockSizes[round % 7];
        juce::AudioBuffer<float> buffer (2, n);
        for (int k = 0; k < n; ++k, ++phase)
        {
            const float v = 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 997.0f * (float) phase / (float) rate);
            buffer.setSample (0, k, v);
            buffer.setSample (1, k, -v);
            in.push_back (v);
        }
        processor.processBlock (buffer, midi);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
    }

    for (size_t i = (size_t) latency; i < out.size(); ++i)
        ASSERT_NEAR (out[i], in[i - (size_t) latency], 1e-5f) << i;
}

// Another thread holds the engine mutex, as a model load or weight update would, for 100 host
// blocks: no processBlock waits for it (each returns well within its block's time), the output
// is what a not-ready engine gives (the input delayed by the reported latency, exactly), the
// latency stays, and the first block after the lock is free runs the network again.
TEST_F (ProcessorAudioPathTest, HeldEngineMutexNeverStallsTheAudioThread)
{
    const auto bundle = makeCurrentBundle ("identity");
    AurelineProcessor processor ({ bundle->moduleFolder(), {} });
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitUntilReady (processor));
    warmUpForStereo (processor);
    const int latency = processor.getLatencySamples();
    render (processor, 48000, 512); // fully wet
    ASSERT_TRUE (processor.getEngine().isReady());

    std::mutex& engineMutex = View::mutex (View::engine (processor));
    std::atomic<bool> held { false }, release { false };
    std::thread holder ([&] {
        const std::lock_guard<std::mutex> lock (engineMutex);
        held = true;
        while (! release)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    });
    // A failed assertion returns early: the holder must still be let go and joined.
    struct Releaser
    {
        std::atomic<bool>& release;
        std::thread& holder;
        ~Releaser()
        {
            release = true;
            if (holder.joinable())
                holder.join();
        }
    } releaser { release, holder };
    while (! held)
        std::this_thread::yield();

    // The dry signal the output must carry: a sine, delayed by the latency.
    std::vector<float> input;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, 512);
    auto fill = [&] {
        for (int k = 0; k < 512; ++k)
        {
            const auto t = (float) input.size();
            const float v = 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 441.0f * t / (float) rate);
            input.push_back (v);
            buffer.setSample (0, k, v);
            buffer.setSample (1, k, v);
        }
    };
    // One block before, so the delay line holds a full latency of the sine.
    fill();
    processor.processBlock (buffer, midi);

    // Every block returns while the holder still has the mutex, so none of them waited for it;
    // how long a block takes is the benchmarks' business, only printed here.
    const double budgetMs = 512.0 / rate * 1000.0;
    const auto busyBefore = View::busyBlocks (View::engine (processor));
    const auto runsBefore = View::cpuBlockRuns (View::engine (processor));
    double longestMs = 0.0;
    for (int block = 0; block < 100; ++block)
    {
        fill();
        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (buffer, midi);
        const double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        longestMs = std::max (longestMs, ms);
        ASSERT_FALSE (processor.getEngine().isReady()) << "block " << block;
        ASSERT_EQ (processor.getLatencySamples(), latency);
        const size_t first = input.size() - 512;
        for (int k = 0; k < 512; ++k)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (buffer.getSample (c, k), input[first + (size_t) k - (size_t) latency]) << "block " << block << ", sample " << k;
    }
    std::printf ("[ held mutex ] 100 blocks of %.2f ms: longest processBlock %.3f ms\n", budgetMs, longestMs);
    EXPECT_EQ (View::busyBlocks (View::engine (processor)) - busyBefore, 100);
    EXPECT_EQ (View::cpuBlockRuns (View::engine (processor)), runsBefore);

    release = true;
    holder.join();
    fill();
    processor.processBlock (buffer, midi);
    EXPECT_EQ (View::cpuBlockRuns (View::engine (processor)), runsBefore + 1);
    EXPECT_EQ (View::busyBlocks (View::engine (processor)) - busyBefore, 100);
    EXPECT_TRUE (processor.getEngine().isReady());
}

// Where the network's output stops in the middle of the wet signal (blocks that find the
// engine's mutex taken), the output leaves the wet signal along a bridge to the dry path. Through
// "gain_scale" at "gain" 1 the wet signal is twice the dry one, so the difference the bridge
// carries on is the input itself. On a 30 Hz tone, whose slope the bridge can follow within the
// difference's own size, the output meets the dry path (to 1 % of the difference) where a 5 ms
// bridge from the wet signal's last value and slope meets it: a bridge half or twice as long
// meets it at about half or twice the time. On steep signals (a 2 kHz tone, noise) the output
// never strays from the dry path further than the wet signal did in the 100 ms before; carried
// on for 5 ms, their slope took it 2 to 160 times as far. Real time, blocks of 100, at a native
// and a resampled rate.
TEST_F (ProcessorAudioPathTest, TheBridgeToTheDryPathLastsFiveMillisecondsAndStaysWithinTheSignalsItJoins)
{
    const auto bundle = makeCurrentBundle ("gain_scale");
    constexpr int block = 100;
    enum class Material
    {
        lowTone,
        highTone,
        noise
    };
    for (const double r : { 48000.0, 192000.0 })
        for (const auto material : { Material::lowTone, Material::highTone, Material::noise })
        {
            const char* name = material == Material::lowTone ? "30 Hz" : material == Material::highTone ? "2 kHz" : "noise";
            SCOPED_TRACE (testing::Message() << r << " Hz, " << name);
            AurelineProcessor processor ({ bundle->moduleFolder(), {} });
            setParameter (processor, "gain", 1.0f);
            processor.setPlayConfigDetails (2, 2, r, block);
            processor.prepareToPlay (r, block);

            std::mt19937 random (3);
            std::uniform_real_distribution<float> noise (-0.25f, 0.25f);
            std::vector<float> input, output;
            std::vector<int> missingFrom; // per block: the engine's first sample that is not the network's
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            auto play = [&] (double seconds) {
                for (long end = (long) input.size() + (long) (seconds * r); (long) input.size() < end;)
                {
                    for (int k = 0; k < block; ++k)
                    {
                        const double t = (double) input.size() / r;
                        const float v = material == Material::noise ? noise (random)
                                                                    : 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi
                                                                                                * (material == Material::lowTone ? 30.0 : 2000.0) * t);
                        input.push_back (v);
                        buffer.setSample (0, k, v);
                        buffer.setSample (1, k, v);
                    }
                    processor.processBlock (buffer, midi);
                    output.insert (output.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
                    missingFrom.push_back (processor.getEngine().firstMissingSample());
                }
            };
            ASSERT_TRUE (waitUntilReady (processor));
            ASSERT_NO_FATAL_FAILURE (warmUpForStereo (processor, r, block));

            play (0.3); // a latency, the fade in, and 100 ms of the wet signal
            {
                aureline::test::LockHolder holder (View::mutex (View::engine (processor)));
                play (0.15);
            }
            const int latency = processor.getLatencySamples();
            auto difference = [&] (long i) { return (double) output[(size_t) i] - (i >= latency ? input[(size_t) (i - latency)] : 0.0); };

            long bridgeFrom = -1;
            for (size_t b = 0; b < missingFrom.size() && bridgeFrom < 0; ++b)
                if (missingFrom[b] < block)
                    bridgeFrom = (long) b * block + missingFrom[b];
            const long window = (long) (0.1 * r), held = (long) (0.1 * r);
            ASSERT_GE (bridgeFrom, (long) (0.25 * r)) << "the wet signal stopped before it had played";
            ASSERT_LE (bridgeFrom + held, (long) output.size());

            double before = 0.0, during = 0.0;
            for (long i = bridgeFrom - window; i < bridgeFrom; ++i)
                before = std::max (before, std::abs (difference (i)));
            for (long i = bridgeFrom; i < bridgeFrom + held; ++i)
                during = std::max (during, std::abs (difference (i)));
            ASSERT_GT (before, 0.2) << "the wet signal is not twice the dry one";
            std::printf ("[ bridge   ] %.0f Hz, %s: largest difference from the dry path %.3f during the bridge, %.3f before\n", r,
                         name, during, before);
            EXPECT_LE (during, before * 1.0001);

            if (material == Material::lowTone)
            {
                // Where the output meets the dry path: the last sample of the hold further from
                // it than 1 % of the difference, against a 5 ms bridge from the same start.
                const double e0 = difference (bridgeFrom - 1), s0 = e0 - difference (bridgeFrom - 2), T = 0.005 * r;
                long expectedMeet = 0, meet = 0;
                for (long t = 1; t <= held; ++t)
                {
                    if (std::abs ((e0 + (s0 + e0 / T) * (double) t) * std::exp (-(double) t / T)) > 0.01 * before)
                        expectedMeet = t;
                    if (std::abs (difference (bridgeFrom + t - 1)) > 0.01 * before)
                        meet = t;
                }
                std::printf ("[ bridge   ] %.0f Hz, %s: the output meets the dry path after %.1f ms (a 5 ms bridge: %.1f ms)\n", r, name,
                             1000.0 * (double) meet / r, 1000.0 * (double) expectedMeet / r);
                EXPECT_NEAR ((double) meet, (double) expectedMeet, 0.1 * (double) expectedMeet);
            }
        }
}

// An offline bounce must be what playback sounds like: a fresh instance, rendered at full speed
// straight after preparation, waits for its model load, its re-prime for stereo and every weight
// update before the block that needs them. With "gain_scale" (out = (1 + gain) x in) the output
// is 0.5 from the first wet sample on, and fades to 0.25 along a raised cosine of 10.7 ms (as
// long as 512 samples at 48 kHz) from the model block in which "gain" went to 0.
TEST_F (ProcessorAudioPathTest, OfflineBounceOfAFreshInstanceWaitsForLoadAndWeights)
{
    struct Case
    {
        double sampleRate;
        int block, modelBlock;
    };
    for (const auto& c : { Case { 48000.0, 512, 512 }, Case { 48000.0, 100, 256 }, Case { 96000.0, 1024, 1024 } })
    {
        const auto bundle = makeCurrentBundle ("gain_scale");
        AurelineProcessor processor ({ bundle->moduleFolder(), {} });
        setParameter (processor, "gain", 1.0f);
        processor.setNonRealtime (true);
        processor.setPlayConfigDetails (2, 2, c.sampleRate, c.block);
        processor.prepareToPlay (c.sampleRate, c.block);
        const int latency = processor.getLatencySamples();

        const int changeAt = 20 * c.block;
        auto out = render (processor, changeAt, c.block);
        setParameter (processor, "gain", 0.0f);
        const auto after = render (processor, 20 * c.block, c.block);
        out.insert (out.end(), after.begin(), after.end());

        // Weights change between model blocks: the first block that runs after the change (the
        // one holding the input at `changeAt`) starts the cross-fade from the old ones to the new.
        const int changedFrom = changeAt / c.modelBlock * c.modelBlock;
        const int fadeLength = (int) std::lround (512.0 / 48000.0 * c.sampleRate);
        for (int i = 0; i < (int) out.size(); ++i)
        {
            const int p = std::clamp (i - changedFrom - latency + 1, 0, fadeLength);
            const auto faded = (float) (0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * p / fadeLength));
            const float expected = i < latency ? 0.0f : 0.5f - 0.25f * faded;
            ASSERT_NEAR (out[(size_t) i], expected, 1e-5f) << c.sampleRate << " / " << c.block << ", sample " << i;
        }
    }
}

// The silence gate must never touch signal: after more than 50 ms of digital silence a short burst
// (a smooth 17-sample bump, so the resampled rates carry it too) comes out at its full level, at
// every rate family and for several block sizes. With the
// pass-through network and "gain" at 0 the plug-in is transparent, so the output peak is the
// input's.
TEST_F (ProcessorAudioPathTest, OnsetAfterSilenceComesOutAtFullLevel)
{
    struct Case
    {
        double sampleRate;
        int block;
    };
    const Case cases[] = { { 48000.0, 512 }, { 48000.0, 1000 }, { 44100.0, 256 }, { 96000.0, 512 },
                           { 88200.0, 100 },  { 192000.0, 512 }, { 176400.0, 1024 }, { 24000.0, 512 } };
    for (const auto& c : cases)
    {
        const auto bundle = makeCurrentBundle ("identity");
        AurelineProcessor processor ({ bundle->moduleFolder(), {} });
        processor.setNonRealtime (true);
        processor.setPlayConfigDetails (2, 2, c.sampleRate, c.block);
        processor.prepareToPlay (c.sampleRate, c.block);
        const int latency = processor.getLatencySamples();

        // At the start of a model block, where a gate that opens per block would still be
        // fading in: 18432 model samples is a whole number of model blocks of every size.
        const double ratio = c.sampleRate > 100000.0 ? 2.0 : c.sampleRate < 30000.0 ? 0.5 : 1.0;
        const int onset = (int) (18432 * ratio);
        const int length = onset + latency + 4096;
        std::vector<float> in ((size_t) length, 0.0f), out;
        for (int k = 0; k <= 16; ++k)
            in[(size_t) (onset + k)] = 0.5f * (1.0f - std::cos (juce::MathConstants<float>::twoPi * (float) k / 16.0f)) * 0.5f;

        juce::MidiBuffer midi;
        for (int done = 0; done < length; done += c.block)
        {
            const int n = std::min (c.block, length - done);
            juce::AudioBuffer<float> buffer (2, n);
            for (int ch = 0; ch < 2; ++ch)
                std::copy (in.begin() + done, in.begin() + done + n, buffer.getWritePointer (ch));
            processor.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }

        // The bump's first sample (1/16 of the way up) and its peak arrive at their own level.
        const auto peak = std::max_element (out.begin() + onset, out.end());
        EXPECT_NEAR (*peak, 0.5f, 0.01f) << c.sampleRate << " / " << c.block;
        EXPECT_NEAR ((double) (peak - out.begin()), (double) (onset + 8 + latency), 1.0) << c.sampleRate << " / " << c.block;
        if (c.sampleRate == 48000.0 || c.sampleRate == 44100.0 || c.sampleRate == 96000.0 || c.sampleRate == 88200.0)
        {
            for (int k = 0; k <= 16; ++k)
            {
                ASSERT_NEAR (out[(size_t) (onset + k + latency)], in[(size_t) (onset + k)], 1e-6f) << c.sampleRate << " / " << c.block << ", " << k;
            }
        }

        if (c.sampleRate == 48000.0 && c.block == 512)
        {
            // The gate that opened per model block with a 1 ms fade from the block's start (the
            // onset is at a block start here) would have played the bump at (k + 1) / 48 of its level.
            std::vector<std::vector<double>> rows;
            for (int i = onset - 24; i < onset + 96; ++i)
            {
                const double oldGate = i < onset ? 0.0 : std::min ((double) (i - onset + 1) / (0.001 * c.sampleRate), 1.0);
                rows.push_back ({ 1000.0 * (i - onset) / c.sampleRate, in[(size_t) i] * oldGate, out[(size_t) (i + latency)] });
            }
            writeCurve ("onset-after-silence", { "ms after the onset", "gate per block with a 1 ms fade (before)", "output now" }, rows);
        }
    }
}

// A change of quality or dual mono replaces the network. It must not click: the output fades from
// wet to dry before the old network goes and back after the new one is ready, so no sample steps
// further than the fades' own slope. A -18 dBFS 100 Hz sine through "gain_scale" at gain 1 (wet
// twice the dry): the worst second difference of the output, relative to the sine's amplitude,
// stays far below the one-sample jump between wet and dry (0 dB) that a cut would make.
TEST_F (ProcessorAudioPathTest, QualityAndDualMonoSwitchesFadeInsteadOfClicking)
{
    struct Case
    {
        const char* parameter;
        float value;
        int block;
    };
    for (const auto& c : { Case { "quality_mode", 0.0f, 512 }, Case { "enable_dual_mono", 0.0f, 512 },
                           Case { "quality_mode", 0.0f, 100 }, Case { "enable_dual_mono", 0.0f, 100 } })
    {
        const auto bundle = makeCurrentBundle ("gain_scale");
        AurelineProcessor processor ({ bundle->moduleFolder(), {} });
        setParameter (processor, "gain", 1.0f);
        processor.setPlayConfigDetails (2, 2, rate, c.block);
        processor.prepareToPlay (rate, c.block);
        ASSERT_TRUE (waitUntilReady (processor));
        warmUpForStereo (processor);
        processor.prepareToPlay (rate, c.block);

        const float amplitude = std::pow (10.0f, -18.0f / 20.0f);
        std::vector<float> out;
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, c.block);
        // The switch meets the output at a crest of the sine (period 480 samples), where a cut
        // would be loudest.
        const int switchSample = (24000 + c.block - 1) / c.block * c.block;
        long phase = ((120 - (switchSample - 256)) % 480 + 480) % 480;
        auto play = [&] (int samples) {
            for (int done = 0; done < samples; done += c.block)
            {
                for (int k = 0; k < c.block; ++k, ++phase)
                    for (int ch = 0; ch < 2; ++ch)
                        buffer.setSample (ch, k, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 100.0 * (double) phase / rate));
                processor.processBlock (buffer, midi);
                out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + c.block);
                // Paced a little, so the housekeeping thread's load happens while blocks flow.
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
        };

        play (24000); // fully wet
        ASSERT_NEAR (std::abs (out.back()), 0.0f, 2.2f * amplitude);
        setParameter (processor, c.parameter, c.value);
        const size_t switchedAt = out.size();
        bool switched = false;
        // Blocks flow at their own pace while the housekeeping thread loads the new network, so
        // how many rounds the switch takes is a matter of the machine's speed (over a hundred in
        // a sanitizer build on a busy machine): the limit is a hang guard only.
        for (int round = 0; round < 4000 && ! switched; ++round)
        {
            play (4800);
            switched = processor.getEngine().isReady() && ! processor.getEngine().isSwitchPending() && out.size() > switchedAt + 48000;
        }
        ASSERT_TRUE (switched) << c.parameter;

        // Wet again at the end, with the new network (dual mono off: one stream of (L + R) x ln 2).
        const double input = std::string (c.parameter) == "enable_dual_mono" ? 2.0 * std::log (2.0) * amplitude : amplitude;
        auto recentPeak = [&] {
            double peak = 0.0;
            for (size_t i = out.size() - 960; i < out.size(); ++i)
                peak = std::max (peak, (double) std::abs (out[i]));
            return peak;
        };
        play (9600); // the fade back in ends; a slow, instrumented build may take a little longer
        for (int round = 0; round < 200 && std::abs (recentPeak() - 2.0 * input) > 0.02 * amplitude; ++round)
            play (4800);

        double worst = 0.0;
        for (size_t i = switchedAt - 2; i + 2 < out.size(); ++i)
            worst = std::max (worst, (double) std::abs (out[i + 2] - 2.0f * out[i + 1] + out[i]));
        const double worstDb = 20.0 * std::log10 (worst / amplitude);
        std::printf ("[ switch ] %s, blocks of %d: worst second difference %.1f dB re amplitude\n", c.parameter, c.block, worstDb);
        EXPECT_LT (worstDb, -50.0) << c.parameter << " / " << c.block;

        EXPECT_NEAR (recentPeak(), 2.0 * input, 0.02 * amplitude) << c.parameter << " / " << c.block;
    }
}

// New weights for a changed "gain" must not step. Through "gain_scale" (out = (1 + g) x in) the
// output of a sine x is (1 + g) x; a block in which g went from g0 to g1 at once steps by
// |x| |g1 - g0| in one sample, whereas a cross-fade over a model block of at least 256 model
// samples (n host samples) moves it by no more than |x| |g1 - g0| / n per sample. So the output's
// second difference, which a step shows as its own height, may not exceed the sine's own at the
// highest gain (2 A w^2, w the angular step) plus a kink of A |g1 - g0| / n at each end of the
// fade. Offline every automation point gets its own weights (|g1 - g0| is the largest point to
// point move); in real time the housekeeping tick gathers points, so the whole range (1) bounds it.
TEST_F (ProcessorAudioPathTest, GainChangesCrossFadeInsteadOfStepping)
{
    struct Case
    {
        double sampleRate;
        int block;
        bool offline;
    };
    const Case cases[] = { { 48000.0, 512, true },  { 48000.0, 100, true },  { 44100.0, 1000, true },
                           { 96000.0, 1024, true }, { 192000.0, 512, true }, { 22050.0, 256, true },
                           { 48000.0, 512, false } };
    const float amplitude = 0.25f;
    const double frequency = 110.0; // not a divisor of the automation's 10 ms, so points meet every phase

    for (const auto& c : cases)
        for (const bool ramp : { false, true })
        {
            const auto bundle = makeCurrentBundle ("gain_scale");
            AurelineProcessor processor ({ bundle->moduleFolder(), {} });
            setParameter (processor, "gain", 0.0f);
            processor.setNonRealtime (c.offline);
            processor.setPlayConfigDetails (2, 2, c.sampleRate, c.block);
            processor.prepareToPlay (c.sampleRate, c.block);
            if (! c.offline)
            {
                ASSERT_TRUE (waitUntilReady (processor));
                render (processor, 512, 512);
                ASSERT_TRUE (waitUntilReady (processor));
                processor.prepareToPlay (c.sampleRate, c.block);
            }

            std::vector<float> out;
            juce::MidiBuffer midi;
            juce::AudioBuffer<float> buffer (2, c.block);
            long sample = 0;
            const auto started = std::chrono::steady_clock::now();
            float gain = 0.0f, largestMove = 0.0f;
            // `gainAt` gives the automation's value at a host sample; each block starts with it.
            auto play = [&] (double seconds, const std::function<float (long)>& gainAt) {
                const long end = sample + (long) (seconds * c.sampleRate);
                while (sample < end)
                {
                    const float g = gainAt (sample);
                    if (g != gain)
                    {
                        largestMove = std::max (largestMove, std::abs (g - gain));
                        gain = g;
                        setParameter (processor, "gain", g);
                    }
                    for (int k = 0; k < c.block; ++k)
                        for (int ch = 0; ch < 2; ++ch)
                            buffer.setSample (ch, k, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency
                                                                                   * (double) (sample + k) / c.sampleRate));
                    processor.processBlock (buffer, midi);
                    out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + c.block);
                    sample += c.block;
                    // Real time: the housekeeping tick must meet the automation where a host would.
                    if (! c.offline)
                        std::this_thread::sleep_until (started + std::chrono::microseconds ((long) (1e6 * (double) sample / c.sampleRate)));
                }
            };

            play (1.0, [] (long) { return 0.0f; }); // settled and fully wet at gain 0
            const size_t from = out.size();
            const long changeAt = sample;
            if (ramp)
                play (1.0, [&] (long s) { return (float) std::min<long> ((s - changeAt) * 100 / (long) c.sampleRate + 1, 100) / 100.0f; });
            else
                play (0.02, [] (long) { return 1.0f; });
            // Until the last weights are heard (real time: up to a tick later) and the output is
            // twice the input.
            auto recentPeak = [&] {
                float peak = 0.0f;
                for (size_t i = out.size() - (size_t) (c.sampleRate / frequency); i < out.size(); ++i)
                    peak = std::max (peak, std::abs (out[i]));
                return peak;
            };
            // In real time the rounds are paced as a host plays: the limit is a hang guard of a minute.
            for (int round = 0; round < 600 && (recentPeak() < 1.99f * amplitude || processor.getEngine().isWeightsUpdatePending()); ++round)
                play (0.1, [] (long) { return 1.0f; });
            play (0.1, [] (long) { return 1.0f; });
            EXPECT_NEAR (recentPeak(), 2.0f * amplitude, 0.01f * amplitude) << c.sampleRate << " / " << c.block;
            EXPECT_GT (View::weightFades (View::engine (processor)), 0) << c.sampleRate << " / " << c.block;

            const double w = 2.0 * juce::MathConstants<double>::pi * frequency / c.sampleRate;
            const double modelRatio = c.sampleRate > 100000.0 ? 0.5 : c.sampleRate < 30000.0 ? 2.0 : 1.0;
            const double fadeLength = 256.0 / modelRatio;
            const double move = c.offline ? (double) largestMove : 1.0;
            const double bound = 2.0 * amplitude * w * w + amplitude * move / fadeLength;
            double worst = 0.0;
            for (size_t i = from; i + 2 < out.size(); ++i)
                worst = std::max (worst, (double) std::abs (out[i + 2] - 2.0f * out[i + 1] + out[i]));
            if (c.offline && ! ramp && c.sampleRate == 48000.0 && c.block == 512)
            {
                // Before the cross-fade the model block that held the change switched weights at
                // once: the output stepped from x to 2 x at that block's first output sample.
                const int latency = processor.getLatencySamples();
                const long boundary = changeAt / c.block * c.block + latency;
                std::vector<std::vector<double>> rows;
                for (long i = boundary - 480; i < boundary + 960; ++i)
                {
                    const double x = amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) (i - latency) / c.sampleRate);
                    rows.push_back ({ 1000.0 * (double) (i - boundary) / c.sampleRate, i < boundary ? x : 2.0 * x, out[(size_t) i] });
                }
                writeCurve ("gain-change", { "ms from the model block with the new weights", "weights swapped (before)", "cross-faded (now)" }, rows);
            }
            std::printf ("[ gain ] %s %s at %.0f Hz, blocks of %d: worst second difference %.1f dB re amplitude, bound %.1f dB\n",
                         ramp ? "100-point ramp" : "0 to 1 jump", c.offline ? "offline" : "real time", c.sampleRate, c.block,
                         20.0 * std::log10 (worst / amplitude), 20.0 * std::log10 (bound / amplitude));
            EXPECT_LE (worst, 1.05 * bound + 1e-6) << (ramp ? "ramp, " : "jump, ") << (c.offline ? "offline, " : "real time, ")
                                                   << c.sampleRate << " / " << c.block;
        }
}

// Switching auto gain off returns the output to unity over a fixed 50 ms, whatever the host's
// block length: with blocks of one sample the gain never moves by more than the ramp's own step
// per sample (over one block it would jump by the whole -1.8 dB at once).
TEST_F (ProcessorAudioPathTest, AutoGainOffRampsOverAFixedTimeForAnyBlockLength)
{
    for (const int block : { 1, 7, 512 })
    {
        const auto bundle = makeCurrentBundle ("identity");
        AurelineProcessor processor ({ bundle->moduleFolder(), {} });
        processor.setNonRealtime (true);
        setParameter (processor, "gain", 1.0f);
        setParameter (processor, "autogain", 1.0f);
        setParameter (processor, "autogain_mode", 1.0f); // Static: the gain curve's level alone
        processor.setPlayConfigDetails (2, 2, rate, 512);
        processor.prepareToPlay (rate, 512);

        const auto settled = render (processor, 48000, 512);
        const float before = settled.back() / 0.25f;
        ASSERT_LT (before, 0.85f); // -1.83 dB at gain 1

        setParameter (processor, "autogain", 0.0f);
        const auto out = render (processor, 4800, block);
        const float allowedStep = (1.0f - before) / (0.05f * (float) rate);
        float previous = before;
        for (size_t i = 0; i < out.size(); ++i)
        {
            const float g = out[i] / 0.25f;
            ASSERT_LE (std::abs (g - previous), 1.25f * allowedStep + 1e-6f) << "block " << block << ", sample " << i;
            previous = g;
        }
        EXPECT_NEAR (out[2400], 0.25f, 1e-6f) << block;
        EXPECT_NEAR (out.back(), 0.25f, 1e-6f) << block;
    }
}

namespace
{
    /** Stereo pink noise at 1.0 RMS per channel: white noise through Paul Kellet's pink filter,
        each channel from its own seed. */
    std::array<std::vector<float>, 2> unitPinkNoise (int frames, uint32_t seed)
    {
        std::array<std::vector<float>, 2> out;
        for (int c = 0; c < 2; ++c)
        {
            std::mt19937 random (seed + (uint32_t) c);
            std::normal_distribution<double> white (0.0, 1.0);
            double b[7] = {};
            auto& x = out[(size_t) c];
            x.resize ((size_t) frames);
            double sumOfSquares = 0.0;
            for (int i = 0; i < frames; ++i)
            {
                const double w = white (random);
                b[0] = 0.99886 * b[0] + w * 0.0555179;
                b[1] = 0.99332 * b[1] + w * 0.0750759;
                b[2] = 0.96900 * b[2] + w * 0.1538520;
                b[3] = 0.86650 * b[3] + w * 0.3104856;
                b[4] = 0.55000 * b[4] + w * 0.5329522;
                b[5] = -0.7616 * b[5] - w * 0.0168980;
                const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
                b[6] = w * 0.115926;
                x[(size_t) i] = (float) pink;
                sumOfSquares += pink * pink;
            }
            const float scale = (float) (1.0 / std::sqrt (sumOfSquares / frames));
            for (auto& v : x)
                v *= scale;
        }
        return out;
    }

    /** A stretch of the test material: pink noise at an RMS level (`silence`: none), or scaled
        so that its largest sample reaches `peakDb`; with `bursts`, a 50 ms burst every 250 ms
        over the RMS level, each scaled so that its largest sample reaches `peakDb`. */
    struct Section
    {
        double seconds;
        double rmsDb;
        double peakDb = 0.0;
        bool peakNormalised = false;
        bool bursts = false;
    };

    constexpr double silence = -300.0;

    struct Material
    {
        std::array<std::vector<float>, 2> signal;
        std::vector<int> changes; // sample positions where the level changes, then the end
    };

    Material makeMaterial (const std::vector<Section>& sections, double sampleRate)
    {
        const auto samples = [&] (double seconds) { return (int) std::lround (seconds * sampleRate); };
        int frames = 0;
        for (const auto& s : sections)
            frames += samples (s.seconds);
        Material m { unitPinkNoise (frames, 7), {} };

        // Scales [start, end) so that its RMS (or its largest sample) is `db`.
        const auto scale = [&m] (int start, int end, double db, bool byPeak) {
            float reference = 1.0f;
            if (byPeak)
            {
                reference = 0.0f;
                for (auto& x : m.signal)
                    for (int i = start; i < end; ++i)
                        reference = std::max (reference, std::abs (x[(size_t) i]));
            }
            const float gain = db <= silence ? 0.0f : juce::Decibels::decibelsToGain ((float) db, -1000.0f) / reference;
            for (auto& x : m.signal)
                for (int i = start; i < end; ++i)
                    x[(size_t) i] *= gain;
        };

        int start = 0;
        for (const auto& s : sections)
        {
            const int end = start + samples (s.seconds);
            m.changes.push_back (start);
            scale (start, end, s.peakNormalised ? s.peakDb : s.rmsDb, s.peakNormalised);
            for (int burst = start; s.bursts && burst + samples (0.05) <= end; burst += samples (0.25))
            {
                scale (burst, burst + samples (0.05), s.peakDb, true);
                if (burst > start)
                    m.changes.push_back (burst);
                m.changes.push_back (burst + samples (0.05));
            }
            start = end;
        }
        m.changes.push_back (frames);
        return m;
    }

    /** The audible band of a signal: a fourth-order Butterworth low pass at 20 kHz. At the high
        rates the plug-in runs its network at half the rate, so what lies above that band never
        comes out; a loudness comparison that counted it would blame auto gain for it. */
    std::array<std::vector<float>, 2> audibleBand (std::array<std::vector<float>, 2> x, double sampleRate)
    {
        const double k = std::tan (juce::MathConstants<double>::pi * 20000.0 / sampleRate);
        for (auto& channel : x)
            for (const double q : { 0.5411961001461969, 1.3065629648763766 })
            {
                const double norm = 1.0 / (1.0 + k / q + k * k);
                const double b0 = k * k * norm, b1 = 2.0 * b0, a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
                double z1 = 0.0, z2 = 0.0;
                for (auto& v : channel)
                {
                    const double y = b0 * v + z1;
                    z1 = b1 * v - a1 * y + z2;
                    z2 = b0 * v - a2 * y;
                    v = (float) y;
                }
            }
        return x;
    }

    /** Momentary (400 ms) K-weighted loudness of the output minus that of the input it answers,
        every 100 ms, while the input sounds: the time the window ends, in input samples, and the
        difference in dB. Above 48 kHz both are compared in the audible band. */
    std::vector<std::pair<int, double>> loudnessDeviation (std::array<std::vector<float>, 2> input,
                                                           std::array<std::vector<float>, 2> output, int latency,
                                                           double sampleRate)
    {
        if (sampleRate > 48000.0)
        {
            input = audibleBand (std::move (input), sampleRate);
            output = audibleBand (std::move (output), sampleRate);
        }
        ebur128_state* in = ebur128_init (2, (unsigned long) sampleRate, EBUR128_MODE_M);
        ebur128_state* out = ebur128_init (2, (unsigned long) sampleRate, EBUR128_MODE_M);
        const int hop = (int) std::lround (0.1 * sampleRate), window = 4 * hop;
        const int frames = (int) output[0].size();
        std::vector<std::pair<int, double>> result;
        std::vector<float> interleavedIn ((size_t) (2 * hop)), interleavedOut ((size_t) (2 * hop));
        for (int start = 0; start + hop <= frames; start += hop)
        {
            for (int i = 0; i < hop; ++i)
                for (int c = 0; c < 2; ++c)
                {
                    const int source = start + i - latency;
                    interleavedIn[(size_t) (2 * i + c)] = source >= 0 ? input[(size_t) c][(size_t) source] : 0.0f;
                    interleavedOut[(size_t) (2 * i + c)] = output[(size_t) c][(size_t) (start + i)];
                }
            ebur128_add_frames_float (in, interleavedIn.data(), (size_t) hop);
            ebur128_add_frames_float (out, interleavedOut.data(), (size_t) hop);
            double li = -HUGE_VAL, lo = -HUGE_VAL;
            ebur128_loudness_momentary (in, &li);
            ebur128_loudness_momentary (out, &lo);
            if (start + hop >= window + latency && li > -70.0)
                result.emplace_back (start + hop - latency, lo - li);
        }
        ebur128_destroy (&in);
        ebur128_destroy (&out);
        return result;
    }
} // namespace

// Auto gain in Track keeps the output as loud as the input: from one second after a change of
// level on, the output's momentary loudness stays within 1 dB of the input's. The shipped
// networks (PRO, and LITE once) are a compressor at "gain" 1, so louder material loses more
// level and asks for a larger correction; the correction a loud or quiet section asked for must
// be gone a second after it. "gain_scale" doubles its input whatever the level: there the whole
// correction (-4.2 dB against the gain curve) has to be found within a second of the first sound.
TEST (ProcessorAudioPathTrackAutoGain, HoldsTheInputLoudnessFromOneSecondAfterEachLevelChange)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto shippedModules = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (shippedModules.empty());

    struct Case
    {
        const char* name;
        const char* testNetwork; // nullptr: the shipped networks
        double sampleRate;
        int block;
        std::vector<Section> sections;
        float quality = 1.0f; // PRO; 0 LITE
    };
    const Section bed { 4.0, -18.0 }, tail { 6.0, -18.0 };
    const Case cases[] = {
        { "5 s at -6 dBFS", nullptr, 48000.0, 512, { bed, { 5.0, -6.0 }, tail } },
        { "3 s at +6 dBFS", nullptr, 48000.0, 512, { bed, { 3.0, 6.0 }, tail } },
        { "3 s at +6 dBFS, 96 kHz", nullptr, 96000.0, 1024, { bed, { 3.0, 6.0 }, tail } },
        { "3 s at +6 dBFS, 44.1 kHz in blocks of 100", nullptr, 44100.0, 100, { bed, { 3.0, 6.0 }, tail } },
        { "3 s at +6 dBFS, 192 kHz (resampled)", nullptr, 192000.0, 2048, { bed, { 3.0, 6.0 }, tail } },
        { "3 s at +6 dBFS, 22.05 kHz (resampled) in blocks of 333", nullptr, 22050.0, 333, { bed, { 3.0, 6.0 }, tail } },
        { "2 s peaking at +20 dBFS", nullptr, 48000.0, 512, { bed, { 2.0, 0.0, 20.0, true }, tail } },
        { "bursts peaking at +20 dBFS for 2 s", nullptr, 48000.0, 512, { bed, { 2.0, -18.0, 20.0, false, true }, tail } },
        { "3 s at +6 dBFS, LITE", nullptr, 48000.0, 512, { bed, { 3.0, 6.0 }, tail }, 0.0f },
        { "5 s at -30 dBFS", nullptr, 48000.0, 512, { bed, { 5.0, -30.0 }, tail } },
        { "first sound after silence, linear network", "gain_scale", 48000.0, 512, { { 1.0, silence }, tail } },
    };
    const char* csvPath = std::getenv ("AURELINE_TRACK_CSV");
    std::unique_ptr<std::FILE, int (*) (std::FILE*)> csv (csvPath != nullptr ? std::fopen (csvPath, "w") : nullptr, std::fclose);
    if (csv)
        std::fprintf (csv.get(), "case,seconds,deviation_db\n");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<ModelBundle> bundle;
        std::string moduleFolder = shippedModules;
        if (c.testNetwork != nullptr)
        {
            bundle = makeCurrentBundle (c.testNetwork);
            moduleFolder = bundle->moduleFolder();
        }
        ASSERT_TRUE (aureline::test::loadOnnxRuntime());

        const auto m = makeMaterial (c.sections, c.sampleRate);
        const int frames = (int) m.signal[0].size();

        AurelineProcessor processor ({ moduleFolder, {} });
        processor.setNonRealtime (true);
        setParameter (processor, "gain", 1.0f);
        setParameter (processor, "autogain", 1.0f);
        setParameter (processor, "autogain_mode", 0.0f);
        setParameter (processor, "quality_mode", c.quality);
        processor.setPlayConfigDetails (2, 2, c.sampleRate, c.block);
        processor.prepareToPlay (c.sampleRate, c.block);
        const int latency = processor.getLatencySamples();

        std::array<std::vector<float>, 2> out { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
        juce::AudioBuffer<float> buffer (2, c.block);
        juce::MidiBuffer midi;
        for (int done = 0; done < frames; done += c.block)
        {
            const int n = std::min (c.block, frames - done);
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, m.signal[(size_t) ch].data() + done, n);
            processor.processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                std::copy_n (buffer.getReadPointer (ch), n, out[(size_t) ch].data() + done);
        }

        const auto deviation = loudnessDeviation (m.signal, out, latency, c.sampleRate);
        const int settle = (int) std::lround (c.sampleRate), window = (int) std::lround (0.4 * c.sampleRate);
        int measured = 0;
        for (size_t k = 0; k + 1 < m.changes.size(); ++k)
        {
            const int from = m.changes[k] + settle, to = m.changes[k + 1];
            double worst = 0.0;
            for (const auto& [end, db] : deviation)
                if (end - window >= from && end <= to)
                {
                    ++measured;
                    if (std::abs (db) > std::abs (worst))
                        worst = db;
                }
            if (from + window <= to)
                std::printf ("[ TRACK    ] %s, %.2f s to %.2f s: worst %+.2f dB\n", c.name, from / c.sampleRate, to / c.sampleRate, worst);
            EXPECT_LE (std::abs (worst), 1.0) << "from " << from / c.sampleRate << " s to " << to / c.sampleRate << " s";
        }
        EXPECT_GT (measured, 20);
        if (csv)
            for (const auto& [end, db] : deviation)
                std::fprintf (csv.get(), "\"%s\",%.2f,%.3f\n", c.name, end / c.sampleRate, db);
    }
}

// Following level changes within a second must not turn Track into a second compressor: on a
// steady drum loop, even played hot into the compressor, its gain settles within a few seconds
// and then holds still instead of riding the kicks and snares of each bar.
TEST (ProcessorAudioPathTrackAutoGain, HoldsStillOnASteadyDrumLoop)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto shippedModules = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (shippedModules.empty());
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    // Kick on every beat, snare on two and four, hats on the eighths; 120 bpm, one bar in 2 s.
    const int frames = (int) (12.0 * rate);
    std::vector<float> loop ((size_t) frames);
    std::mt19937 random (3);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    const double pi = juce::MathConstants<double>::pi;
    double hat = 0.0, sumOfSquares = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate, inBeat = std::fmod (t, 0.5), inEighth = std::fmod (t, 0.25);
        const int beat = (int) std::floor (t / 0.5) % 4;
        double v = 0.8 * std::exp (-inBeat / 0.12) * std::sin (2 * pi * (45 * inBeat + 1.8 * (1 - std::exp (-inBeat / 0.03))));
        const double n = noise (random);
        if (beat == 1 || beat == 3)
            v += std::exp (-inBeat / 0.07) * (0.35 * n + 0.3 * std::sin (2 * pi * 190 * inBeat));
        hat = 0.3 * hat + n;
        v += 0.15 * std::exp (-inEighth / 0.02) * (n - 0.5 * hat);
        loop[(size_t) i] = (float) v;
        sumOfSquares += v * v;
    }

    for (const double rmsDb : { -18.0, -6.0, 0.0 })
    {
        SCOPED_TRACE (rmsDb);
        const float scale = juce::Decibels::decibelsToGain ((float) rmsDb) / (float) std::sqrt (sumOfSquares / frames);
        AurelineProcessor processor ({ shippedModules, {} });
        processor.setNonRealtime (true);
        setParameter (processor, "gain", 1.0f);
        setParameter (processor, "autogain", 1.0f);
        setParameter (processor, "autogain_mode", 0.0f);
        processor.setPlayConfigDetails (2, 2, rate, 512);
        processor.prepareToPlay (rate, 512);

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        float lowest = 100.0f, highest = -100.0f;
        for (int done = 0; done + 512 <= frames; done += 512)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                buffer.copyFrom (ch, 0, loop.data() + done, 512);
                buffer.applyGain (ch, 0, 512, scale);
            }
            processor.processBlock (buffer, midi);
            const float applied = processor.getEngine().getAutoGain().getAppliedGainDb();
            if (done >= (int) (4.0 * rate))
            {
                lowest = std::min (lowest, applied);
                highest = std::max (highest, applied);
            }
        }
        EXPECT_LE (highest - lowest, 0.25f) << lowest << " .. " << highest << " dB";
    }
}

// ---- a fresh bounce against a warmed-up one --------------------------------------------------------

namespace
{
    /** A session's parameters as a host restores them: the state blob of a processor set so. */
    struct SessionState
    {
        const char* name;
        float quality = 1.0f; // PRO; 0 LITE
        bool dualMono = true;
        float gain = 0.0f;
        bool autoGain = false;
        float autoGainMode = 2.0f; // Snap
        float snapOffsetDb = 0.0f; // with Snap: a stored offset when not 0
    };

    juce::MemoryBlock stateBlob (const SessionState& s, const std::string& moduleFolder)
    {
        AurelineProcessor processor ({ moduleFolder, {} });
        setParameter (processor, "quality_mode", s.quality);
        setParameter (processor, "enable_dual_mono", s.dualMono ? 1.0f : 0.0f);
        setParameter (processor, "gain", s.gain);
        setParameter (processor, "autogain", s.autoGain ? 1.0f : 0.0f);
        setParameter (processor, "autogain_mode", s.autoGainMode);
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        if (s.snapOffsetDb != 0.0f)
        {
            // A captured offset is only saved once a capture has run; written as a host keeps it.
            auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
            xml->setAttribute ("agSnap", (double) s.snapOffsetDb);
            blob.reset();
            juce::AudioProcessor::copyXmlToBinary (*xml, blob);
        }
        return blob;
    }

    /** `input` (two channels) in blocks of `block`; both output channels. */
    std::array<std::vector<float>, 2> renderStereo (AurelineProcessor& processor, const std::array<std::vector<float>, 2>& input, int block)
    {
        const int frames = (int) input[0].size();
        std::array<std::vector<float>, 2> out { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        for (int done = 0; done < frames; done += block)
        {
            const int n = std::min (block, frames - done);
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, input[(size_t) ch].data() + done, n);
            processor.processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                std::copy_n (buffer.getReadPointer (ch), n, out[(size_t) ch].data() + done);
        }
        return out;
    }

    struct FreshBounceCase
    {
        double rate;
        int block;
        SessionState state;
    };

    void PrintTo (const FreshBounceCase& c, std::ostream* os)
    {
        *os << c.rate << " Hz, blocks of " << c.block << ", " << c.state.name;
    }

    std::string describe (const ::testing::TestParamInfo<FreshBounceCase>& info)
    {
        std::string s = std::to_string ((int) info.param.rate) + "Hz_" + std::to_string (info.param.block) + "_" + info.param.state.name;
        std::replace_if (s.begin(), s.end(), [] (char c) { return ! std::isalnum ((unsigned char) c) && c != '_'; }, '_');
        return s;
    }

    struct ProcessorAudioPathFreshBounce : ::testing::TestWithParam<FreshBounceCase>
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };
} // namespace

// A bounce from a fresh instance, which the host creates, prepares for offline rendering, gives
// the session's state and renders at once, must be the same audio as a bounce from an instance
// that has long been loaded with that state and is then prepared again to render: sample for
// sample from the first one, at every rate family. LITE and PRO are different random stateful
// networks here, so a block played by the wrong network, a dropped block or a missing
// correction shows at once.
TEST_P (ProcessorAudioPathFreshBounce, EqualsAWarmedUpBounceFromTheFirstSample)
{
    const auto& c = GetParam();
    auto bundle = std::make_unique<ModelBundle>();
    for (int pair = 0; pair < 8; ++pair)
    {
        const std::string network = pair < 4 ? "random_a" : "random_c";
        bundle->installPair (pair, aureline::test::testModelPath (network + "_hyper.onnx"), aureline::test::testModelPath (network + "_audio.onnx"));
    }
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    const auto blob = stateBlob (c.state, bundle->moduleFolder());
    const int frames = (int) (0.5 * c.rate);
    const auto material = aureline::test::toneMaterial (2, frames, 5);
    const std::array<std::vector<float>, 2> input { material[0], material[1] };

    AurelineProcessor warm ({ bundle->moduleFolder(), {} });
    warm.setNonRealtime (true);
    warm.setStateInformation (blob.getData(), (int) blob.getSize());
    warm.setPlayConfigDetails (2, 2, c.rate, c.block);
    warm.prepareToPlay (c.rate, c.block);
    // Half a second of silence: the network loads, learns the stereo input and settles.
    renderStereo (warm, { std::vector<float> ((size_t) (c.rate / 2)), std::vector<float> ((size_t) (c.rate / 2)) }, c.block);
    ASSERT_TRUE (waitUntilReady (warm));
    warm.prepareToPlay (c.rate, c.block);
    const auto expected = renderStereo (warm, input, c.block);

    // The host restores the session after preparing, as it does when it opens a project.
    AurelineProcessor fresh ({ bundle->moduleFolder(), {} });
    fresh.setNonRealtime (true);
    fresh.setPlayConfigDetails (2, 2, c.rate, c.block);
    fresh.prepareToPlay (c.rate, c.block);
    fresh.setStateInformation (blob.getData(), (int) blob.getSize());
    const auto got = renderStereo (fresh, input, c.block);

    ASSERT_EQ (fresh.getLatencySamples(), warm.getLatencySamples());
    double peak = 0.0;
    for (const auto& channel : expected)
        for (float v : channel)
            peak = std::max (peak, (double) std::abs (v));
    ASSERT_GT (peak, 0.01);
    // The reference itself answers its input from the latency on: no stretch of it is silent.
    const int latency = warm.getLatencySamples();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = latency; i < frames; ++i)
            ASSERT_NE (expected[(size_t) ch][(size_t) i], 0.0f) << "channel " << ch << ", sample " << i;
    for (int ch = 0; ch < 2; ++ch)
    {
        int firstDifferent = -1, different = 0;
        double worst = 0.0;
        for (int i = 0; i < frames; ++i)
        {
            const double d = std::abs ((double) got[(size_t) ch][(size_t) i] - expected[(size_t) ch][(size_t) i]);
            if (d > 1e-5 * peak)
            {
                ++different;
                if (firstDifferent < 0)
                    firstDifferent = i;
            }
            worst = std::max (worst, d);
        }
        EXPECT_EQ (different, 0) << "channel " << ch << ": first at sample " << firstDifferent << " (latency "
                                 << fresh.getLatencySamples() << "), worst " << 20.0 * std::log10 (std::max (worst, 1e-30) / peak)
                                 << " dB re peak";
    }
}

namespace
{
    const SessionState restoredStates[] = {
        { "defaults" },
        { "LITE", 0.0f },
        { "dual mono off", 1.0f, false },
        { "gain 1", 1.0f, true, 1.0f },
        { "LITE, dual mono off, gain 0.6", 0.0f, false, 0.6f },
        { "auto gain Snap, gain 1", 1.0f, true, 1.0f, true, 2.0f },
        { "auto gain Snap with a stored offset, gain 1", 1.0f, true, 1.0f, true, 2.0f, -4.5f },
        { "auto gain Track, gain 1", 1.0f, true, 1.0f, true, 0.0f },
        { "auto gain Static, LITE, gain 0.8", 0.0f, true, 0.8f, true, 1.0f },
    };

    std::vector<FreshBounceCase> freshBounceCases()
    {
        std::vector<FreshBounceCase> cases;
        struct RateBlock
        {
            double rate;
            int block;
        };
        for (const auto rb : { RateBlock { 22050.0, 512 }, RateBlock { 24000.0, 333 }, RateBlock { 44100.0, 1000 }, RateBlock { 48000.0, 512 },
                               RateBlock { 88200.0, 64 }, RateBlock { 96000.0, 1024 }, RateBlock { 176400.0, 4096 }, RateBlock { 192000.0, 512 } })
            for (const auto& s : restoredStates)
                cases.push_back ({ rb.rate, rb.block, s });
        return cases;
    }
} // namespace

INSTANTIATE_TEST_SUITE_P (RateFamiliesAndRestoredStates, ProcessorAudioPathFreshBounce,
                          ::testing::ValuesIn (freshBounceCases()), describe);

// ---- gain automation at any host block and rate ----------------------------------------------------

namespace
{
    struct GainStepCase
    {
        double rate;
        int block;
        bool offline;
        bool autoGain; // Static: the gain curve's level moves with "gain" too
    };

    void PrintTo (const GainStepCase& c, std::ostream* os)
    {
        *os << c.rate << " Hz, blocks of " << c.block << (c.offline ? ", offline" : ", real time") << (c.autoGain ? ", auto gain" : "");
    }

    std::string describeGainStep (const ::testing::TestParamInfo<GainStepCase>& info)
    {
        const auto& c = info.param;
        return std::to_string ((int) c.rate) + "Hz_" + std::to_string (c.block) + (c.offline ? "_offline" : "_realtime")
               + (c.autoGain ? "_autogain" : "");
    }

    struct ProcessorAudioPathGainAutomation : ::testing::TestWithParam<GainStepCase>
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };
} // namespace

// A change of "gain" must be as smooth at every host block size and rate as the signal itself.
// Through "gain_scale" (out = (1 + gain) x in) a 100 Hz sine meets a jump from 0 to 1, then a
// 3 Hz automation sweep over the whole range (every block offline; gathered by the housekeeping
// tick in real time, so there it arrives as jumps too). The worst second difference of the
// output over all of it, which a step shows at its full height, stays within 3 dB of the one the
// steady output at the loudest gain has by itself.
TEST_P (ProcessorAudioPathGainAutomation, NeverStepsAboveTheSignalsOwnSecondDifference)
{
    const auto& c = GetParam();
    const auto bundle = makeCurrentBundle ("gain_scale");
    AurelineProcessor processor ({ bundle->moduleFolder(), {} });
    setParameter (processor, "gain", 0.0f);
    if (c.autoGain)
    {
        setParameter (processor, "autogain", 1.0f);
        setParameter (processor, "autogain_mode", 1.0f);
    }
    processor.setNonRealtime (c.offline);
    processor.setPlayConfigDetails (2, 2, c.rate, c.block);
    processor.prepareToPlay (c.rate, c.block);
    if (! c.offline)
    {
        ASSERT_TRUE (waitUntilReady (processor));
        render (processor, 4096, 512);
        ASSERT_TRUE (waitUntilReady (processor));
        processor.prepareToPlay (c.rate, c.block);
    }

    const float amplitude = 0.25f;
    const double frequency = 100.0;
    std::vector<float> out;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, c.block);
    long sample = 0;
    float gain = 0.0f;
    const auto started = std::chrono::steady_clock::now();
    auto play = [&] (double seconds, const std::function<float (double)>& gainAt) {
        const long first = sample, end = sample + (long) (seconds * c.rate);
        while (sample < end)
        {
            const float g = gainAt ((double) (sample - first) / c.rate);
            if (g != gain)
            {
                gain = g;
                setParameter (processor, "gain", g);
            }
            for (int k = 0; k < c.block; ++k)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample (ch, k, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) (sample + k) / c.rate));
            processor.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + c.block);
            sample += c.block;
            // Real time: the housekeeping tick must meet the automation where a host would.
            if (! c.offline)
                std::this_thread::sleep_until (started + std::chrono::microseconds ((long) (1e6 * (double) sample / c.rate)));
        }
    };
    const auto secondDifference = [&] (size_t from, size_t to) {
        double worst = 0.0;
        for (size_t i = from; i + 2 < to; ++i)
            worst = std::max (worst, (double) std::abs (out[i + 2] - 2.0f * out[i + 1] + out[i]));
        return worst;
    };

    play (0.5, [] (double) { return 0.0f; }); // fully wet at gain 0; auto gain settled
    const size_t from = out.size();
    play (0.25, [] (double) { return 1.0f; });
    play (1.0, [] (double t) { return (float) (0.5 + 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * 3.0 * t)); });
    // Until the last weights are heard (real time: up to a tick later) and have faded in.
    for (int round = 0; round < 100 && processor.getEngine().isWeightsUpdatePending(); ++round)
        play (0.05, [] (double) { return 1.0f; });
    play (0.3, [] (double) { return 1.0f; });
    const size_t to = out.size();
    play (0.3, [] (double) { return 1.0f; });
    const double steady = secondDifference (to, out.size());
    const double worst = secondDifference (from, to);

    EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float v) { return std::isfinite (v); }));
    EXPECT_GT (steady, 0.0);
    std::printf ("[ gain automation ] %s: worst second difference %+.1f dB re the steady output's\n",
                 ::testing::PrintToString (c).c_str(), 20.0 * std::log10 (worst / steady));
    // A model block that found the engine mutex taken plays dry, a step of its own kind.
    EXPECT_LE (worst, steady * std::pow (10.0, 3.0 / 20.0))
        << 20.0 * std::log10 (worst / steady) << " dB; model blocks that found the mutex taken: " << View::busyBlocks (View::engine (processor));
}

namespace
{
    std::vector<GainStepCase> gainStepCases()
    {
        std::vector<GainStepCase> cases;
        for (const double r : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (const int block : { 32, 64, 333, 480, 512, 1024, 4096 })
                for (const bool offline : { true, false })
                    cases.push_back ({ r, block, offline, false });
        for (const double r : { 44100.0, 192000.0 })
            for (const int block : { 32, 4096 })
                for (const bool offline : { true, false })
                    cases.push_back ({ r, block, offline, true });
        return cases;
    }
} // namespace

INSTANTIATE_TEST_SUITE_P (HostBlocksAndRates, ProcessorAudioPathGainAutomation,
                          ::testing::ValuesIn (gainStepCases()), describeGainStep);
