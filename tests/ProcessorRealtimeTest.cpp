#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "tests/support/GpuEngineClientTestView.h"
#include "core/AurelineProcessor.h"
#include "core/base/ModuleContext.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "gpu/engine/GpuEngine.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ProcessorRig.h"

using ClientView = quillfen::gpu::test::GpuEngineClientTestView;

using aureline::AurelineProcessor;
using aureline::test::AllocationCounter;
using View = aureline::test::EngineTestView;

namespace
{
    void setParameter (AurelineProcessor& processor, const char* id, float value)
    {
        auto* p = processor.getValueTreeState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    bool settle (AurelineProcessor& processor, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        int settledBlocks = 0;
        while (settledBlocks < 4 && std::chrono::steady_clock::now() < deadline)
        {
            processor.processBlock (buffer, midi);
            const bool settled = processor.getEngine().isReady() && ! processor.getEngine().isWeightsUpdatePending();
            settledBlocks = settled ? settledBlocks + 1 : 0;
            std::this_thread::sleep_for (std::chrono::milliseconds (settled ? 1 : 20));
        }
        return settledBlocks >= 4;
    }
}

// After warm-up the audio path must add no heap call and no lock of its own: what remains on the
// audio thread is ONNX Runtime's own work inside each CPU model block (it makes small heap calls
// and takes its internal locks per run) plus one *try* of the engine's mutex per model block,
// never a lock that waits. Every host block is counted, played at the pace of real time with
// "gain" automated every 20 ms (weight updates: their first played block runs the network twice)
// and a quality switch on the way: a block without a run counts nothing but a try-lock per model
// block that found the mutex taken; a block with runs counts exactly the runtime's own cost of
// each run (measured afterwards on the same network, length and weights), plain or fading, plus
// the try-lock. Host blocks from 32 to 4096, or varying from 0 to a model block and now and then
// beyond the announced maximum; fitting the model block or not, at native and resampled rates.
namespace
{
    struct CountCase
    {
        const char* name;
        double rate;
        int channels;
        bool dualMono, autoGain;
        float autoGainMode;
        int block; // 0: a mix of lengths below one model block, changing with every host block
        bool switchQuality;
        bool automateGain = true;
        // A host that prepared for these shorter blocks first, played them, and prepares again
        // for `block`: from the first block after, every run it makes must be ready (0: none).
        int preparedFirst = 0;
    };

    /** What ONNX Runtime itself does in one model block. */
    struct RunCost
    {
        long heapCalls = 0, locks = 0, tryLocks = 0;
    };

    struct RunCosts
    {
        RunCost plain, fading;
    };

    /** The runtime's own cost of a plain and of a fading model block of `n` frames on the
        engine's current session and weights (each run once before it is counted). */
    RunCosts measureRunCosts (AurelineProcessor& processor, int n)
    {
        const std::lock_guard<std::mutex> lock (View::mutex (View::engine (processor)));
        auto count = [&] (auto run) {
            run();
            AllocationCounter counter;
            run();
            return RunCost { counter.heapCalls(), counter.locks(), counter.tryLocks() };
        };
        const auto fading = count ([&] { View::runFadingNetworkOnceLocked (View::engine (processor), n); });
        const auto plain = count ([&] { View::runNetworkOnceLocked (View::engine (processor), n); });
        return { plain, fading };
    }

