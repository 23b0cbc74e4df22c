#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/GpuEngineClientTestView.h"
#include "core/engine/AurelineCompressor.h"
#include "core/engine/NetworkStatePacking.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/GpuTestModels.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/TestBackend.h"
#include "tests/support/TestRuntime.h"

using ClientView = quillfen::gpu::test::GpuEngineClientTestView;

using aureline::AurelineCompressor;
using View = aureline::test::EngineTestView;
namespace test = aureline::test;

namespace
{
constexpr double rate = 48000.0;

/** A bundle whose every pair is the exported test network `name` (made once per name). */
const test::ModelBundle& bundleOf (const std::string& name)
{
    static std::map<std::string, std::unique_ptr<test::ModelBundle>> bundles;
    auto& bundle = bundles[name];
    if (bundle == nullptr)
    {
        bundle = std::make_unique<test::ModelBundle>();
        bundle->installEverywhere (test::testModelPath (name + "_hyper.onnx"), test::testModelPath (name + "_audio.onnx"));
    }
    return *bundle;
}

// A random stateful network (kernels 2 to 5, decimation 16 at most): its state depends on the
// last few hundred frames only, so two blocks of history rebuild it exactly.
const test::ModelBundle& randomBundle() { return bundleOf ("random_a"); }

// A random stateful network (decimation 128, kernels up to 5) whose output still depends on
// input about 1000 frames back (to 1e-6): more than one block of 512, less than two.
const test::ModelBundle& longMemoryBundle() { return bundleOf ("random_c"); }

/** Which back end the engine of a GPU rig has: the test back end declaring either state copy
    mode, or none at all. */
enum class BackEnd
{
    deviceCopies,
    hostCopies,
    none
};

/** An engine prepared at 48 kHz and `block` with a loaded pair (the random network unless told
    otherwise); with `gpu`, its client belongs to an engine around the test back end (with host
    copies a snapshot of the state is kept in host memory after every batch; with device copies
    the state is read from the back end when asked) or an engine without a back end, and every
    clock reads `clock`. */
struct Rig
{
    Rig (int block, bool gpu, BackEnd kind = BackEnd::deviceCopies, int channels = 2,
         const test::ModelBundle& bundle = randomBundle())
        : backend (kind == BackEnd::hostCopies ? quillfen::gpu::StateCopyMode::host : quillfen::gpu::StateCopyMode::device),
          silence (channels, block)
    {
        if (gpu && kind == BackEnd::none)
            bareEngine = std::make_unique<quillfen::gpu::GpuEngine> (nullptr, "no back end in this test");
        aureline::GpuPath path;
        if (gpu)
            path = { bareEngine != nullptr ? bareEngine.get() : backend.engine.get(), clock.function() };
        engine = std::make_unique<AurelineCompressor> (std::move (path));
        engine->setModuleFolder (bundle.moduleFolder());
        engine->resetPipelineDepth();
        engine->prepare (rate, block, channels);
        for (int attempt = 0; attempt < 8 && ! engine->isReady(); ++attempt)
        {
            silence.clear();
            engine->serviceTick();
            clock.advanceMs (1000.0 * block / rate);
            engine->process (silence, rate);
        }
        engine->prepare (rate, block, channels);
    }

    // A held batch keeps the scheduler, and so the engine's teardown, waiting.
    ~Rig() { backend.backend->holdBatches (false); }

    /** One host block of silence of the prepared length. */
    void runSilence()
    {
        silence.clear();
        run (silence);
    }

    /** One host block. Waits for the scheduler's pass (unless told not to), so every outcome is
        decided by the test. */
    void run (juce::AudioBuffer<float>& buffer, bool wait = true)
    {
        clock.advanceMs (1000.0 * buffer.getNumSamples() / rate);
        const auto passes = backend.engine->passes();
        const auto calls = ClientView::callCount (View::gpuClient (*engine));
        engine->process (buffer, rate);
        if (wait && ClientView::callCount (View::gpuClient (*engine)) > calls)
        {
            EXPECT_TRUE (test::waitForPasses (*backend.engine, passes + 1));
        }
    }

