// Concurrency stress for the GPU path inside the processor, meant for ThreadSanitizer: the host's
// audio thread plays the processor on a GPU engine around the CPU test back end, with block sizes
// that change (the watcher switches the GPU path off and on) and preparations between callbacks,
// while the message thread flips the user's GPU switch and polls what the editor polls, and the
// host's automation moves "gain" (weight updates on the housekeeping thread). The scheduler thread
// runs as it will, so blocks come back late, the client degrades and retries with a hand-over.
// The run is counted in blocks, so an instrumented build only takes longer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "core/base/ModuleContext.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineClientTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ProcessorRig.h"

using ClientView = quillfen::gpu::test::GpuEngineClientTestView;

namespace test = aureline::test;
using View = test::EngineTestView;

namespace
{
struct GpuStress : ::testing::Test
{
    void SetUp() override
    {
        // A small stateful network keeps the instrumented run short.
        bundle.installEverywhere (test::testModelPath ("random_a_hyper.onnx"), test::testModelPath ("random_a_audio.onnx"));
        aureline::ModuleContext::useModuleDirectory (bundle.moduleFolder());
        ASSERT_TRUE (aureline::ModuleContext::isRuntimeAvailable());
    }

    test::ModelBundle bundle;
};

/** Host block sizes over one preparation of `cycle` blocks: the announced size (the GPU path
    runs), a settled smaller size (the watcher switches the path off, then adopts the new size),
    sizes that change too quickly (locked out until the next preparation), then the announced size
    again; a rare odd block anywhere. */
int hostBlockSize (int b, int cycle, int announced, std::mt19937& random)
{
    const int position = b % cycle;
    if (random() % 64 == 0)
        return (int) (random() % (unsigned) announced) + 1;
    if (position < cycle / 2)
        return announced;
    if (position < cycle / 2 + 25)
        return announced / 2;
    if (position < cycle / 2 + 35)
        return (int) (random() % (unsigned) announced) + 1;
    return announced;
}
} // namespace

TEST_F (GpuStress, AudioRunsWhileTheGpuSwitchBlockSizesAndGainMove)
{
    constexpr int blocks = 1200, cycle = 300, maximumBlock = 1024;
    test::TestEngine backend;
    test::ProcessorRig rig (backend.engine.get(), maximumBlock, 0.3f);
    ASSERT_TRUE (rig.start());
    auto& processor = *rig.processor;
    auto& engine = View::engine (processor);
    ASSERT_EQ (engine.getEngineStatus(), aureline::engineStatusGpu);
    const auto callsBefore = ClientView::callCount (View::gpuClient (engine));
    // Passes that sometimes take longer than the audio thread waits: misses, degrading, retries.
    backend.backend->setRandomStallMicros (3000, 11);

    std::atomic<bool> stop { false };
    std::atomic<int> toggles { 0 };

    // The message thread: the editor's polls and the user's GPU switch.
    std::thread message ([&] {
        std::mt19937 random (7);
        while (! stop.load())
        {
            engine.setGpuEnabled (random() % 3 != 0);
            ++toggles;
            for (int i = 0; i < 50 && ! stop.load(); ++i)
            {
                (void) engine.getEngineStatus();
                (void) engine.isReady();
                (void) engine.getLatencySamples();
                (void) engine.isGpuEnabled();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }
        engine.setGpuEnabled (true);
    });

    // The host's automation.
    std::thread automation ([&] {
        std::mt19937 random (9);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        auto* gain = processor.getValueTreeState().getParameter ("gain");
        while (! stop.load())
        {
            gain->setValueNotifyingHost (unit (random));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    // The audio thread (a host prepares only while its audio is stopped, so on this thread).
    bool finite = true;
    int preparations = 0;
    std::thread audio ([&] {
        std::mt19937 random (5);
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, maximumBlock);
        long frame = 0;
        int announced = maximumBlock;
        for (int b = 0; b < blocks; ++b)
        {
            if (b % cycle == cycle - 1)
            {
                // Now and then twice in a row with the same settings, as hosts do.
                announced = announced == maximumBlock ? 512 : maximumBlock;
                processor.prepareToPlay (test::ProcessorRig::rate, announced);
                if (random() % 2 == 0)
                    processor.prepareToPlay (test::ProcessorRig::rate, announced);
                ++preparations;
            }
            const int n = hostBlockSize (b, cycle, announced, random);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, 0.4f * std::sin (0.013f * (float) (frame + i) + (float) c));
            frame += n;
            rig.clock.advanceMs (1000.0 * n / test::ProcessorRig::rate);
            processor.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    finite = finite && std::isfinite (buffer.getSample (c, i));
        }
    });

    audio.join();
    stop = true;
    message.join();
    automation.join();

    EXPECT_TRUE (finite);
    EXPECT_GT (toggles.load(), 0);
    EXPECT_EQ (preparations, blocks / cycle);
    // The GPU path took blocks between the switches and block-size changes.
    EXPECT_GT (ClientView::callCount (View::gpuClient (engine)), callsBefore);
}