    class ProcessorRealtimeCounts : public ::testing::TestWithParam<CountCase>
    {
    };
}

TEST_P (ProcessorRealtimeCounts, EveryBlockAddsNoHeapCallsOrLocksToTheRuntimesOwn)
{
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    const auto& c = GetParam();
    juce::ScopedJuceInitialiser_GUI juce;
    const auto moduleFolder = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (moduleFolder.empty());
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    AurelineProcessor processor ({ moduleFolder, {} });
    setParameter (processor, "gain", 0.6f);
    setParameter (processor, "enable_dual_mono", c.dualMono ? 1.0f : 0.0f);
    setParameter (processor, "autogain", c.autoGain ? 1.0f : 0.0f);
    setParameter (processor, "autogain_mode", c.autoGainMode);

    // A varying block stays below one model block of 256 model samples (at 22.05/24 kHz the
    // network runs at twice the host rate).
    const int maxBlock = c.block > 0 ? c.block : c.rate < 44100.0 ? 127 : 255;
    int hostBlock = c.preparedFirst > 0 ? c.preparedFirst : maxBlock;
    processor.setPlayConfigDetails (c.channels, c.channels, c.rate, hostBlock);
    processor.prepareToPlay (c.rate, hostBlock);

    // Counted varying blocks now and then exceed the announced maximum, as some hosts' do: the
    // processor takes them in slices, at no cost beyond the slices' own (the first one too).
    const int oversized[] = { maxBlock + 904, 3 * maxBlock + 1 };
    std::mt19937 random (11);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> buffer (c.channels, c.block > 0 ? maxBlock : oversized[1]);
    auto refill = [&] (int n) {
        buffer.setSize (c.channels, n, true, false, true);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int k = 0; k < n; ++k)
                buffer.setSample (ch, k, noise (random));
    };
    refill (hostBlock);
    ASSERT_TRUE (settle (processor, buffer));
    juce::MidiBuffer midi;

    std::uniform_int_distribution<int> anyLength (0, maxBlock);
    const int pattern[] = { 1, 100, 255, 256, 441, 0, 17, 511 };
    long blockIndex = 0;
    auto nextLength = [&] (bool counted) {
        const long b = blockIndex++;
        if (c.block > 0)
            return hostBlock;
        if (counted && b % 7 == 3)
            return oversized[(size_t) b % 2];
        return std::min (b % 3 == 0 ? pattern[(size_t) b % 8] : anyLength (random), maxBlock);
    };

    struct CountedBlock
    {
        long heapCalls, locks, tryLocks;
        int64_t runs, fades, busy; // fades: model blocks that ran twice for a weight fade
        int64_t fullLength, shortLength; // network runs of the model block, and of 256 frames
        int network; // which pair (rate and quality) ran
    };
    std::vector<CountedBlock> counts;
    counts.reserve (200000);

    // Real time: the housekeeping thread serves the automation and the switch as it would in a
    // host, between blocks that never wait for it.
    const double seconds = 3.0;
    long played = 0, nextGainChange = 0;
    int gainStep = 0;
    const auto started = std::chrono::steady_clock::now();
    auto play = [&] (double until, bool count) {
        while (played < (long) (until * c.rate))
        {
            if (c.automateGain && played >= nextGainChange)
            {
                // A triangle between 0.2 and 1 in steps of 0.1, one step every 20 ms.
                const int phase = gainStep++ % 16;
                setParameter (processor, "gain", 0.2f + 0.1f * (float) (phase < 8 ? phase : 16 - phase));
                nextGainChange += (long) (0.02 * c.rate);
            }
            const int n = nextLength (count);
            refill (n);
            auto& e = View::engine (processor);
            const auto runs = View::cpuBlockRuns (e), fades = View::fadingBlocks (e), busy = View::busyBlocks (e);
            std::array<int64_t, aureline::maxModelBlock / 256 + 1> runsOfLength {};
            for (size_t i = 1; i < runsOfLength.size(); ++i)
                runsOfLength[i] = View::networkRunsOfLength (e, (int) i * 256);
            {
                AllocationCounter counter;
                processor.processBlock (buffer, midi);
                // The model block the block made (the first after a new preparation may change it).
                const int length = View::modelBlockSize (e);
                if (count)
                    counts.push_back ({ counter.heapCalls(), counter.locks(), counter.tryLocks(), View::cpuBlockRuns (e) - runs,
                                        View::fadingBlocks (e) - fades, View::busyBlocks (e) - busy,
                                        View::networkRunsOfLength (e, length) - runsOfLength[(size_t) length / 256],
                                        length == 256 ? 0 : View::networkRunsOfLength (e, 256) - runsOfLength[1],
                                        View::models (e).getModelKey() });
            }
            played += n;
            std::this_thread::sleep_until (started + std::chrono::microseconds ((long) (1.0e6 * (double) played / c.rate)));
        }
    };

