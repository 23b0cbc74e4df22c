#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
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
        ASSERT_LT (ms, budgetMs) << "block " << block;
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