    test::FakeClock clock;
    test::TestEngine backend;
    std::unique_ptr<quillfen::gpu::GpuEngine> bareEngine;
    std::unique_ptr<AurelineCompressor> engine;
    juce::AudioBuffer<float> silence;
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

/** The first `blocks` blocks of `signal`. */
std::vector<std::vector<float>> firstBlocks (const std::vector<std::vector<float>>& signal, int blocks, int block)
{
    std::vector<std::vector<float>> part;
    for (const auto& channel : signal)
        part.emplace_back (channel.begin(), channel.begin() + (ptrdiff_t) blocks * block);
    return part;
}

/** Model blocks `first` to `last` given while the back end holds its batches: the calls from
    `first` + 2 to `last` ask for a block that is still held and miss. The held blocks are late, not
    lost (up to 8 blocks of 512 wait in the instance's free input slot, the first in the held
    batch), so the GPU's state moves on over all of them once the hold ends. */
struct Hold
{
    int first, last;
    // Where the held batch waits: before it computes, or computed (the back end's state and batch
    // count moved on) but not yet handed back to the scheduler.
    test::TestBackend::HoldPoint point = test::TestBackend::HoldPoint::beforeComputing;
};

using BlockHook = std::function<void (int block)>;

/** Runs `input` in blocks of `block`, holding the back end's batches as `holds` say; `before` and
    `after` are called around every block. */
std::vector<std::vector<float>> render (Rig& rig, const std::vector<std::vector<float>>& input, int block,
                                        const std::vector<Hold>& holds = {}, const BlockHook& before = {},
                                        const BlockHook& after = {})
{
    const int channels = (int) input.size(), total = (int) input[0].size();
    std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> ((size_t) total));
    auto& backend = *rig.backend.backend;
    uint64_t passesAtHold = 0;
    for (int b = 0; b * block < total; ++b)
    {
        if (before)
            before (b);
        juce::AudioBuffer<float> buffer (channels, block);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
        const auto hold = std::find_if (holds.begin(), holds.end(), [b] (const Hold& h) { return h.first <= b && b <= h.last; });
        const bool held = hold != holds.end();
        if (held && b == hold->first)
        {
            passesAtHold = rig.backend.engine->passes();
            backend.holdBatches (true, hold->point);
        }
        rig.run (buffer, ! held);
        // The next blocks must find this one's batch claimed, or they would be batched with it.
        if (held && b == hold->first)
        {
            EXPECT_TRUE (test::waitFor ([&] { return backend.heldBatches() > 0; })) << "block " << b;
        }
        if (held && b == hold->last)
        {
            // The held batch, then one batch of all the blocks that waited behind it.
            backend.holdBatches (false);
            EXPECT_TRUE (test::waitForPasses (*rig.backend.engine, passesAtHold + 2)) << "block " << b;
        }
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), block, out[(size_t) c].begin() + b * block);
        if (after)
            after (b);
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

/** What made each of `count` model blocks of a GPU engine's output, told apart by a back end
    that doubles its outputs: 'S' silence, 'G' the GPU, 'C' the CPU, '?' neither. Model block k
    leaves the engine at host sample 256 + k × block and is `reference` (the CPU engine's output)
    delayed by the GPU pipeline's two blocks. */
std::string blockSources (const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& reference,
                          int block, int count)
{
    std::string sources;
    for (int k = 0; k < count; ++k)
    {
        const auto start = (size_t) (256 + k * block);
        double gotSquares = 0.0, cross = 0.0, referenceSquares = 0.0;
        for (size_t c = 0; c < got.size(); ++c)
        {
            for (size_t i = start; i < start + (size_t) block; ++i)
            {
                const double g = got[c][i];
                const double r = k >= 2 ? reference[c][i - 2 * (size_t) block] : 0.0;
                gotSquares += g * g;
                cross += g * r;
                referenceSquares += r * r;
            }
        }
        if (gotSquares == 0.0)
            sources += 'S';
        else if (referenceSquares == 0.0)
            sources += '?';
        else
        {
            // The least-squares scale of the reference that the block is.
            const double scale = cross / referenceSquares;
            sources += std::abs (scale - 2.0) < 0.05 ? 'G' : std::abs (scale - 1.0) < 0.05 ? 'C' : '?';
        }
    }
    return sources;
}

/** The CPU session's network state, packed as the GPU keeps it. */
std::vector<float> cpuState (Rig& rig)
{
    auto& client = View::gpuClient (*rig.engine);
    const int streams = client.streamCount();
    const auto perStream = (size_t) client.stateFloatsPerStream();
    std::vector<float> state ((size_t) streams * perStream, -1.0f), scratch ((size_t) streams * perStream);
    const std::lock_guard<std::mutex> lock (View::mutex (*rig.engine));
    auto* session = View::models (*rig.engine).audioNetLocked();
    if (session == nullptr)
        return {};
    aureline::SessionStateTensors tensors (*session);
    if (! aureline::packNetworkState (client.modelConfig(), streams, perStream, tensors, state.data(), state.size(), scratch))
        return {};
    return state;
}

bool allZero (const std::vector<float>& v)
{
    return ! v.empty() && std::all_of (v.begin(), v.end(), [] (float x) { return x == 0.0f; });
}

struct GpuArbiterTest : ::testing::Test
{
    void SetUp() override { ASSERT_TRUE (test::loadOnnxRuntime()); }
};
} // namespace

TEST_F (GpuArbiterTest, WatcherFollowsASettledBlockSizeAndLocksOutQuickChanges)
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
                {
                    EXPECT_FALSE (View::gpuAllowed (*rig.engine)) << h << ": " << step.what << " (one block early)";
                }
                gpu.watchHostBlockSize (step.block, rate);
            }
            EXPECT_EQ (View::gpuAllowed (*rig.engine), step.allowedAfter) << h << ": " << step.what;
            EXPECT_EQ (View::blockSizeLockout (*rig.engine), step.lockedAfter) << h << ": " << step.what;
        }
    }
}

// A host that changes its block size within 10 s (of audio) after the GPU path started on a
// new one is locked out: the path stays off, and the latency it was told stays where it is, until
// the next preparation. A change after 10 s switches as any first change does: off, and on again
// at the fourth block of the new size after it. The host plays on the rig's clock; the long
// stretches at one block size go to the watcher alone (all it does with them is count them).
TEST_F (GpuArbiterTest, ABlockSizeChangeWithinTenSecondsOfTheGpuPathStartingLocksItOut)
{
    Rig rig (512, true);
    auto& gpu = View::gpu (*rig.engine);
    const auto play = [&] (int block, int count) {
        juce::AudioBuffer<float> buffer (2, block);
        for (int k = 0; k < count; ++k)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin (0.01f * (float) (k * block + i) + (float) c));
            rig.run (buffer);
        }
    };

    struct Case
    {
        double secondsAtTheNewSize;
        bool lockedOut;
    };
    for (const auto& c : { Case { 1.2, true }, Case { 5.0, true }, Case { 9.8, true }, Case { 10.3, false } })
    {
        SCOPED_TRACE (testing::Message() << c.secondsAtTheNewSize << " s at 256");
        // Not a quick re-preparation (those have lockouts of their own).
        rig.clock.advanceMs (2000.0);
        rig.engine->prepare (rate, 512, 2);
        play (512, 3);
        ASSERT_EQ (rig.engine->getLatencySamples(), 256 + 2 * 512);

        // The host settles on 256: the first block switches the path off, the fifth on again.
        play (256, 5);
        ASSERT_TRUE (View::gpuAllowed (*rig.engine));
        ASSERT_EQ (rig.engine->getLatencySamples(), 256 + 2 * 256);
        const int blocks = (int) std::lround (c.secondsAtTheNewSize * rate / 256.0);
        for (int k = 0; k < blocks; ++k)
        {
            rig.clock.advanceMs (1000.0 * 256 / rate);
            gpu.watchHostBlockSize (256, rate);
        }

        // Back to 512, for longer than a new size takes to be adopted.
        std::vector<int> latencies;
        int blocksOnTheGpuPath = 0;
        for (int k = 0; k < 40; ++k)
        {
            play (512, 1);
            latencies.push_back (rig.engine->getLatencySamples());
            blocksOnTheGpuPath += View::gpuAllowed (*rig.engine) ? 1 : 0;
        }
        EXPECT_EQ (View::blockSizeLockout (*rig.engine), c.lockedOut);
        if (c.lockedOut)
        {
            EXPECT_EQ (blocksOnTheGpuPath, 0);
            EXPECT_EQ (std::count (latencies.begin(), latencies.end(), 256), 40) << "the latency moved";
        }
        else
        {
            // Off at the first block of 512, on again from the fifth.
            EXPECT_EQ (blocksOnTheGpuPath, 36);
            EXPECT_EQ (latencies[3], 256);
            EXPECT_EQ (latencies[4], 256 + 2 * 512);
        }
    }
}