    // The model block the host's block makes; a host block that is not a whole number of them
    // also runs short 256-frame blocks.
    std::map<std::pair<int, int>, RunCosts> costs; // per pair and run length
    int modelBlock = 0;
    auto measure = [&] {
        const int network = View::models (View::engine (processor)).getModelKey();
        modelBlock = View::modelBlockSize (processor.getEngine());
        // The played length last, so the session goes on as it was.
        if (modelBlock != 256)
            costs[{ network, 256 }] = measureRunCosts (processor, 256);
        costs[{ network, modelBlock }] = measureRunCosts (processor, modelBlock);
        return network;
    };

    play (0.2, false); // the session's runs at this length and with the automation's weights settle
    if (c.preparedFirst > 0)
    {
        // Counted from the first block after the new preparation: it made the new lengths ready.
        hostBlock = maxBlock;
        processor.setPlayConfigDetails (c.channels, c.channels, c.rate, hostBlock);
        processor.prepareToPlay (c.rate, hostBlock);
    }
    play (seconds / 2, true);
    const int firstNetwork = measure();
    if (c.switchQuality)
        setParameter (processor, "quality_mode", 0.0f);
    play (seconds, true);
    const int firstModelBlock = modelBlock;
    const int lastNetwork = measure();
    ASSERT_EQ (modelBlock, firstModelBlock);
    if (c.block > 0)
    {
        // The model block the host's block makes, of twice or half as many samples at the
        // resampled rates: not a shorter one for want of a preparation.
        const double modelSamplesPerHostSample = c.rate < 30000.0 ? 2.0 : c.rate > 100000.0 ? 0.5 : 1.0;
        EXPECT_EQ (modelBlock, aureline::AurelineCompressor::roundToModelBlock ((int) (c.block * modelSamplesPerHostSample)));
    }
    if (c.switchQuality)
    {
        // The switch happened, and the new network played.
        EXPECT_EQ (View::models (View::engine (processor)).getLoadedQuality(), 0.0f);
        EXPECT_NE (lastNetwork, firstNetwork);
        EXPECT_TRUE (std::any_of (counts.begin(), counts.end(), [&] (const auto& b) { return b.network == lastNetwork && b.runs > 0; }));
    }

    int64_t runs = 0, fades = 0, busy = 0;
    long wrong = 0;
    for (size_t i = 0; i < counts.size(); ++i)
    {
        const auto& b = counts[i];
        runs += b.runs;
        fades += b.fades;
        busy += b.busy;
        // A fading model block runs the network twice.
        const int64_t full = b.fullLength - b.fades, shortRuns = b.shortLength;
        if (full + shortRuns != b.runs)
        {
            ADD_FAILURE() << "block " << i << " ran model blocks of lengths other than " << modelBlock << " and 256";
            continue;
        }
        RunCost expected;
        auto add = [&] (int64_t times, int length, bool fading) {
            if (times == 0)
                return;
            const auto cost = costs.find ({ b.network, length });
            if (cost == costs.end())
            {
                ADD_FAILURE() << "block " << i << " ran " << length << " frames on a network never measured at that length";
                return;
            }
            const auto& one = fading ? cost->second.fading : cost->second.plain;
            expected.heapCalls += (long) times * one.heapCalls;
            expected.locks += (long) times * one.locks;
            expected.tryLocks += (long) times * one.tryLocks;
        };
        // Fading blocks come with the automation, which runs only where every block is a model block.
        add (full - b.fades, modelBlock, false);
        add (b.fades, modelBlock, true);
        add (shortRuns, 256, false);
        // Every model block tries the mutex once; a try that finds it taken is all a busy one does.
        const long tries = (long) (b.runs + b.busy);
        expected.locks += tries;
        expected.tryLocks += tries;
        if (b.heapCalls != expected.heapCalls || b.locks != expected.locks || b.tryLocks != expected.tryLocks)
        {
            if (wrong++ < 10)
                ADD_FAILURE() << "block " << i << " (" << full << " runs of " << modelBlock << " frames, " << shortRuns << " of 256, "
                              << b.fades << " fading, "
                              << b.busy << " busy): heap calls " << b.heapCalls << " for " << expected.heapCalls << ", locks "
                              << b.locks << " for " << expected.locks << ", try-locks " << b.tryLocks << " for " << expected.tryLocks;
        }
    }
    std::printf ("[ counted  ] %s: %zu blocks, %lld runs (%lld fading), %lld busy model blocks, %ld blocks off the runtime's own\n",
                 c.name, counts.size(), (long long) runs, (long long) fades, (long long) busy, wrong);
    EXPECT_EQ (wrong, 0) << "of " << counts.size() << " blocks";
    EXPECT_GT (runs, 20);
    if (c.automateGain)
    {
        EXPECT_GT (fades, 3) << "the automation never reached the network";
    }
}

