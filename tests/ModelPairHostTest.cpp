#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "core/engine/ModelPairHost.h"
#include "core/inference/AudioNetSession.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/TestRuntime.h"

using aureline::ModelPairHost;
namespace test = aureline::test;

namespace
{
constexpr int block = 256;
using Outcome = ModelPairHost::RunOutcome;

// A random stateful network, so a block's output depends on where the state came from.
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

std::unique_ptr<ModelPairHost> loadedHost (int streams)
{
    auto host = std::make_unique<ModelPairHost>();
    host->setModuleFolder (randomBundle().moduleFolder());
    if (! host->load (48000, 1.0f, 0.0f, block) || (streams != 1 && ! host->reprime (streams, block)))
        return nullptr;
    return host;
}

std::vector<float> noiseBlock (int streams, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> value (-0.5f, 0.5f);
    std::vector<float> v ((size_t) (streams * block));
    for (auto& x : v)
        x = value (random);
    return v;
}

/** One block through `host`; both streams' output, planar. */
std::vector<float> run (ModelPairHost& host, const std::vector<float>& input, int streams,
                        ModelPairHost::BlockUse use = ModelPairHost::BlockUse::played)
{
    std::vector<float> out ((size_t) (2 * block), 0.0f);
    const auto lock = host.lock();
    EXPECT_EQ (host.runLocked (input.data(), block, streams, out.data(), out.data() + block, use), Outcome::ran);
    out.resize ((size_t) (streams * block));
    return out;
}

struct ModelPairHostTest : ::testing::Test
{
    void SetUp() override { ASSERT_TRUE (test::loadOnnxRuntime()); }
};
} // namespace

// The first played block after new weights is the old weights' output faded linearly into the
// new weights' output, both computed from the state the block started with; from the next block
// on the host plays exactly what a network that ran that block with the new weights plays (the
// state the new weights left went on). Several updates before a played block fade from the
// weights that were playing to the latest ones.
TEST_F (ModelPairHostTest, FirstBlockWithNewWeightsCrossFadesFromTheSameStateAndKeepsTheNewState)
{
    struct Case
    {
        int streams;
        std::vector<float> gains;
    };
    const Case cases[] = { { 1, { 0.7f } }, { 2, { 0.7f } }, { 1, { 0.3f, 0.7f } }, { 2, { 1.0f, 0.2f, 0.7f } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.streams << " streams, " << c.gains.size() << " updates");
        // Three hosts on the same history: `faded` is the one under test; `kept` never changes its
        // weights (the old output); `switched` takes the new weights and runs state-only blocks,
        // which use them at once (the new output and the state it leaves).
        auto faded = loadedHost (c.streams), kept = loadedHost (c.streams), switched = loadedHost (c.streams);
        ASSERT_TRUE (faded && kept && switched);
        for (unsigned b = 0; b < 4; ++b)
        {
            const auto in = noiseBlock (c.streams, b);
            const auto out = run (*faded, in, c.streams);
            ASSERT_EQ (out, run (*kept, in, c.streams));
            ASSERT_EQ (out, run (*switched, in, c.streams));
        }

        for (float g : c.gains)
        {
            ASSERT_TRUE (faded->recomputeWeights (g));
            ASSERT_TRUE (switched->recomputeWeights (g));
        }
        const auto in = noiseBlock (c.streams, 10);
        const auto fade = run (*faded, in, c.streams);
        const auto oldOut = run (*kept, in, c.streams);
        const auto newOut = run (*switched, in, c.streams, ModelPairHost::BlockUse::stateOnly);
        double difference = 0.0;
        for (int s = 0; s < c.streams; ++s)
            for (int i = 0; i < block; ++i)
            {
                const size_t k = (size_t) (s * block + i);
                const float w = (float) (i + 1) / (float) block;
                ASSERT_NEAR (fade[k], oldOut[k] + (newOut[k] - oldOut[k]) * w, 1e-6f) << "stream " << s << ", sample " << i;
                difference = std::max (difference, (double) std::abs (newOut[k] - oldOut[k]));
            }
        ASSERT_GT (difference, 1e-3); // the gains do change the output

        for (unsigned b = 11; b < 15; ++b)
        {
            const auto next = noiseBlock (c.streams, b);
            ASSERT_EQ (run (*faded, next, c.streams), run (*switched, next, c.streams, ModelPairHost::BlockUse::stateOnly))
                << "block " << b;
        }
    }
}