TEST_F (GpuArbiterTest, ContinuityUnderMissesEqualsTheCpuPathDelayedByTheGpuPipeline)
{
    constexpr int block = 512, channels = 2, longest = 110;
    const auto input = noise (channels, block * longest, 11);

    Rig cpu (block, false);
    ASSERT_EQ (cpu.engine->getLatencySamples(), 256);
    const auto reference = render (cpu, input, block);

    using Status = aureline::EngineStatus;
    struct Case
    {
        const char* what;
        // Either copy mode has the state after the block before the missed one at hand while the
        // missed block's own batch is held: a host snapshot, or the back end's state by its age.
        BackEnd backEnd;
        int blocks;
        std::vector<Hold> holds;
        bool readStateFails;
        int fetches, fetchFailures;
        int retryAt; // the clock jumps by the back-off just before this block (-1: never)
        std::vector<std::pair<int, Status>> statusAfter;
        int handOvers;
    };
    // Five holds of 9 blocks miss 7 calls each. The first 16 calls after the preparation are
    // grace, so calls 16 to 79 are the first 64 counted ones; the holds are placed so that the
    // 32nd miss is call 79: call 78 (31 of 64) still runs on the GPU.
    const std::vector<Hold> degradingHolds = { { 38, 46 }, { 47, 55 }, { 56, 64 }, { 65, 73 }, { 74, 82 } };
    const Case cases[] = {
        { "no miss", BackEnd::deviceCopies, 64, {}, false, 0, 0, -1, {}, 0 },
        { "one miss, the GPU's state fetched from a host snapshot", BackEnd::hostCopies, 64, { { 30, 32 } }, false, 1, 0, -1, {}, 0 },
        { "one miss, the GPU's state read from the back end", BackEnd::deviceCopies, 64, { { 30, 32 } }, false, 1, 0, -1, {}, 0 },
        // The missed block's batch has moved the back end's state on but is not published yet:
        // the state must still be the one after the block before.
        { "one miss, the state read after the missed block's batch computed", BackEnd::deviceCopies, 64,
          { { 30, 32, test::TestBackend::HoldPoint::afterComputing } }, false, 1, 0, -1, {}, 0 },
        { "the same with host copies", BackEnd::hostCopies, 64, { { 30, 32, test::TestBackend::HoldPoint::afterComputing } }, false,
          1, 0, -1, {}, 0 },
        { "two misses apart", BackEnd::hostCopies, 64, { { 20, 22 }, { 40, 42 } }, false, 2, 0, -1, {}, 0 },
        { "seven misses in a row: one fetch, then the CPU goes on from it", BackEnd::hostCopies, 64, { { 30, 38 } }, false, 1, 0, -1, {}, 0 },
        { "seven misses in a row, device copies", BackEnd::deviceCopies, 64, { { 30, 38 } }, false, 1, 0, -1, {}, 0 },
        { "one miss without a snapshot: catch-up, then 12 blocks held on the CPU", BackEnd::deviceCopies, 64, { { 30, 32 } }, true, 1, 1, -1, {}, 0 },
        { "32 of 64 counted calls missed: degraded, and after the back-off the retry hands the state over", BackEnd::deviceCopies, longest,
          degradingHolds, false, 5, 0, 90,
          { { 78, Status::engineStatusGpu }, { 79, Status::engineStatusDegraded }, { 89, Status::engineStatusDegraded },
            { 90, Status::engineStatusGpu } },
          1 },
    };
    for (const auto& c : cases)
    {
        Rig gpu (block, true, c.backEnd);
        if (c.readStateFails)
            gpu.backend.backend->failNext (test::TestBackend::Operation::readState, -1);
        ASSERT_EQ (gpu.engine->getLatencySamples(), 256 + 2 * block) << c.what;
        const auto retry = [&] (int b)
        {
            if (b == c.retryAt)
                gpu.clock.advanceMs (ClientView::backoffMs (View::gpuClient (*gpu.engine)));
        };
        const auto checkStatus = [&] (int b)
        {
            for (const auto& [after, status] : c.statusAfter)
            {
                if (after == b)
                {
                    EXPECT_EQ (gpu.engine->getEngineStatus(), status) << c.what << ", after block " << b;
                }
            }
        };
        const auto got = render (gpu, firstBlocks (input, c.blocks, block), block, c.holds, retry, checkStatus);

        EXPECT_EQ (View::stateFetches (*gpu.engine), c.fetches) << c.what;
        EXPECT_EQ (View::stateFetchFailures (*gpu.engine), c.fetchFailures) << c.what;
        EXPECT_EQ (View::handOvers (*gpu.engine), c.handOvers) << c.what;
        // The GPU instance starts from silence and the CPU session from its warm-up: compare once
        // both have forgotten their starts.
        EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5) << c.what;
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu) << c.what;
        // The fetches were made while the test held the missed block's batch: none of them may
        // have asked the back end to wait for it.
        EXPECT_EQ (gpu.backend.backend->readsAllowedToWait(), 0u) << c.what;
    }
}

// A miss without the GPU's state at hand: the CPU catches its state up over the input history,
// running the network over the two blocks before the missed one, the older first, then computes
// the missed block. At pipeline depth 2 the older is the fourth block back, the oldest the
// history keeps. With blocks of 512 and a network that remembers more than one block and less
// than two, both blocks count: the output from the catch-up on is the CPU path's, delayed by the
// pipeline, only when each comes from its own place in the history.
TEST_F (GpuArbiterTest, ACatchUpOverTheHistoryContinuesTheCpuPathAtPipelineDepthTwo)
{
    constexpr int block = 512, channels = 2, blocks = 64, missed = 30;
    const auto input = noise (channels, block * blocks, 13);
    Rig cpu (block, false, BackEnd::deviceCopies, channels, longMemoryBundle());
    ASSERT_TRUE (cpu.engine->isReady());
    const auto reference = render (cpu, input, block);

    // The network remembers more than one block: another block, two blocks before the missed
    // one, still changes the missed block's output.
    {
        auto changed = input;
        const auto other = noise (channels, block, 14);
        for (int c = 0; c < channels; ++c)
            std::copy (other[(size_t) c].begin(), other[(size_t) c].end(), changed[(size_t) c].begin() + (missed - 2) * block);
        Rig again (block, false, BackEnd::deviceCopies, channels, longMemoryBundle());
        const auto out = render (again, changed, block);
        std::vector<std::vector<float>> missedBlock (channels), missedBlockBefore (channels);
        const auto at = (ptrdiff_t) (256 + missed * block);
        for (size_t c = 0; c < (size_t) channels; ++c)
        {
            missedBlock[c].assign (out[c].begin() + at, out[c].begin() + at + block);
            missedBlockBefore[c].assign (reference[c].begin() + at, reference[c].begin() + at + block);
        }
        ASSERT_GT (worstDelayedDifference (missedBlock, missedBlockBefore, 0, 0), 1e-5) << "the test proves nothing";
    }

    Rig gpu (block, true, BackEnd::deviceCopies, channels, longMemoryBundle());
    ASSERT_EQ (gpu.engine->getLatencySamples(), 256 + 2 * block);
    gpu.backend.backend->failNext (test::TestBackend::Operation::readState, -1);
    const auto got = render (gpu, input, block, { { missed, missed + 2 } });
    EXPECT_EQ (View::stateFetches (*gpu.engine), 1);
    EXPECT_EQ (View::stateFetchFailures (*gpu.engine), 1) << "the state was not caught up over the history";
    EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5);
}