INSTANTIATE_TEST_SUITE_P (
    HostBlocks, ProcessorRealtimeCounts,
    ::testing::Values (CountCase { "48k_dual_track_varying", 48000.0, 2, true, true, 0.0f, 0, true },
                       CountCase { "48k_summed_snap_varying", 48000.0, 2, false, true, 2.0f, 0, false },
                       CountCase { "44k_mono_varying", 44100.0, 1, true, false, 0.0f, 0, true },
                       CountCase { "176k_dual_track_varying", 176400.0, 2, true, true, 0.0f, 0, false },
                       CountCase { "24k_summed_varying", 24000.0, 2, false, false, 0.0f, 0, true },
                       CountCase { "48k_dual_32", 48000.0, 2, true, true, 0.0f, 32, true },
                       CountCase { "48k_dual_333", 48000.0, 2, true, false, 0.0f, 333, false },
                       CountCase { "48k_dual_4096", 48000.0, 2, true, true, 0.0f, 4096, true },
                       CountCase { "44k_summed_1024", 44100.0, 2, false, false, 0.0f, 1024, true },
                       CountCase { "96k_dual_2048", 96000.0, 2, true, true, 1.0f, 2048, false },
                       CountCase { "192k_dual_64", 192000.0, 2, true, false, 0.0f, 64, true },
                       CountCase { "22k_dual_512", 22050.0, 2, true, true, 0.0f, 512, true }),
    [] (const ::testing::TestParamInfo<CountCase>& param) { return std::string (param.param.name); });

// Host blocks of 512 model samples or more that are not a whole number of 256: the runs alternate
// between the model block and short 256-frame blocks, each length ready before the audio thread
// needs it. Without automation: the cost of a fading block is measured at the model block only.
INSTANTIATE_TEST_SUITE_P (
    AlternatingRunLengths, ProcessorRealtimeCounts,
    ::testing::Values (CountCase { "48k_dual_600", 48000.0, 2, true, true, 0.0f, 600, true, false },
                       CountCase { "48k_summed_1000", 48000.0, 2, false, false, 0.0f, 1000, false, false },
                       CountCase { "96k_dual_1500", 96000.0, 2, true, true, 0.0f, 1500, true, false },
                       CountCase { "22k_dual_333", 22050.0, 2, true, false, 0.0f, 333, true, false }),
    [] (const ::testing::TestParamInfo<CountCase>& param) { return std::string (param.param.name); });

