#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/AurelineProcessor.h"
#include "core/ModuleContext.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/ModelBundle.h"

using aureline::AurelineProcessor;
using aureline::test::ModelBundle;
using View = aureline::test::EngineTestView;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int rampSteps = 2400; // 50 ms at 48 kHz

    bool waitUntilReady (AurelineProcessor& processor, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (processor.engine.isReady() && ! processor.engine.isWeightsUpdatePending())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return false;
    }

    void setParameter (AurelineProcessor& processor, const char* id, float value)
    {
        auto* p = processor.apvts.getParameter (id);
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
    void warmUpForStereo (AurelineProcessor& processor)
    {
        render (processor, 512, 512);
        ASSERT_TRUE (waitUntilReady (processor));
        processor.prepareToPlay (rate, 512);
    }

    /** A throw-away bundle whose sixteen model files all hold one test network pair, made the
        module folder the next processor takes its model files from. */
    std::unique_ptr<ModelBundle> makeCurrentBundle (const std::string& network)
    {
        auto bundle = std::make_unique<ModelBundle>();
        bundle->installEverywhere (aureline::test::testModelPath (network + "_hyper.onnx"),
                                   aureline::test::testModelPath (network + "_audio.onnx"));
        aureline::ModuleContext::useModuleDirectory (bundle->moduleFolder());
        return bundle;
    }

    struct AudioPathFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };
}

// The "gain_scale" network outputs (1 + gain) x input, so with "gain" at 1 the wet signal is
// twice the dry one and the output reveals the wet gain of the cross-fade sample by sample:
// out = dry x (1 + wet gain).
TEST_F (AudioPathFixture, StartsDryThenFadesInAfterAFullLatencyAndBypassFadesOutThenStopsTheEngine)
{
    const auto bundle = makeCurrentBundle ("gain_scale");
    AurelineProcessor processor;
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
    // The ramp moves per block: the block in which its 2400 steps run out takes it the rest of
    // the way, so the fade ends on the first block boundary at or after 50 ms.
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
    const int engineBlock = View::hostBlockSize (processor.engine);
    render (processor, 777, 777);
    EXPECT_EQ (View::hostBlockSize (processor.engine), engineBlock);

    // Bypass off: the engine restarts; the output stays dry until it has delivered a full
    // latency of output, then fades back in.
    setParameter (processor, "host_bypass", 0.0f);
    const auto resumed = render (processor, 8192, 512);
    for (int i = 0; i < latency; ++i)
        ASSERT_EQ (resumed[(size_t) i], 0.25f) << i;
    EXPECT_NEAR (resumed.back(), 0.5f, 1e-4f);
}