// A gain change while the GPU plays: the GPU instance takes the new weights from the block that
// adopts them, so its blocks are played as they come. A later miss, computed on the CPU from the
// GPU's state, must play the new weights' output as the GPU would have, not a cross-fade from
// weights that stopped playing long before: with and without the miss the output is the same.
TEST_F (GpuArbiterTest, AGainChangeOnTheGpuPathLeavesNoStaleFadeForALaterCpuBlock)
{
    constexpr int block = 512, blocks = 40, channels = 2, changeAt = 12;
    const auto input = noise (channels, block * blocks, 31);
    auto changeGain = [] (Rig& rig) {
        return [&rig] (int b) {
            if (b == changeAt)
            {
                rig.engine->setGain (0.8f);
                rig.engine->serviceTick();
            }
        };
    };

    // A snapshot of the GPU's state is at hand for the missed block, so the CPU block that
    // stands in for it is the GPU's own computation.
    Rig unchanged (block, true, BackEnd::hostCopies), played (block, true, BackEnd::hostCopies), missed (block, true, BackEnd::hostCopies);
    const auto reference = render (unchanged, input, block);
    const auto got = render (played, input, block, {}, changeGain (played));
    const auto gotMissed = render (missed, input, block, { { 24, 26 } }, changeGain (missed));
    EXPECT_EQ (View::stateFetches (*missed.engine), 1);
    EXPECT_EQ (View::stateFetchFailures (*missed.engine), 0);
    EXPECT_GT (worstDelayedDifference (got, reference, 0, (changeAt + 4) * block), 1e-2); // the change is heard
    EXPECT_LT (worstDelayedDifference (gotMissed, got, 0, 0), 1e-5);
    EXPECT_EQ (missed.engine->getEngineStatus(), aureline::engineStatusGpu);
}

// A gain change while the back end has a batch in flight: the new weights must neither wait for
// that batch nor keep the engine mutex meanwhile, or the real-time blocks after the change find
// it taken and are skipped. They reach the GPU with the block that adopts them: once the batch is
// done the GPU path plays what the CPU path plays with the same change, delayed by the pipeline.
TEST_F (GpuArbiterTest, AGainChangeNeverWaitsForTheBatchInFlight)
{
    constexpr int block = 512, blocks = 40, channels = 2, changeAt = 12;
    const auto input = noise (channels, block * blocks, 61);
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block, {}, [&cpu] (int b) {
        if (b == changeAt)
        {
            cpu.engine->setGain (0.8f);
            cpu.engine->serviceTick();
        }
    });

    Rig gpu (block, true);
    const auto busyBefore = View::busyBlocks (*gpu.engine);
    std::future<void> tick;
    bool tickReturned = false;
    int notReady = 0;
    // The batch of block changeAt - 1 is held until block changeAt + 1 has been given.
    const auto got = render (
        gpu, input, block, { { changeAt - 1, changeAt + 1 } },
        [&] (int b) {
            if (b != changeAt)
                return;
            gpu.engine->setGain (0.8f);
            tick = std::async (std::launch::async, [&] { gpu.engine->serviceTick(); });
            tickReturned = tick.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
        },
        [&] (int) { notReady += gpu.engine->isReady() ? 0 : 1; });
    tick.wait();

    EXPECT_TRUE (tickReturned) << "the weight update waited for the batch in flight";
    EXPECT_EQ (notReady, 0);
    EXPECT_EQ (View::busyBlocks (*gpu.engine), busyBefore);
    Rig unchanged (block, false);
    EXPECT_GT (worstDelayedDifference (reference, render (unchanged, input, block), 0, (changeAt + 2) * block), 1e-2)
        << "the change is heard";
    EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, (changeAt + 4) * block), 1e-5);
}

// After a gain change the GPU path copies the new weights into its instance once, and the back
// end takes them once, before the instance's next batch. Copying the whole weight set again in
// every host block and uploading it with every batch would sound the same, so the counts are
// what shows it: the back end's uploads and the instance's stagings (each a copy of the whole
// set on the audio thread).
TEST_F (GpuArbiterTest, EachGainChangeIsCopiedAndUploadedOnce)
{
    constexpr int block = 512, channels = 2;
    Rig gpu (block, true);
    ASSERT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
    const auto& backend = *gpu.backend.backend;
    const auto* instance = ClientView::instance (View::gpuClient (*gpu.engine));
    ASSERT_NE (instance, nullptr);

    std::mt19937 random (71);
    std::uniform_real_distribution<float> value (-0.5f, 0.5f);
    juce::AudioBuffer<float> buffer (channels, block);
    auto play = [&] (int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (c, i, value (random));
            gpu.run (buffer);
        }
    };

    play (8);
    const auto uploadsSettled = backend.weightUploads(), stagingsSettled = instance->weightStagings();
    play (8);
    EXPECT_EQ (backend.weightUploads(), uploadsSettled) << "uploads without a change";
    EXPECT_EQ (instance->weightStagings(), stagingsSettled) << "copies without a change";

    for (const float gain : { 0.8f, 0.3f, 0.55f })
    {
        const auto uploads = backend.weightUploads(), stagings = instance->weightStagings();
        gpu.engine->setGain (gain);
        gpu.engine->serviceTick();
        play (12);
        EXPECT_EQ (instance->weightStagings() - stagings, 1u) << "copies of the weights of gain " << gain;
        EXPECT_EQ (backend.weightUploads() - uploads, 1u) << "uploads of the weights of gain " << gain;
    }
    EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
}