// A host that prepares again for longer blocks while the network is loaded (a new buffer size in
// its settings): the preparation makes every new model-block length ready, so its first blocks
// already cost only the runtime's own runs, at a native and a resampled rate, with blocks that
// make one length and blocks that make two.
INSTANTIATE_TEST_SUITE_P (
    LongerBlocksAfterANewPreparation, ProcessorRealtimeCounts,
    ::testing::Values (CountCase { "48k_dual_256_then_1000", 48000.0, 2, true, true, 0.0f, 1000, false, false, 256 },
                       CountCase { "96k_dual_512_then_2048", 96000.0, 2, true, true, 1.0f, 2048, false, true, 512 },
                       CountCase { "192k_summed_64_then_1500", 192000.0, 2, false, false, 0.0f, 1500, false, false, 64 }),
    [] (const ::testing::TestParamInfo<CountCase>& param) { return std::string (param.param.name); });

// Quality and dual-mono changes during real-time playback: the housekeeping thread builds new
// sessions (a model pair, or a network with another stream count) while the audio thread plays
// on. The audio thread never waits for that work: no processBlock call gives up the CPU of its
// own accord (a wait on a contended lock would), which holds however busy the machine is. How
// long the calls take is measured by aureline_engine_bench (`--filter switches`).
TEST (ProcessorRealtime, QualityAndDualMonoChangesNeverStallProcessBlock)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto moduleFolder = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (moduleFolder.empty());
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    constexpr double rate = 48000.0;
    constexpr int block = 512;
    AurelineProcessor processor ({ moduleFolder, {} });
    processor.setPlayConfigDetails (2, 2, rate, block);
    processor.prepareToPlay (rate, block);

    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> buffer (2, block);
    auto refill = [&] {
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < block; ++k)
                buffer.setSample (ch, k, noise (random));
    };
    refill();
    ASSERT_TRUE (settle (processor, buffer));

    // Voluntary context switches of this thread: a wait gives up the CPU, a preemption does not.
    auto waitsSoFar = [] {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };

    // The audio thread plays at the pace of real time, as a host does, and counts the waits
    // inside each call.
    long calls = 0, waits = 0;
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        juce::MidiBuffer midi;
        const auto period = std::chrono::microseconds ((int) (1.0e6 * block / rate));
        auto next = std::chrono::steady_clock::now();
        while (! stop)
        {
            refill();
            const auto before = waitsSoFar();
            processor.processBlock (buffer, midi);
            waits += waitsSoFar() - before;
            ++calls;
            next += period;
            std::this_thread::sleep_until (next);
        }
    });

    // The changes come from another thread, as the editor's and the host's do.
    const struct
    {
        const char* id;
        float value;
    } changes[] = { { "quality_mode", 0.0f }, { "enable_dual_mono", 0.0f }, { "quality_mode", 1.0f },
                    { "enable_dual_mono", 1.0f }, { "quality_mode", 0.0f }, { "enable_dual_mono", 0.0f } };
    int served = 0;
    for (const auto& change : changes)
    {
        setParameter (processor, change.id, change.value);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        while (! processor.getEngine().isReady() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        served += processor.getEngine().isReady() ? 1 : 0;
        // Most of the playing is with the network running.
        std::this_thread::sleep_for (std::chrono::milliseconds (400));
    }
    stop = true;
    audio.join();

    ASSERT_EQ (served, (int) std::size (changes));
    ASSERT_GT (calls, 100);
    EXPECT_EQ (waits, 0) << "the audio thread gave up the CPU inside processBlock (" << calls << " calls)";
}

