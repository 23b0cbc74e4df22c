#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/EngineMutex.h"
#include "core/engine/WeightExchange.h"
#include "tests/support/SessionTestModels.h"
#include "tests/support/TestRuntime.h"

using aureline::HypernetSession;
using aureline::WeightExchange;
namespace test = aureline::test;

namespace
{
// The session tests' hypernetwork: 14 weight tensors of 2 to 4 floats, each gain x A + B, so the
// weights of every gain are their own.
struct WeightExchangeTest : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (test::loadOnnxRuntime());
        ASSERT_FALSE (test::sessionTestModels().empty());
        hypernet = test::makeHypernet (test::sessionTestModels() + "/chain_hyper.onnx");
        ASSERT_NE (hypernet, nullptr);
    }

    HypernetSession::Result weightsFor (float gain)
    {
        const float input[1] = { gain };
        return hypernet->run ({ input });
    }

    /** The exchange of a freshly built pair that plays the weights of `gain`. */
    void build (WeightExchange& exchange, float gain)
    {
        WeightExchange::Sets sets;
        ASSERT_TRUE (WeightExchange::makeSets (sets, *hypernet, weightsFor (gain)));
        exchange.replaceLocked (sets);
    }

    /** The gain of `candidates` whose weights `set` holds; NaN when none. */
    float gainOf (const std::vector<float*>& set, std::initializer_list<float> candidates)
    {
        for (const float g : candidates)
        {
            const auto expected = weightsFor (g);
            bool same = expected.size() == set.size();
            for (size_t t = 0; same && t < set.size(); ++t)
                for (int64_t i = 0; same && i < expected.elementCount (t); ++i)
                    same = expected.data (t)[i] == set[t][i];
            if (same)
                return g;
        }
        return std::numeric_limits<float>::quiet_NaN();
    }

    /** What the housekeeping thread does with new weights: fills a spare set and publishes it. */
    int publish (WeightExchange& exchange, float gain)
    {
        const int set = exchange.takeSpare();
        EXPECT_TRUE (exchange.fill (set, weightsFor (gain)));
        exchange.publish (set);
        return set;
    }

    std::unique_ptr<HypernetSession> hypernet;
};
} // namespace

// The hand-over from the housekeeping thread to the blocks, step by step: published weights wait
// for the next block, which makes them the waiting set (a newer publication replaces one nobody
// adopted, a newer adoption one that waited unheard); a fade plays them and keeps the old ones
// until it ends; with all four sets in use the housekeeping thread takes back the published set,
// never one a block holds. The generation moves exactly when the newest weights change.
TEST_F (WeightExchangeTest, PublishedWeightsWaitForABlockAndAFadeKeepsWhatItFadesFrom)
{
    const auto all = { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f };
    WeightExchange exchange;
    build (exchange, 0.0f);
    const auto start = exchange.generationLocked();
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 0.0f);
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 0.0f);
    EXPECT_EQ (exchange.floatCountsLocked().size(), 14u);

    // Published, not yet adopted: nothing a block plays has changed.
    publish (exchange, 1.0f);
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 0.0f);
    EXPECT_EQ (exchange.generationLocked(), start);
    // A newer publication replaces it before any block saw it.
    publish (exchange, 2.0f);
    ASSERT_TRUE (exchange.adoptPublishedLocked());
    EXPECT_FALSE (exchange.adoptPublishedLocked());
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 2.0f);
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 0.0f);
    EXPECT_EQ (exchange.generationLocked(), start + 1);

    // Another adoption before a fade started: the waiting weights were never heard; they go.
    publish (exchange, 3.0f);
    ASSERT_TRUE (exchange.adoptPublishedLocked());
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 3.0f);

    exchange.startFadeLocked();
    EXPECT_TRUE (exchange.isFadingLocked());
    EXPECT_FALSE (exchange.hasWaitingLocked());
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 3.0f);
    EXPECT_EQ (gainOf (exchange.fadingFromLocked(), all), 0.0f);
    EXPECT_EQ (exchange.generationLocked(), start + 2);

    // During the fade: one set plays, one is faded from, one waits, the fourth is published; the
    // next update can only take the published one back.
    const int waiting = publish (exchange, 4.0f);
    ASSERT_TRUE (exchange.adoptPublishedLocked());
    const int published = publish (exchange, 5.0f);
    EXPECT_NE (published, waiting);
    EXPECT_EQ (exchange.takeSpare(), published);
    ASSERT_TRUE (exchange.fill (published, weightsFor (6.0f)));
    exchange.publish (published);
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 3.0f);
    EXPECT_EQ (gainOf (exchange.fadingFromLocked(), all), 0.0f);
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 4.0f);

    // The fade ends; the latest publication replaces the waiting weights, and a block played
    // from the GPU settles on them.
    exchange.endFadeLocked();
    EXPECT_FALSE (exchange.isFadingLocked());
    ASSERT_TRUE (exchange.adoptPublishedLocked());
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 6.0f);
    exchange.settleLocked();
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 6.0f);
    EXPECT_FALSE (exchange.hasWaitingLocked());
    EXPECT_TRUE (exchange.isHeard());
}