// New weights the back end refuses: the GPU must not play on with the previous gain's weights.
// From the block after the refusal every block is the CPU's, at the GPU path's delay and with the
// new weights; the next housekeeping tick releases the client and the engine runs on the CPU.
TEST_F (GpuArbiterTest, RefusedWeightsLeaveEveryBlockToTheCpuUntilTheClientIsReleased)
{
    constexpr int block = 512, blocks = 20, channels = 2, changeAt = 10, releaseAt = 16;
    const auto input = noise (channels, block * blocks, 67);
    auto changeGain = [] (Rig& rig) {
        return [&rig] (int b) {
            if (b == changeAt)
            {
                rig.backend.backend->failNext (test::TestBackend::Operation::updateWeights);
                rig.engine->setGain (0.8f);
            }
            if (b == changeAt || b == releaseAt)
                rig.engine->serviceTick();
        };
    };
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block, {}, changeGain (cpu));

    Rig gpu (block, true);
    gpu.backend.backend->setOutputScale (2.0f); // tells the GPU's blocks from the CPU's
    int latencyBeforeRelease = 0;
    const auto got = render (gpu, input, block, {}, changeGain (gpu), [&] (int b) {
        if (b == releaseAt - 1)
            latencyBeforeRelease = gpu.engine->getLatencySamples();
    });

    // Model block k leaves at 256 + k x block: the GPU's up to the change (its last one was
    // submitted before the new weights), then only the CPU's.
    const auto sources = blockSources (got, reference, block, releaseAt);
    EXPECT_EQ (sources.substr (2, changeAt - 1), std::string ((size_t) changeAt - 1, 'G')) << sources;
    EXPECT_EQ (sources.substr (changeAt + 1), std::string ((size_t) (releaseAt - changeAt - 1), 'C')) << sources;
    // Once the aligned blocks are past the fade, exactly the CPU path's output at the new gain.
    std::vector<std::vector<float>> tail (2), referenceTail (2);
    const auto from = (size_t) (256 + (changeAt + 3) * block), to = (size_t) (256 + releaseAt * block);
    for (size_t c = 0; c < 2; ++c)
    {
        tail[c].assign (got[c].begin() + (ptrdiff_t) from, got[c].begin() + (ptrdiff_t) to);
        referenceTail[c].assign (reference[c].begin() + (ptrdiff_t) (from - 2 * block), reference[c].begin() + (ptrdiff_t) (to - 2 * block));
    }
    EXPECT_LT (worstDelayedDifference (tail, referenceTail, 0, 0), 1e-5);

    EXPECT_EQ (latencyBeforeRelease, 256 + 2 * block);
    EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpuUnavailable);
    EXPECT_EQ (gpu.engine->getLatencySamples(), 256);
    EXPECT_TRUE (gpu.engine->isReady());
}

TEST_F (GpuArbiterTest, DegradedBlocksKeepTheDelayAndTheRetryHandOverSeedsTheGpu)
{
    constexpr int block = 512, blocks = 48, channels = 2, degradeAt = 12, retryAt = 24;
    const auto input = noise (channels, block * blocks, 23);
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block);

    Rig gpu (block, true);
    auto& client = View::gpuClient (*gpu.engine);
    std::vector<std::vector<float>> got ((size_t) channels, std::vector<float> ((size_t) (block * blocks)));
    for (int b = 0; b < blocks; ++b)
    {
        if (b == degradeAt)
        {
            // As after 32 misses in 64 calls: every block on the CPU until the back-off is over.
            ClientView::degraded (client) = true;
            ClientView::degradeTimeNs (client) = gpu.clock.nanos->load();
        }
        if (b == degradeAt + 1)
        {
            EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusDegraded);
        }
        if (b == retryAt)
            gpu.clock.advanceMs (ClientView::backoffMs (client));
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

namespace
{
/** Keeps the scheduler of a rig's GPU engine inside one pass: a block of an instance of its own
    whose batch the back end holds. A block given meanwhile waits unclaimed, and so do its
    instance's reset and restore requests (the scheduler takes them with the next claim). */
struct BusyScheduler
{
    explicit BusyScheduler (test::TestEngine& e) : engine (e)
    {
        model = test::makeGpuTestModel (test::tinyStaticNet());
        index = engine.engine->acquireModel (0x51ee, model.config, model.bytes.data(), model.bytes.size());
        if (index >= 0)
            instance = engine.engine->createInstance (index, 1, 256);
        if (instance == nullptr)
            return;
        std::vector<std::vector<float>> in ((size_t) instance->channelCount(), std::vector<float> (256, 0.25f)), out = in;
        std::vector<const float*> inPointers;
        std::vector<float*> outPointers;
        for (size_t c = 0; c < in.size(); ++c)
        {
            inPointers.push_back (in[c].data());
            outPointers.push_back (out[c].data());
        }
        passesBefore = engine.engine->passes();
        engine.backend->holdBatches (true);
        instance->process (inPointers.data(), outPointers.data(), 256);
        busy = test::waitFor ([&] { return engine.backend->heldBatches() > 0; });
    }

    /** Lets the held pass end, then waits for `further` passes behind it. */
    bool release (int further)
    {
        engine.backend->holdBatches (false);
        return test::waitForPasses (*engine.engine, passesBefore + 1 + (uint64_t) further);
    }

    ~BusyScheduler()
    {
        engine.backend->holdBatches (false);
        instance.reset();
        if (index >= 0)
            engine.engine->releaseModel (index);
    }

    test::TestEngine& engine;
    test::GpuTestModel model;
    int32_t index = -1;
    std::unique_ptr<quillfen::gpu::GpuInstance> instance;
    uint64_t passesBefore = 0;
    bool busy = false;
};
} // namespace