// "gain" automated while the GPU path plays in real time, on a back end whose every batch takes
// 3 ms longer: each gain change makes new weights, which must reach the GPU without the audio
// thread ever finding the engine mutex taken. Every block is counted: none may be one the
// processor answers with its dry signal (engine not ready, GPU start-up, a pending switch or a
// change of latency), and every one must stay on the GPU path.
TEST (ProcessorRealtime, GpuPathPlaysThroughGainAutomationWithStalledBatches)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ASSERT_FALSE (aureline::test::useBuiltBundleModels().empty());

    constexpr double rate = 48000.0;
    constexpr int block = 512, warmUpBlocks = 100, countedBlocks = 1000;
    aureline::test::TestEngine gpu;
    gpu.backend->setStallMicros (3000);

    AurelineProcessor processor ({ aureline::ModuleContext::moduleDirectory(), {}, { gpu.engine.get(), {} } });
    setParameter (processor, "gain", 0.5f);
    processor.setPlayConfigDetails (2, 2, rate, block);
    processor.prepareToPlay (rate, block);

    std::mt19937 random (17);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    const auto period = std::chrono::microseconds ((int) (1.0e6 * block / rate));
    auto next = std::chrono::steady_clock::now();
    auto play = [&] {
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < block; ++k)
                buffer.setSample (ch, k, noise (random));
        processor.processBlock (buffer, midi);
        // At the pace of real time; a block that came late is not made up for by a burst.
        next = std::max (next + period, std::chrono::steady_clock::now() - period);
        std::this_thread::sleep_until (next);
    };

    // Loaded, re-primed for stereo, the start-up gate passed, and wet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (! (processor.getEngine().isReady() && ! processor.getEngine().isWeightsUpdatePending()
              && processor.getEngine().getEngineStatus() == aureline::engineStatusGpu && ! processor.getEngine().isGpuStartupActive())
           && std::chrono::steady_clock::now() < deadline)
        play();
    ASSERT_EQ (processor.getEngine().getEngineStatus(), aureline::engineStatusGpu);
    const int latency = processor.getEngine().getLatencySamples();
    ASSERT_EQ (latency, 256 + 2 * block);
    for (int b = 0; b < warmUpBlocks; ++b)
        play();

    // The host's automation, every 20 ms from a thread of its own.
    std::atomic<bool> stop { false };
    std::atomic<int> changes { 0 };
    std::thread automation ([&] {
        for (int k = 0; ! stop; ++k)
        {
            setParameter (processor, "gain", 0.5f + 0.4f * std::sin (0.3f * (float) k));
            ++changes;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

    const int hypernetRunsBefore = View::hypernetRuns (View::engine (processor));
    const auto busyBefore = View::busyBlocks (View::engine (processor));
    const auto callsBefore = ClientView::callCount (View::gpuClient (View::engine (processor)));
    int notReady = 0, dry = 0, nonFinite = 0, offTheGpuPath = 0;
    for (int b = 0; b < countedBlocks; ++b)
    {
        play();
        const auto& engine = processor.getEngine();
        notReady += engine.isReady() ? 0 : 1;
        // Late batches may send blocks to the CPU (misses, or degraded on a busy machine): that
        // is still the GPU path and its timing, not a dry block.
        const auto status = engine.getEngineStatus();
        offTheGpuPath += (status == aureline::engineStatusGpu || status == aureline::engineStatusDegraded) ? 0 : 1;
        dry += (! engine.isReady() || engine.isGpuStartupActive() || engine.isSwitchPending()
                || engine.getLatencySamples() != latency)
                   ? 1
                   : 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < block; ++k)
                nonFinite += std::isfinite (buffer.getSample (ch, k)) ? 0 : 1;
    }
    stop = true;
    automation.join();

    const int updates = View::hypernetRuns (View::engine (processor)) - hypernetRunsBefore;
    std::printf ("[ gain automation on the GPU path ] %d blocks, %d gain changes, %d weight updates, %llu GPU calls, "
                 "%d not ready, %d dry\n",
                 countedBlocks, changes.load(), updates,
                 (unsigned long long) (ClientView::callCount (View::gpuClient (View::engine (processor))) - callsBefore), notReady, dry);
    EXPECT_GE (updates, 10) << "the weights hardly changed: the test proves nothing";
    EXPECT_EQ (offTheGpuPath, 0);
    EXPECT_EQ (View::busyBlocks (View::engine (processor)), busyBefore);
    EXPECT_EQ (notReady, 0);
    EXPECT_EQ (dry, 0);
    EXPECT_EQ (nonFinite, 0);
}

// With no parameter change, a render in real time is the offline render of the same input once
// both are wet, at any host block size: the model blocks fall on the same grid (a block that
// passes by while the network is re-primed for stereo must not shift every block after it) and no
// block is skipped. Housekeeping runs between every two blocks, so the test does not depend on the
// machine's load: a tick with work to do finishes before the next block; a tick in steady state
// runs while this thread holds the engine mutex, which it must not need.
TEST (ProcessorRealtime, ARealTimeRenderEqualsTheOfflineRenderAtEveryHostBlockSize)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ASSERT_FALSE (aureline::test::useBuiltBundleModels().empty());

    constexpr double rate = 48000.0;
    constexpr int lead = 24000, frames = lead + 48000, compareFrom = 12000; // wet well before the tone
    auto input = aureline::test::toneMaterial (2, frames, 21);
    for (auto& channel : input)
        std::fill (channel.begin(), channel.begin() + lead, 0.0f);

    auto render = [&] (AurelineProcessor& processor, int block, const std::function<void()>& beforeBlock) {
        aureline::test::Signal out (2, std::vector<float> ((size_t) frames));
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        const auto period = std::chrono::nanoseconds ((long long) (1.0e9 * block / rate));
        auto next = std::chrono::steady_clock::now();
        for (int start = 0; start < frames; start += block)
        {
            beforeBlock();
            const int n = std::min (block, frames - start);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, input[(size_t) c].data() + start, n);
            processor.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                std::copy_n (buffer.getReadPointer (c), n, out[(size_t) c].begin() + start);
            if (! processor.isNonRealtime())
            {
                next = std::max (next + period, std::chrono::steady_clock::now() - period);
                std::this_thread::sleep_until (next);
            }
        }
        return out;
    };

    for (const int block : { 32, 64, 512, 1024 })
    {
        SCOPED_TRACE (testing::Message() << "host blocks of " << block);
        AurelineProcessor offline;
        offline.setNonRealtime (true);
        setParameter (offline, "gain", 0.6f);
        offline.setPlayConfigDetails (2, 2, rate, block);
        offline.prepareToPlay (rate, block);
        const auto reference = render (offline, block, [] {});

        AurelineProcessor realtime;
        auto& engine = View::engine (realtime);
        // The first tick loads the pair; from then on this test runs the ticks.
        const auto loadDeadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (View::audioNetSession (engine) == nullptr && std::chrono::steady_clock::now() < loadDeadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        engine.stopHousekeeping();
        ASSERT_NE (View::audioNetSession (engine), nullptr);
        setParameter (realtime, "gain", 0.6f);
        realtime.setPlayConfigDetails (2, 2, rate, block);
        realtime.prepareToPlay (rate, block);

        int blocks = 0, steadyTicks = 0, ticksNeedingTheMutex = 0, notReadyOnceSteady = 0;
        bool steady = false;
        const auto got = render (realtime, block, [&] {
            if (blocks++ > 0)
                notReadyOnceSteady += (steady && ! engine.isReady()) ? 1 : 0;
            steady = steady || (engine.isReady() && ! engine.isWeightsUpdatePending());
            if (! steady)
            {
                engine.serviceTick();
                return;
            }
            ++steadyTicks;
            std::unique_lock<std::mutex> held (View::mutex (engine));
            auto tick = std::async (std::launch::async, [&] { engine.serviceTick(); });
            if (tick.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
                ++ticksNeedingTheMutex;
            held.unlock();
            tick.wait();
        });

        EXPECT_GT (steadyTicks, blocks / 2);
        EXPECT_EQ (ticksNeedingTheMutex, 0);
        EXPECT_EQ (notReadyOnceSteady, 0);
        EXPECT_EQ (View::busyBlocks (engine), 0);
        EXPECT_LT (aureline::test::worstDelayedDifference (got, reference, 0, compareFrom), 1e-6);
        EXPECT_GT (aureline::test::largestStep (reference, lead), 1e-3) << "the network is heard";
    }
}
