#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/engine/AurelineCompressor.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/TestBackend.h"
#include "tests/support/TestRuntime.h"

using aureline::AurelineCompressor;
using View = aureline::test::EngineTestView;
namespace test = aureline::test;

namespace
{
constexpr double rate = 48000.0;

// A random stateful network (kernels 2 to 5, decimation 16 at most): its state depends on the
// last few hundred frames only, so two blocks of history rebuild it exactly.
const test::ModelBundle& randomBundle()
{
    static test::ModelBundle bundle;
    static const bool installed = [] {
        bundle.installEverywhere (test::testModelPath ("random_a_hyper.onnx"), test::testModelPath ("random_a_audio.onnx"));
        return true;
    }();
    (void) installed;
    return bundle;
}

/** An engine prepared at 48 kHz and `block` with a loaded pair; with `gpu`, its client belongs to
    an engine around the test back end and every clock reads `clock`. */
struct Rig
{
    Rig (int block, bool gpu, int channels = 2)
    {
        engine = std::make_unique<AurelineCompressor>();
        engine->setModuleFolder (randomBundle().moduleFolder());
        engine->resetPipelineDepth();
        if (gpu)
            View::injectGpuEngine (*engine, *backend.engine, clock.function());
        engine->prepare (rate, block, channels);
        for (int attempt = 0; attempt < 8 && ! engine->isReady(); ++attempt)
        {
            juce::AudioBuffer<float> silence (channels, block);
            silence.clear();
            engine->serviceTick();
            clock.advanceMs (1000.0 * block / rate);
            engine->process (silence, rate);
        }
        engine->prepare (rate, block, channels);
    }

    /** One host block. Waits for the scheduler's pass (unless told not to), so every outcome is
        decided by the test. */
    void run (juce::AudioBuffer<float>& buffer, bool wait = true)
    {
        clock.advanceMs (1000.0 * buffer.getNumSamples() / rate);
        const auto passes = backend.engine->passes();
        const auto calls = View::gpuClient (*engine).callCount;
        engine->process (buffer, rate);
        if (wait && View::gpuClient (*engine).callCount > calls)
            EXPECT_TRUE (test::waitFor ([&] { return backend.engine->passes() > passes; }));
    }

    test::FakeClock clock;
    test::TestEngine backend;
    std::unique_ptr<AurelineCompressor> engine;
};

std::vector<std::vector<float>> noise (int channels, int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> value (-0.5f, 0.5f);
    std::vector<std::vector<float>> s ((size_t) channels, std::vector<float> ((size_t) length));
    for (auto& c : s)
        for (auto& v : c)
            v = value (random);
    return s;
}

/** Runs `input` in blocks of `block`; `misses` says which blocks the GPU computes late: their
    pass stalls while the two following blocks are given, so the call that asks for the block
    finds it missing (a late block, not a lost one: the GPU's state still moves on). */
std::vector<std::vector<float>> render (Rig& rig, const std::vector<std::vector<float>>& input, int block,
                                        const std::vector<bool>& misses = {})
{
    const int channels = (int) input.size(), total = (int) input[0].size();
    std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> ((size_t) total));
    for (int b = 0; b * block < total; ++b)
    {
        juce::AudioBuffer<float> buffer (channels, block);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
        const bool late = (size_t) b < misses.size() && misses[(size_t) b];
        const bool lateBefore = (b >= 1 && misses[(size_t) b - 1]) || (b >= 2 && misses[(size_t) b - 2]);
        if (late)
            rig.backend.backend->setStallMicros (200000);
        rig.run (buffer, ! (late || lateBefore));
        if (b >= 2 && misses[(size_t) b - 2])
        {
            rig.backend.backend->setStallMicros (0);
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
        }
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), block, out[(size_t) c].begin() + b * block);
    }
    return out;
}

/** The largest difference between `got` and `reference` delayed by `delay`, from `from` on. */
double worstDelayedDifference (const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& reference,
                               int delay, int from)
{
    double worst = 0.0;
    for (size_t c = 0; c < got.size(); ++c)
        for (size_t i = (size_t) std::max (from, delay); i < got[c].size(); ++i)
            worst = std::max (worst, (double) std::abs (got[c][i] - reference[c][i - (size_t) delay]));
    return worst;
}

struct GpuArbitration : ::testing::Test
{
    void SetUp() override { ASSERT_TRUE (test::loadOnnxRuntime()); }
};
} // namespace