// A retry from the degraded state whose hand-over cannot be made leaves the GPU on a plain reset
// and both states in doubt. The first miss after it must not take the GPU's state after a block
// from before the degraded period (its snapshot is still at hand while the scheduler has not yet
// taken the reset): the CPU would go on from a state of the past, and with both states trusted,
// the GPU's blocks from its reset state would be played at once. The state is refused instead:
// the CPU catches up over the history and holds its output until the GPU's state has settled, so
// the output stays the network's throughout.
TEST_F (GpuArbiterTest, AMissAfterAFailedRetryHandOverNeverTakesTheStateOfABlockBeforeTheReset)
{
    constexpr int block = 512, blocks = 48, channels = 2, degradeAt = 12, retryAt = 24;
    const auto input = noise (channels, block * blocks, 29);
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block);

    for (const BackEnd kind : { BackEnd::deviceCopies, BackEnd::hostCopies })
    {
        SCOPED_TRACE (kind == BackEnd::hostCopies ? "host copies" : "device copies");
        Rig gpu (block, true, kind);
        auto& client = View::gpuClient (*gpu.engine);
        std::vector<std::vector<float>> got ((size_t) channels, std::vector<float> ((size_t) (block * blocks)));
        for (int b = 0; b < blocks; ++b)
        {
            if (b == degradeAt)
            {
                ClientView::degraded (client) = true;
                ClientView::degradeTimeNs (client) = gpu.clock.nanos->load();
            }
            juce::AudioBuffer<float> buffer (channels, block);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
            if (b != retryAt)
            {
                gpu.run (buffer);
            }
            else
            {
                gpu.clock.advanceMs (ClientView::backoffMs (client));
                View::markCpuStateStale (*gpu.engine);
                BusyScheduler scheduler (gpu.backend);
                ASSERT_TRUE (scheduler.busy);
                gpu.run (buffer, false);
                EXPECT_EQ (View::handOvers (*gpu.engine), 0);
                EXPECT_EQ (View::stateFetches (*gpu.engine), 1);
                EXPECT_EQ (View::stateFetchFailures (*gpu.engine), 1) << "the state of a block before the reset was handed out";
                EXPECT_EQ (View::cpuHoldBlocks (*gpu.engine), 12);
                EXPECT_TRUE (scheduler.release (1));
            }
            for (int c = 0; c < channels; ++c)
                std::copy_n (buffer.getReadPointer (c), block, got[(size_t) c].begin() + b * block);
        }

        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
        EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5);
    }
}

TEST_F (GpuArbiterTest, SwitchingOnNeverWaitsForTheEngineMutexAndTheNextBlockResets)
{
    Rig gpu (512, true);
    auto& client = View::gpuClient (*gpu.engine);
    const auto runBlock = [&] { gpu.runSilence(); };
    runBlock();

    // Uncontended, and with a model load (or a long CPU block) holding the mutex: either way the
    // switch returns at once and the GPU client starts afresh (its back-off back to the first
    // step) before its next use.
    for (const bool contended : { false, true })
    {
        SCOPED_TRACE (contended ? "mutex taken" : "mutex free");
        gpu.engine->setGpuEnabled (false);
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpuSwitchedOff);
        ClientView::backoffMs (client) = 8000.0; // as after repeated failures
        {
            std::unique_ptr<test::LockHolder> holder;
            if (contended)
                holder = std::make_unique<test::LockHolder> (View::mutex (*gpu.engine));
            EXPECT_EQ (gpu.engine->setGpuEnabled (true), 0);
            EXPECT_TRUE (holder == nullptr || holder->isHolding()) << "the switch waited for the mutex";
            EXPECT_TRUE (gpu.engine->isGpuEnabled());
            EXPECT_EQ (ClientView::backoffMs (client), contended ? 8000.0 : 1000.0);
        }
        runBlock();
        EXPECT_EQ (ClientView::backoffMs (client), 1000.0);
        runBlock();
        EXPECT_EQ (gpu.engine->getEngineStatus(), aureline::engineStatusGpu);
    }
}

// The processor hands the host's offline flag to the engine before every block, on the audio
// thread: a change neither waits for the engine mutex (a model load may hold it) nor allocates,
// and the GPU client, which is only touched under the mutex, follows at the next GPU block.
TEST_F (GpuArbiterTest, TheOfflineFlagChangesOnTheAudioThreadWithoutWaitingAndReachesTheClientAtTheNextGpuBlock)
{
    Rig gpu (512, true);
    auto& client = View::gpuClient (*gpu.engine);
    const auto runBlock = [&] { gpu.runSilence(); };
    for (int b = 0; b < 3; ++b)
        runBlock();
    ASSERT_FALSE (ClientView::effectiveSync (client));

    for (const bool offline : { true, false, true, false })
    {
        SCOPED_TRACE (offline ? "to offline" : "to real time");
        {
            test::LockHolder holder (View::mutex (*gpu.engine));
            long heapCalls = 0;
            {
                test::AllocationCounter counter;
                // Passed again with every block, changed or not.
                for (int b = 0; b < 3; ++b)
                    gpu.engine->setSynchronous (offline);
                heapCalls = counter.heapCalls();
            }
            EXPECT_TRUE (holder.isHolding()) << "the change waited for the mutex";
            if (test::AllocationCounter::isAvailable())
            {
                EXPECT_EQ (heapCalls, 0);
            }
            EXPECT_NE (ClientView::effectiveSync (client), offline) << "the client was touched without the mutex";
        }
        runBlock();
        EXPECT_EQ (ClientView::effectiveSync (client), offline);
    }
}