// A block run only to move the state on (the GPU branch's catch-up) uses the new weights and
// leaves the cross-fade to the next played block; the GPU's settling drops it.
TEST_F (ModelPairHostTest, StateOnlyBlocksLeaveTheFadeToThePlayedBlockAndSettlingDropsIt)
{
    auto host = loadedHost (1), reference = loadedHost (1);
    ASSERT_TRUE (host && reference);
    const auto heard = noiseBlock (1, 0);
    ASSERT_EQ (run (*host, heard, 1), run (*reference, heard, 1));
    ASSERT_TRUE (host->recomputeWeights (0.8f));
    ASSERT_TRUE (reference->recomputeWeights (0.8f));

    const auto first = noiseBlock (1, 1), second = noiseBlock (1, 2), third = noiseBlock (1, 3);
    ASSERT_EQ (run (*host, first, 1, ModelPairHost::BlockUse::stateOnly),
               run (*reference, first, 1, ModelPairHost::BlockUse::stateOnly));
    const auto played = run (*host, second, 1);
    const auto unfaded = run (*reference, second, 1, ModelPairHost::BlockUse::stateOnly);
    EXPECT_NE (played, unfaded); // the fade was still owed
    EXPECT_NEAR (played.back(), unfaded.back(), 1e-6f); // the fade ends on the new weights' output

    ASSERT_TRUE (host->recomputeWeights (0.1f));
    ASSERT_TRUE (reference->recomputeWeights (0.1f));
    {
        const auto lock = host->lock();
        host->settleWeightFadeLocked();
    }
    EXPECT_EQ (run (*host, third, 1), run (*reference, third, 1, ModelPairHost::BlockUse::stateOnly));
}

// Weights that no block played since the network was built (a load, then a gain change before
// the first block, as when a host sets its parameters right after creating the plug-in) are
// replaced, not faded from: the first block plays the latest weights alone.
TEST_F (ModelPairHostTest, WeightsNoBlockPlayedAreReplacedWithoutAFade)
{
    for (const int streams : { 1, 2 })
    {
        auto host = loadedHost (streams), reference = loadedHost (streams);
        ASSERT_TRUE (host && reference);
        for (float g : { 0.5f, 1.0f })
        {
            ASSERT_TRUE (host->recomputeWeights (g));
            ASSERT_TRUE (reference->recomputeWeights (g));
        }
        const auto in = noiseBlock (streams, 7);
        EXPECT_EQ (run (*host, in, streams), run (*reference, in, streams, ModelPairHost::BlockUse::stateOnly)) << streams;
    }
}

// New weights never take the engine's mutex: the hypernetwork's run and the hand-over finish while
// another thread holds it (a block in progress, a load), and the next block that runs adopts
// them. Several updates while the mutex stays taken leave the latest.
TEST_F (ModelPairHostTest, NewWeightsAreHandedOverWithoutTheMutexAndTheNextBlockAdoptsThem)
{
    for (const int streams : { 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << streams << " streams");
        auto host = loadedHost (streams), reference = loadedHost (streams);
        ASSERT_TRUE (host && reference);
        const auto heard = noiseBlock (streams, 0);
        ASSERT_EQ (run (*host, heard, streams), run (*reference, heard, streams));
        std::future<bool> updates; // outlives the holder: a waiting update ends once the mutex is free
        {
            test::LockHolder holder (host->getMutex());
            updates = std::async (std::launch::async, [&] { return host->recomputeWeights (0.9f) && host->recomputeWeights (0.4f); });
            ASSERT_EQ (updates.wait_for (std::chrono::seconds (20)), std::future_status::ready) << "the update waited for the mutex";
            EXPECT_TRUE (updates.get());
            EXPECT_TRUE (holder.isHolding());
        }
        ASSERT_TRUE (reference->recomputeWeights (0.4f));
        for (unsigned b = 1; b < 4; ++b)
        {
            const auto in = noiseBlock (streams, b);
            EXPECT_EQ (run (*host, in, streams), run (*reference, in, streams)) << "block " << b;
        }
    }
}

// The fading block costs two runs of the network and nothing else on the audio thread: no heap
// call beyond the runtime's own two runs and no lock beyond the one the caller holds.
TEST_F (ModelPairHostTest, FadingBlockAddsNoHeapCallsOrLocksToTwoRuns)
{
    if (! test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    for (const int streams : { 1, 2 })
    {
        auto host = loadedHost (streams);
        ASSERT_TRUE (host);
        const auto in = noiseBlock (streams, 4);
        std::vector<float> out ((size_t) (2 * block));
        auto lock = host->lock();
        long perRun = 0, fading = 0, fadingLocks = 0;
        for (int round = 0; round < 3; ++round)
        {
            host->runLocked (in.data(), block, streams, out.data(), out.data() + block);
            {
                test::AllocationCounter counter;
                ASSERT_EQ (host->runLocked (in.data(), block, streams, out.data(), out.data() + block), Outcome::ran);
                perRun = counter.heapCalls();
            }
            lock.unlock();
            ASSERT_TRUE (host->recomputeWeights (0.25f * (float) (round + 1)));
            lock.lock();
            test::AllocationCounter counter;
            ASSERT_EQ (host->runLocked (in.data(), block, streams, out.data(), out.data() + block), Outcome::ran);
            fading = counter.heapCalls();
            fadingLocks = counter.locks();
            EXPECT_EQ (fading, 2 * perRun) << streams << " streams, round " << round;
        }
        // Locks the runtime takes inside its own runs are its own; the host takes none of its own.
        test::AllocationCounter counter;
        host->runLocked (in.data(), block, streams, out.data(), out.data() + block);
        EXPECT_EQ (fadingLocks, 2 * counter.locks()) << streams << " streams";
    }
}
