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
#include "tests/support/EngineTestView.h"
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

/** A model-pair host with the engine mutex and the weight exchange an engine hands it. */
struct Host
{
    aureline::EngineMutex mutex;
    aureline::WeightExchange weights;
    ModelPairHost pair { mutex, weights };

    std::unique_lock<std::mutex> lock() { return mutex.lock(); }
    std::mutex& getMutex() { return test::EngineTestView::mutex (mutex); }
    void setWeightFadeLength (int samples) { pair.setWeightFadeLength (samples); }
    bool recomputeWeights (float gain) { return pair.recomputeWeights (gain); }
    Outcome runLocked (const float* input, int n, int streams, float* outLeft, float* outRight,
                       ModelPairHost::BlockUse use = ModelPairHost::BlockUse::played)
    {
        return pair.runLocked (input, n, streams, outLeft, outRight, use);
    }
};

std::unique_ptr<Host> loadedHost (int streams)
{
    auto host = std::make_unique<Host>();
    host->pair.setModuleFolder (randomBundle().moduleFolder());
    if (! host->pair.load (48000, 1.0f, 0.0f, block) || (streams != 1 && ! host->pair.reprime (streams, block)))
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
std::vector<float> run (Host& host, const std::vector<float>& input, int streams,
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

namespace
{
// The raised cosine a weight fade follows over `length` samples: 0 before its first sample, 1
// from its last on.
double fadeCurve (int position, int length)
{
    return position >= length ? 1.0 : 0.5 - 0.5 * std::cos (3.14159265358979323846 * position / length);
}
} // namespace

// After new weights the played blocks cross-fade from the old weights' output to the new
// weights' output over the fade length, however many blocks that takes: both start from the
// state of the first fading block, and each goes on from its own state (the old output is what
// a network that kept its weights plays). Afterwards the host plays exactly what a network that
// took the new weights at the first fading block plays. Several updates before a played block
// fade from the weights that were playing to the latest ones. A fade length of 0 fades over one
// block.
TEST_F (ModelPairHostTest, NewWeightsCrossFadeOverTheFadeLengthEachFromItsOwnState)
{
    struct Case
    {
        int streams;
        std::vector<float> gains;
        int fadeLength;
    };
    const Case cases[] = { { 1, { 0.7f }, 0 },           { 2, { 0.7f }, 0 },   { 1, { 0.3f, 0.7f }, 640 },
                           { 2, { 1.0f, 0.2f, 0.7f }, 640 }, { 2, { 0.9f }, 512 }, { 1, { 0.9f }, 100 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.streams << " streams, " << c.gains.size() << " updates, fade " << c.fadeLength);
        // Three hosts on the same history: `faded` is the one under test; `kept` never changes its
        // weights (the old output); `switched` takes the new weights and runs state-only blocks,
        // which use them at once (the new output and the state it leaves).
        auto faded = loadedHost (c.streams), kept = loadedHost (c.streams), switched = loadedHost (c.streams);
        ASSERT_TRUE (faded && kept && switched);
        faded->setWeightFadeLength (c.fadeLength);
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
        const int length = c.fadeLength > 0 ? c.fadeLength : block;
        const int fadeBlocks = (length + block - 1) / block;
        double difference = 0.0;
        for (int b = 0; b < fadeBlocks; ++b)
        {
            const auto in = noiseBlock (c.streams, 10 + (unsigned) b);
            const auto fade = run (*faded, in, c.streams);
            const auto oldOut = run (*kept, in, c.streams);
            const auto newOut = run (*switched, in, c.streams, ModelPairHost::BlockUse::stateOnly);
            for (int s = 0; s < c.streams; ++s)
                for (int i = 0; i < block; ++i)
                {
                    const size_t k = (size_t) (s * block + i);
                    const auto w = (float) fadeCurve (b * block + i + 1, length);
                    ASSERT_NEAR (fade[k], oldOut[k] + (newOut[k] - oldOut[k]) * w, 1e-6f) << "block " << b << ", stream " << s << ", sample " << i;
                    difference = std::max (difference, (double) std::abs (newOut[k] - oldOut[k]));
                }
        }
        ASSERT_GT (difference, 1e-3); // the gains do change the output

        for (unsigned b = 20; b < 24; ++b)
        {
            const auto next = noiseBlock (c.streams, b);
            ASSERT_EQ (run (*faded, next, c.streams), run (*switched, next, c.streams, ModelPairHost::BlockUse::stateOnly))
                << "block " << b;
        }
    }
}

// An update while a fade runs does not bend it: the fade to the weights it started for ends as
// it would have, and the next played block starts a new fade from them to the latest weights
// (an update replaced by another before that block is never heard).
TEST_F (ModelPairHostTest, AnUpdateDuringAFadeWaitsForItToEnd)
{
    const int length = 2 * block;
    // `faded` under test; `first` plays the first update's weights from the first fade on;
    // `second` follows `first` and takes the latest weights where the second fade starts.
    auto faded = loadedHost (2), first = loadedHost (2), second = loadedHost (2);
    ASSERT_TRUE (faded && first && second);
    faded->setWeightFadeLength (length);
    for (unsigned b = 0; b < 3; ++b)
    {
        const auto in = noiseBlock (2, b);
        const auto out = run (*faded, in, 2);
        ASSERT_EQ (out, run (*first, in, 2));
        ASSERT_EQ (out, run (*second, in, 2));
    }
    auto kept = loadedHost (2);
    ASSERT_TRUE (kept);
    for (unsigned b = 0; b < 3; ++b)
        run (*kept, noiseBlock (2, b), 2);

    for (auto* host : { faded.get(), first.get(), second.get() })
        ASSERT_TRUE (host->recomputeWeights (0.8f));
    auto expectFade = [] (const std::vector<float>& got, const std::vector<float>& from, const std::vector<float>& to, int fadeBlock,
                          const char* what) {
        for (size_t k = 0; k < got.size(); ++k)
        {
            const int i = (int) (k % (size_t) block);
            const auto w = (float) fadeCurve (fadeBlock * block + i + 1, length);
            ASSERT_NEAR (got[k], from[k] + (to[k] - from[k]) * w, 1e-6f) << what << ", sample " << k;
        }
    };

    const auto in10 = noiseBlock (2, 10);
    const auto fade10 = run (*faded, in10, 2);
    const auto first10 = run (*first, in10, 2, ModelPairHost::BlockUse::stateOnly);
    run (*second, in10, 2, ModelPairHost::BlockUse::stateOnly);
    expectFade (fade10, run (*kept, in10, 2), first10, 0, "first fade, first block");

    // Two updates mid-fade; only the latest is played, after the first fade.
    ASSERT_TRUE (faded->recomputeWeights (0.1f));
    ASSERT_TRUE (faded->recomputeWeights (0.4f));
    const auto in11 = noiseBlock (2, 11);
    const auto fade11 = run (*faded, in11, 2);
    const auto first11 = run (*first, in11, 2, ModelPairHost::BlockUse::stateOnly);
    run (*second, in11, 2, ModelPairHost::BlockUse::stateOnly);
    expectFade (fade11, run (*kept, in11, 2), first11, 1, "first fade, second block");

    ASSERT_TRUE (second->recomputeWeights (0.4f));
    for (int b = 0; b < 2; ++b)
    {
        const auto in = noiseBlock (2, 12 + (unsigned) b);
        const auto got = run (*faded, in, 2);
        const auto from = run (*first, in, 2, ModelPairHost::BlockUse::stateOnly);
        const auto to = run (*second, in, 2, ModelPairHost::BlockUse::stateOnly);
        expectFade (got, from, to, b, "second fade");
    }
    const auto in14 = noiseBlock (2, 14);
    EXPECT_EQ (run (*faded, in14, 2), run (*second, in14, 2, ModelPairHost::BlockUse::stateOnly));
}

// A block that plays alone (the next one may come from the GPU) takes the rest of a fade in
// progress within itself, on from where the fade stands, so nothing steps at either of its ends:
// its first sample continues the curve and its last is the new weights' own.
TEST_F (ModelPairHostTest, ABlockPlayedAloneEndsAFadeInProgressWithinItself)
{
    const int length = 4 * block;
    auto faded = loadedHost (1), kept = loadedHost (1), switched = loadedHost (1);
    ASSERT_TRUE (faded && kept && switched);
    faded->setWeightFadeLength (length);
    for (auto* host : { faded.get(), kept.get(), switched.get() })
        run (*host, noiseBlock (1, 0), 1);
    ASSERT_TRUE (faded->recomputeWeights (0.9f));
    ASSERT_TRUE (switched->recomputeWeights (0.9f));

    const auto in1 = noiseBlock (1, 1);
    run (*faded, in1, 1);
    run (*kept, in1, 1);
    run (*switched, in1, 1, ModelPairHost::BlockUse::stateOnly);

    const auto in2 = noiseBlock (1, 2);
    const auto alone = run (*faded, in2, 1, ModelPairHost::BlockUse::playedAlone);
    const auto oldOut = run (*kept, in2, 1);
    const auto newOut = run (*switched, in2, 1, ModelPairHost::BlockUse::stateOnly);
    const double reached = fadeCurve (block, length);
    for (int i = 0; i < block; ++i)
    {
        const double w = reached + (1.0 - reached) * fadeCurve (i + 1, block);
        ASSERT_NEAR (alone[(size_t) i], oldOut[(size_t) i] + (newOut[(size_t) i] - oldOut[(size_t) i]) * (float) w, 1e-6f) << i;
    }
    EXPECT_EQ (alone.back(), newOut.back());
    const auto in3 = noiseBlock (1, 3);
    EXPECT_EQ (run (*faded, in3, 1), run (*switched, in3, 1, ModelPairHost::BlockUse::stateOnly));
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
        // A block played from the GPU settles the weights.
        const auto lock = host->lock();
        host->weights.settleLocked();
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

// Every fading block costs two runs of the network and nothing else on the audio thread: no
// heap call beyond the runtime's own two runs and no lock beyond the one the caller holds, also
// in the blocks after the first, which move each weights' state in and out of the session, and
// with four weight sets in turn (an update during a fade).
TEST_F (ModelPairHostTest, FadingBlockAddsNoHeapCallsOrLocksToTwoRuns)
{
    if (! test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    for (const int streams : { 1, 2 })
    {
        auto host = loadedHost (streams);
        ASSERT_TRUE (host);
        host->setWeightFadeLength (2 * block);
        const auto in = noiseBlock (streams, 4);
        std::vector<float> out ((size_t) (2 * block));
        auto lock = host->lock();
        long perRun = 0, fading = 0, fadingLocks = 0;
        for (int round = 0; round < 4; ++round)
        {
            // The update made in the last round's fade plays its own fade first.
            for (int b = 0; b < 2; ++b)
                host->runLocked (in.data(), block, streams, out.data(), out.data() + block);
            {
                test::AllocationCounter counter;
                ASSERT_EQ (host->runLocked (in.data(), block, streams, out.data(), out.data() + block), Outcome::ran);
                perRun = counter.heapCalls();
            }
            lock.unlock();
            ASSERT_TRUE (host->recomputeWeights (0.25f * (float) (round + 1)));
            lock.lock();
            for (int fadeBlock = 0; fadeBlock < 2; ++fadeBlock)
            {
                test::AllocationCounter counter;
                ASSERT_EQ (host->runLocked (in.data(), block, streams, out.data(), out.data() + block), Outcome::ran);
                fading = counter.heapCalls();
                fadingLocks = counter.locks();
                EXPECT_EQ (fading, 2 * perRun) << streams << " streams, round " << round << ", fading block " << fadeBlock;
                if (fadeBlock == 0)
                {
                    // An update in the middle of the fade: a fourth weight set waits for the next one.
                    lock.unlock();
                    ASSERT_TRUE (host->recomputeWeights (0.1f + 0.25f * (float) round));
                    lock.lock();
                }
            }
        }
        // Locks the runtime takes inside its own runs are its own; the host takes none of its own.
        for (int b = 0; b < 2; ++b)
            host->runLocked (in.data(), block, streams, out.data(), out.data() + block);
        test::AllocationCounter counter;
        host->runLocked (in.data(), block, streams, out.data(), out.data() + block);
        EXPECT_EQ (fadingLocks, 2 * counter.locks()) << streams << " streams";
    }
}