TEST_F (GpuArbiterTest, HandOverSeedsTheGpuWithTheCpuStateAfterTheTwoNewestBlocks)
{
    constexpr int block = 512, channels = 2, degradeAt = 12, retryAt = 20;
    const auto input = noise (channels, block * (retryAt + 1), 31);

    Rig gpu (block, true);
    auto& client = View::gpuClient (*gpu.engine);
    auto& backend = *gpu.backend.backend;
    const auto instances = backend.instanceIds();
    ASSERT_EQ (instances.size(), 1u);
    const int streams = client.streamCount();
    const auto perStream = (size_t) client.stateFloatsPerStream();
    ASSERT_EQ (streams, 2);
    ASSERT_GT (perStream, 0u);

    // The network's state after each of the two blocks before the retry, from a CPU engine that
    // was given the same signal, packed as the GPU keeps it.
    std::vector<std::vector<float>> cpuStates (2, std::vector<float> ((size_t) streams * perStream));
    std::vector<float> scratch ((size_t) streams * perStream);
    Rig cpu (block, false);
    render (cpu, firstBlocks (input, retryAt, block), block, {}, {}, [&] (int b)
    {
        if (b < retryAt - 2)
            return;
        const std::lock_guard<std::mutex> lock (View::mutex (*cpu.engine));
        auto* session = View::models (*cpu.engine).audioNetLocked();
        ASSERT_NE (session, nullptr);
        aureline::SessionStateTensors tensors (*session);
        auto& state = cpuStates[(size_t) (b - (retryAt - 2))];
        EXPECT_TRUE (aureline::packNetworkState (client.modelConfig(), streams, perStream, tensors, state.data(), state.size(), scratch));
    });

    // Degraded as after its misses; the retry block's batch is held, so the state it was given
    // can be read before the block moves it on.
    for (int b = 0; b <= retryAt; ++b)
    {
        if (b == degradeAt)
        {
            ClientView::degraded (client) = true;
            ClientView::degradeTimeNs (client) = gpu.clock.nanos->load();
        }
        if (b == retryAt)
        {
            gpu.clock.advanceMs (ClientView::backoffMs (client));
            backend.holdBatches (true);
        }
        juce::AudioBuffer<float> buffer (channels, block);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
        gpu.run (buffer, b != retryAt);
    }
    ASSERT_TRUE (test::waitFor ([&] { return backend.heldBatches() > 0; }));
    EXPECT_EQ (View::handOvers (*gpu.engine), 1);
    std::vector<float> handedOver ((size_t) streams * perStream, 0.0f);
    ASSERT_TRUE (backend.readState (instances[0], handedOver.data(), 0, quillfen::gpu::WaitLimit::noWait(), nullptr));
    backend.holdBatches (false);

    const auto worstDifference = [&] (const std::vector<float>& state)
    {
        double worst = 0.0;
        for (size_t i = 0; i < state.size(); ++i)
            worst = std::max (worst, (double) std::abs (handedOver[i] - state[i]));
        return worst;
    };
    // The GPU goes on from the state after the newest block; a block too few would show.
    EXPECT_LT (worstDifference (cpuStates[1]), 1e-6);
    EXPECT_GT (worstDifference (cpuStates[0]), 1e-3);
}

TEST_F (GpuArbiterTest, StartupGateHoldsForThePipelineDepthThenEndsOnTwoDeliveries)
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

TEST_F (GpuArbiterTest, BlockSourcesFollowTheStartupGateAndTheCpuHoldAfterAMiss)
{
    constexpr int block = 512, channels = 2;
    struct Case
    {
        const char* what;
        bool offline;
        BackEnd backEnd;
        bool readStateFails;
        std::vector<Hold> holds;
        std::string sources; // per model block, '.' for any
        int gateEndsAt;      // the block that ends the start-up gate (and is resolved as usual)
    };
    const auto repeat = [] (char c, int n) { return std::string ((size_t) n, c); };
    const Case cases[] = {
        { "the pipeline depth of silent blocks, then GPU output; two deliveries in a row end the gate", false, BackEnd::deviceCopies, false,
          {}, "SSGGGGGG", 3 },
        { "a miss between deliveries is silent and starts the count again", false, BackEnd::deviceCopies, false, { { 1, 3 } }, "SSGSGGGG", 5 },
        // 0.25 s at 48 kHz is 12000 samples: the 24th block of 512 after the two warm-up blocks.
        { "no deliveries: after a quarter of a second of audio the CPU takes over at the GPU delay", false, BackEnd::deviceCopies, false,
          { { 0, 29 } }, repeat ('S', 25) + repeat ('C', 5), 25 },
        { "offline: no gate; the untrusted fresh GPU state is held off for 12 delivered blocks", true, BackEnd::deviceCopies, false, {},
          ".." + repeat ('C', 12) + "GG", 0 },
        { "a miss without a snapshot: the 12th delivered block after it is still the CPU's, the 13th the GPU's", false,
          BackEnd::deviceCopies, true, { { 10, 12 } }, "SS" + repeat ('G', 10) + "C" + repeat ('C', 12) + "GG", 3 },
        { "a miss with the GPU's state fetched: one CPU block, no hold", false, BackEnd::hostCopies, false, { { 10, 12 } },
          "SS" + repeat ('G', 10) + "CGGG", 3 },
        { "the same with the state read from the back end while the missed block's batch runs", false, BackEnd::deviceCopies,
          false, { { 10, 12 } }, "SS" + repeat ('G', 10) + "CGGG", 3 },
    };
    for (const auto& c : cases)
    {
        // One block more than classified: the last block's output leaves the engine 256 samples later.
        const int blocks = (int) c.sources.size() + 1;
        const auto input = noise (channels, block * blocks, 41);
        Rig cpu (block, false);
        const auto reference = render (cpu, input, block);

        Rig gpu (block, true, c.backEnd);
        gpu.backend.backend->setOutputScale (2.0f);
        if (c.readStateFails)
            gpu.backend.backend->failNext (test::TestBackend::Operation::readState, -1);
        if (c.offline)
        {
            gpu.engine->setSynchronous (true);
            gpu.clock.advanceMs (2000.0);
            gpu.engine->prepare (rate, block, channels);
        }
        const auto got = render (gpu, input, block, c.holds, {}, [&] (int b)
        {
            EXPECT_EQ (View::gpuStartupPending (*gpu.engine), b < c.gateEndsAt) << c.what << ", after block " << b;
        });

        auto sources = blockSources (got, reference, block, (int) c.sources.size());
        for (size_t k = 0; k < sources.size(); ++k)
            if (c.sources[k] == '.')
                sources[k] = '.';
        EXPECT_EQ (sources, c.sources) << c.what;
    }
}

TEST_F (GpuArbiterTest, EngineStatusFollowsTheBackEndTheClientTheHostBlockSizeAndTheUser)
{
    using Status = aureline::EngineStatus;
    struct Row
    {
        bool backEnd, configured, allowed, enabled, degraded;
        Status status;
    };
    // 4 says that the user switched off a GPU path that could run; the editor then offers the
    // GPU again. A client without an instance cannot run, so it shows 1 (GPU unavailable, nothing
    // offered) whatever the switch says, as does a GPU path that the host's block size keeps off.
    const Row rows[] = {
        { false, false, true, true, false, Status::engineStatusNoBackend },
        { false, false, true, false, false, Status::engineStatusNoBackend },
        { true, false, true, true, false, Status::engineStatusGpuUnavailable },
        { true, false, true, false, false, Status::engineStatusGpuUnavailable },
        { true, true, false, true, false, Status::engineStatusGpuUnavailable },
        { true, true, false, false, false, Status::engineStatusGpuUnavailable },
        { true, true, false, true, true, Status::engineStatusGpuUnavailable },
        { true, true, true, true, false, Status::engineStatusGpu },
        { true, true, true, true, true, Status::engineStatusDegraded },
        { true, true, true, false, false, Status::engineStatusGpuSwitchedOff },
        { true, true, true, false, true, Status::engineStatusGpuSwitchedOff },
    };
    for (const auto& row : rows)
    {
        Rig rig (512, true, row.backEnd ? BackEnd::deviceCopies : BackEnd::none);
        auto& client = View::gpuClient (*rig.engine);
        if (! row.configured)
        {
            const std::lock_guard<std::mutex> lock (View::mutex (*rig.engine));
            client.release();
        }
        if (! row.allowed)
            View::gpu (*rig.engine).watchHostBlockSize (256, rate);
        rig.engine->setGpuEnabled (row.enabled);
        ClientView::degraded (client) = row.degraded;
        EXPECT_EQ (rig.engine->getEngineStatus(), row.status)
            << "back end " << row.backEnd << ", configured " << row.configured << ", allowed " << row.allowed << ", enabled "
            << row.enabled << ", degraded " << row.degraded;
    }
}