TEST_F (AudioPathFixture, OfflineRenderingIsWetFromTheFirstBlock)
{
    const auto bundle = makeCurrentBundle ("gain_scale");
    AurelineProcessor processor;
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
TEST_F (AudioPathFixture, WetAndDryStayAlignedThroughEveryFade)
{
    const auto bundle = makeCurrentBundle ("identity");
    AurelineProcessor processor;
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
TEST_F (AudioPathFixture, HeldEngineMutexNeverStallsTheAudioThread)
{
    const auto bundle = makeCurrentBundle ("identity");
    AurelineProcessor processor;
    processor.setPlayConfigDetails (2, 2, rate, 512);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (waitUntilReady (processor));
    warmUpForStereo (processor);
    const int latency = processor.getLatencySamples();
    render (processor, 48000, 512); // fully wet
    ASSERT_TRUE (processor.engine.isReady());

    std::mutex& engineMutex = View::mutex (processor.engine);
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
    const auto busyBefore = View::busyBlocks (processor.engine);
    const auto runsBefore = View::cpuBlockRuns (processor.engine);
    double longestMs = 0.0;
    for (int block = 0; block < 100; ++block)
    {
        fill();
        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (buffer, midi);
        const double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        longestMs = std::max (longestMs, ms);
        ASSERT_FALSE (processor.engine.isReady()) << "block " << block;
        ASSERT_EQ (processor.getLatencySamples(), latency);
        const size_t first = input.size() - 512;
        for (int k = 0; k < 512; ++k)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (buffer.getSample (c, k), input[first + (size_t) k - (size_t) latency]) << "block " << block << ", sample " << k;
    }
    std::printf ("[ held mutex ] 100 blocks of %.2f ms: longest processBlock %.3f ms\n", budgetMs, longestMs);
    EXPECT_EQ (View::busyBlocks (processor.engine) - busyBefore, 100);
    EXPECT_EQ (View::cpuBlockRuns (processor.engine), runsBefore);

    release = true;
    holder.join();
    fill();
    processor.processBlock (buffer, midi);
    EXPECT_EQ (View::cpuBlockRuns (processor.engine), runsBefore + 1);
    EXPECT_EQ (View::busyBlocks (processor.engine) - busyBefore, 100);
    EXPECT_TRUE (processor.engine.isReady());
}

// An offline bounce must be what playback sounds like: a fresh instance, rendered at full speed
// straight after preparation, waits for its model load, its re-prime for stereo and every weight
// update before the block that needs them. With "gain_scale" (out = (1 + gain) x in) the output
// is 0.5 from the first wet sample on, and 0.25 from the model block in which "gain" went to 0.
TEST_F (AudioPathFixture, OfflineBounceOfAFreshInstanceWaitsForLoadAndWeights)
{
    struct Case
    {
        double sampleRate;
        int block, modelBlock;
    };
    for (const auto& c : { Case { 48000.0, 512, 512 }, Case { 48000.0, 100, 256 }, Case { 96000.0, 1024, 1024 } })
    {
        const auto bundle = makeCurrentBundle ("gain_scale");
        AurelineProcessor processor;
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
        // one holding the input at `changeAt`) already has the new ones.
        const int changedFrom = changeAt / c.modelBlock * c.modelBlock;
        for (int i = 0; i < (int) out.size(); ++i)
        {
            const float expected = i < latency ? 0.0f : i < changedFrom + latency ? 0.5f : 0.25f;
            ASSERT_NEAR (out[(size_t) i], expected, 1e-5f) << c.sampleRate << " / " << c.block << ", sample " << i;
        }
    }
}

// The silence gate must never touch signal: after more than 50 ms of digital silence a short burst
// (a smooth 17-sample bump, so the resampled rates carry it too) comes out at its full level, at
// every rate family and for several block sizes. With the
// pass-through network and "gain" at 0 the plug-in is transparent, so the output peak is the
// input's.
TEST_F (AudioPathFixture, OnsetAfterSilenceComesOutAtFullLevel)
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
        AurelineProcessor processor;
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
            for (int k = 0; k <= 16; ++k)
                ASSERT_NEAR (out[(size_t) (onset + k + latency)], in[(size_t) (onset + k)], 1e-6f) << c.sampleRate << " / " << c.block << ", " << k;
    }
}

// A change of quality or dual mono replaces the network. It must not click: the output fades from
// wet to dry before the old network goes and back after the new one is ready, so no sample steps
// further than the fades' own slope. A -18 dBFS 100 Hz sine through "gain_scale" at gain 1 (wet
// twice the dry): the worst second difference of the output, relative to the sine's amplitude,
// stays far below the one-sample jump between wet and dry (0 dB) that a cut would make.
TEST_F (AudioPathFixture, QualityAndDualMonoSwitchesFadeInsteadOfClicking)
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
        AurelineProcessor processor;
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
        for (int round = 0; round < 400 && ! switched; ++round)
        {
            play (4800);
            switched = processor.engine.isReady() && ! processor.engine.isSwitchPending() && out.size() > switchedAt + 48000;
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

// Switching auto gain off returns the output to unity over a fixed 50 ms, whatever the host's
// block length: with blocks of one sample the gain never moves by more than the ramp's own step
// per sample (over one block it would jump by the whole -1.8 dB at once).
TEST_F (AudioPathFixture, AutoGainOffRampsOverAFixedTimeForAnyBlockLength)
{
    for (const int block : { 1, 7, 512 })
    {
        const auto bundle = makeCurrentBundle ("identity");
        AurelineProcessor processor;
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