// Weights no block has heard since the network was built are replaced (the network settles on
// the new ones again) instead of waiting for a fade; once heard, or while a fade or waiting set
// stands in the way, new weights are published. Without a pair there are no weights to stage.
TEST_F (WeightExchangeTest, UnheardWeightsAreReplacedAndAClearedExchangeHasNone)
{
    const auto all = { 0.0f, 1.0f, 2.0f };
    WeightExchange exchange;
    build (exchange, 0.0f);
    int set = exchange.takeSpare();
    ASSERT_TRUE (exchange.fill (set, weightsFor (1.0f)));
    EXPECT_FALSE (exchange.isHeard());
    const auto before = exchange.generationLocked();
    ASSERT_TRUE (exchange.replaceUnheardLocked (set));
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 1.0f);
    EXPECT_EQ (exchange.generationLocked(), before + 1);
    EXPECT_EQ (exchange.newestSetLocked(), set);

    exchange.markHeardLocked();
    set = exchange.takeSpare();
    ASSERT_TRUE (exchange.fill (set, weightsFor (2.0f)));
    EXPECT_FALSE (exchange.replaceUnheardLocked (set));
    exchange.publish (set);
    // A network rebuilt now would settle on the published weights.
    EXPECT_EQ (exchange.newestSetLocked(), set);
    ASSERT_TRUE (exchange.adoptPublishedLocked());
    exchange.restartLocked (exchange.newestSetLocked());
    EXPECT_FALSE (exchange.isHeard());
    EXPECT_FALSE (exchange.hasWaitingLocked());
    EXPECT_EQ (gainOf (exchange.playingLocked(), all), 2.0f);

    exchange.clearLocked();
    EXPECT_TRUE (exchange.newestLocked().empty());
    EXPECT_TRUE (exchange.floatCountsLocked().empty());
    build (exchange, 0.0f);
    EXPECT_EQ (gainOf (exchange.newestLocked(), all), 0.0f);
}

// The promise the exchange keeps across threads: the housekeeping thread fills and publishes new
// weights as fast as it can, without the mutex, while blocks adopt them, fade and settle under
// it; no set a block refers to ever changes while it does (a fill into one would show as weights
// of another gain, and as a data race under ThreadSanitizer).
TEST_F (WeightExchangeTest, TheHousekeepingThreadNeverWritesASetABlockHolds)
{
    constexpr int gains = 7;
    std::vector<HypernetSession::Result> results;
    for (int g = 0; g < gains; ++g)
        results.push_back (weightsFor ((float) g));

    WeightExchange exchange;
    build (exchange, 0.0f);
    aureline::EngineMutex mutex;
    std::atomic<bool> stop { false };
    std::atomic<int> publications { 0 };
    std::thread housekeeping ([&] {
        for (int k = 1; ! stop.load(); ++k)
        {
            const int set = exchange.takeSpare();
            exchange.fill (set, results[(size_t) (k % gains)]);
            exchange.publish (set);
            publications.fetch_add (1);
        }
    });

    // The first float of every weight tensor identifies the gain a set holds.
    const auto fingerprint = [] (const std::vector<float*>& set) {
        std::vector<float> print;
        for (const float* tensor : set)
            print.push_back (tensor[0]);
        return print;
    };
    struct Held
    {
        const std::vector<float*>* set;
        std::vector<float> print;
    };
    std::vector<Held> held;
    int changed = 0;
    for (int block = 0; block < 20000 || publications.load() < 1000; ++block)
    {
        const auto lock = mutex.lock();
        // Everything a block referred to last time and still refers to is as it was.
        for (const auto& h : held)
        {
            const bool stillHeld = h.set == &exchange.playingLocked()
                                   || (exchange.isFadingLocked() && h.set == &exchange.fadingFromLocked())
                                   || (exchange.hasWaitingLocked() && h.set == &exchange.newestLocked());
            if (stillHeld && fingerprint (*h.set) != h.print)
                ++changed;
        }
        exchange.adoptPublishedLocked();
        switch (block % 4)
        {
            case 0:
                if (! exchange.isFadingLocked() && exchange.hasWaitingLocked())
                    exchange.startFadeLocked();
                break;
            case 2:
                exchange.endFadeLocked();
                break;
            case 3:
                if (block % 12 == 3)
                    exchange.settleLocked();
                break;
            default:
                break;
        }
        held.clear();
        held.push_back ({ &exchange.playingLocked(), fingerprint (exchange.playingLocked()) });
        if (exchange.isFadingLocked())
            held.push_back ({ &exchange.fadingFromLocked(), fingerprint (exchange.fadingFromLocked()) });
        if (exchange.hasWaitingLocked())
            held.push_back ({ &exchange.newestLocked(), fingerprint (exchange.newestLocked()) });
    }
    stop = true;
    housekeeping.join();
    EXPECT_EQ (changed, 0);
    EXPECT_GE (publications.load(), 1000);
}