TEST_F (GpuArbiterTest, AHeldEngineMutexDelaysAnOfflineGpuBlockAndSkipsARealTimeOne)
{
    constexpr int block = 512, channels = 2, blocks = 20, heldAt = 12;
    const auto input = noise (channels, block * blocks, 53);
    Rig cpu (block, false);
    const auto reference = render (cpu, input, block);

    for (const bool offline : { true, false })
    {
        Rig gpu (block, true);
        if (offline)
        {
            gpu.engine->setSynchronous (true);
            gpu.clock.advanceMs (2000.0);
            gpu.engine->prepare (rate, block, channels);
        }

        // Another thread holds the engine mutex over block `heldAt`, as a model load would. It
        // marks its release while still holding the lock, so a block that waited for the lock
        // finds the mark. Offline it lets go after a while; in real time only once the block has
        // returned (a block that waited would hang until the holder gives up).
        std::atomic<bool> held { false }, released { false };
        std::promise<void> letGo;
        auto letGoSignal = letGo.get_future();
        std::thread holder;
        bool releasedBeforeReturn = false, readyAfterHeldBlock = false;
        const auto got = render (
            gpu, input, block, {},
            [&] (int b)
            {
                if (b != heldAt)
                    return;
                holder = std::thread ([&]
                {
                    const std::lock_guard<std::mutex> lock (View::mutex (*gpu.engine));
                    held = true;
                    if (offline)
                        std::this_thread::sleep_for (std::chrono::milliseconds (50));
                    else
                        letGoSignal.wait_for (std::chrono::seconds (30));
                    released = true;
                });
                EXPECT_TRUE (test::waitFor ([&] { return held.load(); }));
            },
            [&] (int b)
            {
                if (b != heldAt)
                    return;
                releasedBeforeReturn = released.load();
                readyAfterHeldBlock = gpu.engine->isReady();
                letGo.set_value();
                holder.join();
            });

        const auto mode = offline ? "offline" : "real time";
        EXPECT_EQ (releasedBeforeReturn, offline) << mode;
        EXPECT_EQ (readyAfterHeldBlock, offline) << mode;
        if (offline)
        {
            // No hole: the held block was computed like every other.
            EXPECT_LT (worstDelayedDifference (got, reference, 2 * block, 8 * block), 1e-5) << mode;
        }
        else
        {
            // The skipped model block is silence (the processor plays its dry path meanwhile).
            const auto start = (size_t) (256 + heldAt * block);
            for (const auto& channel : got)
                EXPECT_TRUE (std::all_of (channel.begin() + (ptrdiff_t) start, channel.begin() + (ptrdiff_t) (start + block),
                                          [] (float v) { return v == 0.0f; }))
                    << mode;
        }
    }
}

// A pause in the host's calls (the client reports an idle gap) leaves a CPU state from before
// the pause that the next miss must not go on from: it is reset and marked stale, and the next
// CPU block catches up. The one exception is the pause of a retry's back-off: the retry has just
// seeded the GPU from that very CPU state, which the CPU path keeps (its block costs one run,
// not a catch-up of two more).
TEST_F (GpuArbiterTest, AnIdleGapResetsTheCpuStateUnlessARetryHasJustSeededTheGpuFromIt)
{
    constexpr int block = 512, channels = 2;
    const auto input = noise (channels, block * 40, 61);

    {
        SCOPED_TRACE ("a pause while the GPU plays");
        Rig gpu (block, true);
        // A miss makes the CPU compute a block, so its state is the network's, not silence's.
        render (gpu, firstBlocks (input, 20, block), block, { { 10, 12 } });
        const auto before = cpuState (gpu);
        ASSERT_FALSE (before.empty());
        EXPECT_FALSE (allZero (before));

        const auto runs = View::cpuBlockRuns (*gpu.engine);
        gpu.clock.advanceMs (1000.0);
        juce::AudioBuffer<float> buffer (channels, block);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + 20 * block, block);
        gpu.run (buffer);
        EXPECT_TRUE (allZero (cpuState (gpu)));
        EXPECT_EQ (View::cpuBlockRuns (*gpu.engine), runs) << "a delivered block after the pause runs nothing on the CPU";
    }
    {
        SCOPED_TRACE ("the pause of a retry's back-off");
        Rig gpu (block, true);
        auto& client = View::gpuClient (*gpu.engine);
        constexpr int degradeAt = 12, retryAt = 20;
        uint64_t runsBeforeRetry = 0;
        std::vector<float> before;
        render (gpu, firstBlocks (input, retryAt + 1, block), block, {}, [&] (int b) {
            if (b == degradeAt)
            {
                ClientView::degraded (client) = true;
                ClientView::degradeTimeNs (client) = gpu.clock.nanos->load();
            }
            if (b == retryAt)
            {
                gpu.clock.advanceMs (ClientView::backoffMs (client));
                runsBeforeRetry = (uint64_t) View::cpuBlockRuns (*gpu.engine);
                before = cpuState (gpu);
            }
        });
        EXPECT_EQ (View::handOvers (*gpu.engine), 1);
        EXPECT_FALSE (ClientView::idleGap (client)) << "the gap was seen and served";
        EXPECT_FALSE (allZero (cpuState (gpu)));
        // The hand-over's two advances over the newest blocks, and the retry block's own run
        // from the state the CPU kept: nothing fetched, nothing caught up.
        EXPECT_EQ ((uint64_t) View::cpuBlockRuns (*gpu.engine) - runsBeforeRetry, 3u);
        EXPECT_EQ (View::stateFetches (*gpu.engine), 0);
        EXPECT_FALSE (allZero (before));
    }
}
