#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/AurelineProcessor.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/ModuleContext.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/ModelBundle.h"

using aureline::AurelineProcessor;
using aureline::test::AllocationCounter;
using View = aureline::test::EngineTestView;

namespace
{
    struct RealtimeCase
    {
        double rate;
        int channels;
        bool dualMono;
        bool autoGain;
        float autoGainMode;
    };

    void setParameter (AurelineProcessor& processor, const char* id, float value)
    {
        auto* p = processor.apvts.getParameter (id);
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
            const bool settled = processor.engine.isReady() && ! processor.engine.isWeightsUpdatePending();
            settledBlocks = settled ? settledBlocks + 1 : 0;
            std::this_thread::sleep_for (std::chrono::milliseconds (settled ? 1 : 20));
        }
        return settledBlocks >= 4;
    }
}

// After warm-up the audio path must add no heap call and no lock of its own: what remains on the
// audio thread is ONNX Runtime's own work inside each CPU model block (it makes small heap calls
// and takes its internal locks per run) plus the engine's mutex once per block. So the counts
// over thousands of host blocks must equal exactly runs x (one run's own cost), plus one lock
// per run. Host blocks stay below 512 samples so every model block is 256 long and costs the same.
TEST (ProcessorRealtime, ProcessBlockAddsNoHeapCallsOrLocksToTheRuntimesOwn)
{
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    juce::ScopedJuceInitialiser_GUI juce;
    const auto moduleFolder = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (moduleFolder.empty());
    aureline::ModuleContext::useModuleDirectory (moduleFolder);

    const RealtimeCase cases[] = {
        { 48000.0, 2, true, true, 0.0f },  { 48000.0, 2, false, true, 2.0f }, { 44100.0, 1, true, false, 0.0f },
        { 176400.0, 2, true, true, 0.0f }, { 24000.0, 2, false, false, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.channels << " ch, dual " << c.dualMono);
        AurelineProcessor processor;
        setParameter (processor, "gain", 0.6f);
        setParameter (processor, "enable_dual_mono", c.dualMono ? 1.0f : 0.0f);
        setParameter (processor, "autogain", c.autoGain ? 1.0f : 0.0f);
        setParameter (processor, "autogain_mode", c.autoGainMode);

        // At 22.05/24 kHz the network runs at twice the host rate, so host blocks stay below 256.
        const int maxBlock = c.rate < 44100.0 ? 255 : 511;
        processor.setPlayConfigDetails (c.channels, c.channels, c.rate, maxBlock);
        processor.prepareToPlay (c.rate, maxBlock);

        std::mt19937 random (11);
        std::normal_distribution<float> noise (0.0f, 0.1f);
        juce::AudioBuffer<float> buffer (c.channels, maxBlock + 904);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int k = 0; k < buffer.getNumSamples(); ++k)
                buffer.setSample (ch, k, noise (random));

        buffer.setSize (c.channels, 256, true, false, true);
        ASSERT_TRUE (settle (processor, buffer));

        // The one growth the audio path allows: a host exceeding its announced maximum.
        juce::MidiBuffer midi;
        buffer.setSize (c.channels, maxBlock + 904, true, false, true);
        processor.processBlock (buffer, midi);

        std::uniform_int_distribution<int> blockSize (0, maxBlock);
        const int sizes[] = { 1, 100, 255, 256, 441, 0, 17, 511 };
        auto clampToMax = [&] (int n) { return std::min (n, maxBlock); };
        auto run = [&] (int count, long& heapCalls, long& locks) {
            for (int b = 0; b < count; ++b)
            {
                const int n = clampToMax (b % 3 == 0 ? sizes[(size_t) b % 8] : blockSize (random));
                buffer.setSize (c.channels, n, true, false, true);
                AllocationCounter counter;
                processor.processBlock (buffer, midi);
                heapCalls += counter.heapCalls();
                locks += counter.locks();
            }
        };
        long ignoredHeap = 0, ignoredLocks = 0;
        run (200, ignoredHeap, ignoredLocks);

        const auto runsBefore = View::cpuBlockRuns (processor.engine);
        long heapCalls = 0, locks = 0;
        run (3000, heapCalls, locks);
        const auto runs = View::cpuBlockRuns (processor.engine) - runsBefore;
        ASSERT_GT (runs, 100);
        ASSERT_TRUE (processor.engine.isReady());

        long perRunHeap = 0, perRunLocks = 0;
        {
            const std::lock_guard<std::mutex> lock (View::mutex (processor.engine));
            View::runNetworkOnceLocked (processor.engine, 256);
            AllocationCounter counter;
            View::runNetworkOnceLocked (processor.engine, 256);
            perRunHeap = counter.heapCalls();
            perRunLocks = counter.locks();
        }
        EXPECT_EQ (heapCalls, runs * perRunHeap) << runs << " runs at " << perRunHeap;
        EXPECT_EQ (locks, runs * (perRunLocks + 1)) << runs << " runs at " << perRunLocks;
    }
}