TEST_F (GpuArbitration, WatcherFollowsASettledBlockSizeAndLocksOutQuickChanges)
{
    Rig rig (512, true);
    ASSERT_TRUE (View::gpuClient (*rig.engine).isConfigured());
    ASSERT_TRUE (View::gpuAllowed (*rig.engine));
    auto& gpu = View::gpu (*rig.engine);

    struct Step
    {
        const char* what;
        int block, count;
        bool allowedAfter, lockedAfter;
    };
    // Each table is one host's life after a preparation at 512; `allowed` is checked after the
    // whole run of blocks and, for a switch-on, not one block earlier.
    const std::vector<std::vector<Step>> hosts = {
        { { "512 at first", 512, 3, true, false },
          { "the first 256 switches off, four more are counted", 256, 4, false, false },
          { "the fifth 256 switches on", 256, 1, true, false },
          { "back to 512 within 10 s", 512, 1, false, true },
          { "512 stays locked out", 512, 10, false, true } },
        { { "256 adopted", 256, 5, true, false },
          { "20 s of 256", 256, 3750, true, false },
          { "512 after 20 s: off without lock-out", 512, 1, false, false },
          { "four more 512 switch on", 512, 4, true, false } },
        { { "256 and 512 alternating", 256, 1, false, false },
          { "", 512, 1, false, false }, { "", 256, 1, false, false }, { "", 512, 1, false, false },
          { "", 256, 1, false, false }, { "", 512, 1, false, false }, { "", 256, 1, false, false },
          { "", 512, 1, false, false }, { "", 256, 1, false, false }, { "never on", 512, 1, false, false } },
    };
    for (size_t h = 0; h < hosts.size(); ++h)
    {
        // Not a quick re-preparation (those have lockouts of their own).
        rig.clock.advanceMs (2000.0);
        rig.engine->prepare (rate, 512, 2);
        ASSERT_TRUE (View::gpuAllowed (*rig.engine));
        for (const auto& step : hosts[h])
        {
            const bool switchesOn = step.allowedAfter && ! View::gpuAllowed (*rig.engine);
            for (int k = 0; k < step.count; ++k)
            {
                if (k == step.count - 1 && switchesOn && step.count > 1)
                    EXPECT_FALSE (View::gpuAllowed (*rig.engine)) << h << ": " << step.what << " (one block early)";
                gpu.watchHostBlockSize (step.block, rate);
            }
            EXPECT_EQ (View::gpuAllowed (*rig.engine), step.allowedAfter) << h << ": " << step.what;
            EXPECT_EQ (View::blockSizeLockout (*rig.engine), step.lockedAfter) << h << ": " << step.what;
        }
    }
}

TEST_F (GpuArbitration, ContinuityUnderMissesEqualsTheCpuPathDelayedByTheGpuPipeline)
{
    constexpr int block = 512, blocks = 64, channels = 2;
    const auto input = noise (channels, block * blocks, 11);

    Rig cpu (block, false);
    ASSERT_EQ (cpu.engine->getLatencySamples(), 256);
    const auto reference = render (cpu, input, block, std::vector<bool> (blocks, false));

    struct Case
    {
        const char* what;
        std::vector<int> missedBlocks;
        bool snapshots;
    };
    const Case cases[] = {
        { "no miss", {}, true },
        { "one miss, the GPU's state fetched", { 30 }, true },
        { "two misses apart", { 20, 40 }, true },
        { "one miss without a snapshot: catch-up, then 12 blocks held on the CPU", { 30 }, false },
    };
    for (const auto& c : cases)
    {
        Rig gpu (block, true);
        if (! c.snapshots)
            gpu.backend.backend->failNext (test::TestBackend::Operation::readState, -1);
        ASSERT_EQ (gpu.engine->getLatencySamples(), 256 + 2 * block) << c.what;
        std::vector<bool> misses (blocks, false);
        for (int b : c.missedBlocks)
            misses[(size_t) b] = true;
        const auto got = render (gpu, input, block, misses);
        EXPECT_EQ (View::stateFetches (*gpu.engine), (int) c.missedBlocks.size()) << c.what;
        // Without snapshots every fetch fails. With them a fetch fails only when the snapshot was
        // not ready at once (the audio thread never waits for it: a slow, instrumented build can
        // get there first); the catch-up then serves, and the output must be continuous either way.
        if (c.snapshots)
            EXPECT_LE (View::stateFetchFailures (*gpu.engine), (int) c.missedBlocks.size()) << c.what;
        else
            EXPECT_EQ (View::stateFetchFailures (*gpu.engine), (int) c.missedBlocks.size()) << c.what;
        // The GPU instance starts from silence and the CPU session from its warm-up: compare once
        // both have forgotten their starts.
        EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5) << c.what;
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu) << c.what;
        EXPECT_LT (View::longestStateFetchMicros (*gpu.engine), 50000.0) << c.what;
    }
}

TEST_F (GpuArbitration, DegradedBlocksKeepTheDelayAndTheRetryHandOverSeedsTheGpu)
{
    constexpr int block = 512, blocks = 48, channels = 2, degradeAt = 12, retryAt = 24;
    const auto input = noise (channels, block * blocks, 23);
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block, std::vector<bool> (blocks, false));

    Rig gpu (block, true);
    auto& client = View::gpuClient (*gpu.engine);
    std::vector<std::vector<float>> got ((size_t) channels, std::vector<float> ((size_t) (block * blocks)));
    for (int b = 0; b < blocks; ++b)
    {
        if (b == degradeAt)
        {
            // As after 32 misses in 64 calls: every block on the CPU until the back-off is over.
            client.degraded = true;
            client.degradeTimeNs = gpu.clock.nanos->load();
        }
        if (b == degradeAt + 1)
            EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusDegraded);
        if (b == retryAt)
            gpu.clock.advanceMs (client.backoffMs);
        juce::AudioBuffer<float> buffer (channels, block);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
        gpu.run (buffer);
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), block, got[(size_t) c].begin() + b * block);
    }

    EXPECT_EQ (View::handOvers (*gpu.engine), 1);
    EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
    EXPECT_FALSE (View::gpuStateUntrusted (*gpu.engine));
    // The GPU resumes from the handed-over state: its output after the retry (and the CPU's while
    // degraded) is the network's, at the GPU path's delay, without a step.
    EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5);
}

TEST_F (GpuArbitration, SwitchingOnNeverWaitsForTheEngineMutexAndTheNextBlockResets)
{
    constexpr int block = 512, channels = 2;
    Rig gpu (block, true);
    auto& client = View::gpuClient (*gpu.engine);
    juce::AudioBuffer<float> buffer (channels, block);
    const auto runBlock = [&] {
        buffer.clear();
        gpu.run (buffer);
    };
    runBlock();

    // Uncontended, and with a model load (or a long CPU block) holding the mutex: either way the
    // switch returns at once and the GPU client starts afresh (its back-off back to the first
    // step) before its next use.
    for (const bool contended : { false, true })
    {
        SCOPED_TRACE (contended ? "mutex taken" : "mutex free");
        gpu.engine->setGpuEnabled (false);
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpuSwitchedOff);
        client.backoffMs = 8000.0; // as after repeated failures
        {
            std::unique_ptr<test::LockHolder> holder;
            if (contended)
                holder = std::make_unique<test::LockHolder> (View::mutex (*gpu.engine));
            EXPECT_EQ (gpu.engine->setGpuEnabled (true), 0);
            EXPECT_TRUE (holder == nullptr || holder->isHolding()) << "the switch waited for the mutex";
            EXPECT_TRUE (gpu.engine->isGpuEnabled());
            EXPECT_EQ (client.backoffMs, contended ? 8000.0 : 1000.0);
        }
        runBlock();
        EXPECT_EQ (client.backoffMs, 1000.0);
        runBlock();
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
    }
}

TEST_F (GpuArbitration, StartupGateHoldsForThePipelineDepthThenEndsOnTwoDeliveries)
{
    constexpr int block = 512;
    struct Case
    {
        bool offline;
        int blocksWhilePending; // model blocks after which the gate is still up
    };
    for (const auto& c : { Case { false, 3 }, Case { true, 0 } })
    {
        Rig rig (block, true);
        rig.engine->setSynchronous (c.offline);
        rig.clock.advanceMs (2000.0);
        rig.engine->prepare (rate, block, 2);
        EXPECT_EQ (View::gpuStartupPending (*rig.engine), ! c.offline);

        const auto input = noise (2, block, 5);
        for (int b = 0; b < 6; ++b)
        {
            juce::AudioBuffer<float> buffer (2, block);
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, input[(size_t) ch].data(), block);
            rig.run (buffer);
            EXPECT_EQ (View::gpuStartupPending (*rig.engine), b < c.blocksWhilePending) << "offline " << c.offline << ", block " << b;
        }
        // Two deliveries in a row vouch for the fresh GPU state; offline nothing does.
        EXPECT_EQ (View::gpuStateUntrusted (*rig.engine), c.offline);
    }
}
