/*
 * A parameterised GoogleTest contract for back ends. Each test builds a back end from the
 * parameter's factory, loads two tiny test models (a static net and a hypernet) and compares what
 * the back end delivers with the models' reference run. Tracked pairs a back-end instance with the
 * reference state and weights it should hold. It prepares per-stream inputs and NaN-filled outputs
 * for a batch, and after the batch has run it advances the reference with expect(). Tests call
 * expect exactly once for each accepted batch and never for a refused one, so a refusal can be
 * checked by reading a state that must not have moved.
 */
#include "tests/support/BackendContract.h"

#include <algorithm>
#include <cmath>

using namespace quillfen::gpu;

namespace aureline::test
{
namespace
{
    /** An instance on the back end beside its reference: the state and weights it should hold. */
    struct Tracked
    {
        const GpuTestModel* model = nullptr;
        int32_t id = -1;
        int streams = 1;
        std::vector<float> state;   // streams x state floats, the reference's age-0 state
        std::vector<float> weights; // what the back end should be using
        std::vector<std::vector<float>> in;
        std::vector<std::vector<float>> out;
        // BatchItem holds raw pointers to these two arrays. A later prepare on the same Tracked
        // therefore rewrites what an earlier item points at, so each item must run before its
        // Tracked is prepared again.
        std::vector<const float*> inPointers;
        std::vector<float*> outPointers;

        // The instance is created in the member initialiser. A refused creation leaves id at -1,
        // which every test checks with ASSERT_GE. The reference state starts at zero for every
        // stream.
        Tracked (Backend& backend, const GpuTestModel& m, int32_t modelIndex, int streamCount)
            : model (&m), id (backend.createInstance (modelIndex, streamCount)), streams (streamCount),
              state ((size_t) (streamCount * m.stateFloatsPerStream()), 0.0f), weights (m.defaultWeights())
        {
        }

        /** Fills the inputs of one block and returns the item that runs it. */
        BatchItem prepare (int length, uint32_t seed)
        {
            in.clear();
            // Outputs start as NaN, so any sample the back end fails to write makes close() fail.
            out.assign ((size_t) streams, std::vector<float> ((size_t) length, NAN));
            inPointers.clear();
            outPointers.clear();
            for (int s = 0; s < streams; ++s)
            {
                // The seed, the stream and the instance id all feed the start value. Streams of
                // one instance, and different instances, therefore get different inputs for the
                // same seed.
                uint32_t x = seed * 7919u + (uint32_t) s * 104729u + (uint32_t) id + 1u;
                std::vector<float> v ((size_t) length);
                for (auto& sample : v)
                {
                    x = x * 1664525u + 1013904223u;
                    // x >> 8 keeps the top 24 bits. Dividing by 2^24 gives a value in [0, 1), so
                    // every sample falls in [-0.8, 0.8).
                    sample = ((float) (x >> 8) / (float) (1u << 24) - 0.5f) * 1.6f;
                }
                in.push_back (std::move (v));
            }
            for (int s = 0; s < streams; ++s)
            {
                inPointers.push_back (in[(size_t) s].data());
                outPointers.push_back (out[(size_t) s].data());
            }
            return BatchItem { id, inPointers.data(), outPointers.data() };
        }

        /** The reference output of the prepared block (stream after stream); advances the state. */
        std::vector<float> expect (int length)
        {
            // The inputs are joined stream after stream, the layout the reference run takes, and
            // delivered() joins the outputs the same way so the two line up element by element.
            std::vector<float> joined;
            for (const auto& v : in)
                joined.insert (joined.end(), v.begin(), v.end());
            return model->run (joined, length, streams, state, &weights);
        }

        std::vector<float> delivered() const
        {
            std::vector<float> joined;
            for (const auto& v : out)
                joined.insert (joined.end(), v.begin(), v.end());
            return joined;
        }
    };

    std::vector<float> readAge (Backend& backend, const Tracked& t, int32_t age, bool* ok)
    {
        // The buffer is filled with -7 so that elements the back end leaves unwritten do not match
        // the reference. The extra element is dropped before the result is returned.
        std::vector<float> dst (t.state.size() + 1, -7.0f);
        *ok = backend.readState (t.id, dst.data(), age, WaitLimit::upTo (500), nullptr);
        dst.pop_back();
        return dst;
    }
}

void BackendContract::SetUp()
{
    std::string why;
    backend = GetParam().make (why);
    // GTEST_SKIP inside SetUp skips the test body, so every test may assume backend is non-null.
    if (backend == nullptr)
        GTEST_SKIP() << GetParam().label << " back end unavailable: " << why;
    // The back end is new for each test, so a test's loads and creations start from index 0.
    staticModel = makeGpuTestModel (tinyStaticNet());
    hypernetModel = makeGpuTestModel (tinyHypernetNet());
}

void BackendContract::TearDown()
{
    // Destroys the back end at the end of each test, so no back end outlives its test.
    backend.reset();
}

int32_t BackendContract::load (const GpuTestModel& model)
{
    const int32_t index = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
    // EXPECT rather than ASSERT: a failed load still returns its negative index, and the caller's
    // checks on what it creates then fail.
    EXPECT_GE (index, 0);
    return index;
}

std::vector<float> BackendContract::signal (uint32_t seed, int length)
{
    std::vector<float> v ((size_t) length);
    // A sine of amplitude 0.7 whose step per sample is 0.05 * (seed % 17 + 1). For example, seed
    // 20 gives 20 % 17 + 1 = 4, which is a step of 0.2 radians.
    for (int t = 0; t < length; ++t)
        v[(size_t) t] = 0.7f * std::sin (0.05f * (float) (t + 1) * (float) (seed % 17 + 1));
    return v;
}

::testing::AssertionResult BackendContract::close (const float* actual, const std::vector<float>& expected,
                                                   const std::string& what) const
{
    const float tolerance = GetParam().tolerance;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const float difference = std::fabs (actual[i] - expected[i]);
        // The tolerance is relative above magnitude 1 and absolute below it. With tolerance 1e-4,
        // an expected 3 allows 3e-4 and an expected 0.2 allows 1e-4. The negated comparison also
        // fails on NaN.
        if (! (difference <= tolerance * std::max (1.0f, std::fabs (expected[i]))))
            return ::testing::AssertionFailure() << what << ": element " << i << " is " << actual[i] << ", expected "
                                                 << expected[i];
    }
    return ::testing::AssertionSuccess();
}

TEST_P (BackendContract, NameDescriptionAndHostMemory)
{
    EXPECT_FALSE (backend->name().empty());
    EXPECT_EQ (backend->stateHistoryDepth(), 2);

    float* p = backend->allocHost (1000);
    ASSERT_NE (p, nullptr);
    for (int i = 0; i < 1000; ++i)
        p[i] = (float) i;
    EXPECT_EQ (p[999], 999.0f);
    backend->freeHost (p);
    // Freeing null must be accepted.
    backend->freeHost (nullptr);
}

TEST_P (BackendContract, BatchesMatchTheReferenceAcrossItemsAndJobs)
{
    const int32_t s = load (staticModel);
    const int32_t h = load (hypernetModel);
    Tracked mono (*backend, staticModel, s, 1);
    Tracked stereo (*backend, staticModel, s, 2);
    Tracked fed (*backend, hypernetModel, h, 1);
    ASSERT_GE (mono.id, 0);
    ASSERT_GE (stereo.id, 0);
    ASSERT_GE (fed.id, 0);
    fed.weights = hypernetModel.someWeights (3);
    ASSERT_TRUE (backend->updateWeights (fed.id, fed.weights.data(), fed.weights.size()));

    // Three passes of two jobs each; lengths change between passes, the states carry over.
    const int m = staticModel.minBlock();
    // Every length is a multiple of minBlock, because a non-multiple is among the refused cases
    // below. Changing the length between passes shows that length is chosen per batch, while the
    // states carry over.
    const int lengths[] = { 2 * m, 2 * m, 5 * m };
    for (int pass = 0; pass < 3; ++pass)
    {
        const int length = lengths[pass];
        // A different seed per instance and per pass keeps every item's input distinct.
        const BatchItem staticItems[] = { mono.prepare (length, (uint32_t) pass), stereo.prepare (length, (uint32_t) pass + 10) };
        const BatchItem fedItems[] = { fed.prepare (length, (uint32_t) pass + 20) };
        BatchJob jobs[] = { { staticItems, 2, length, false }, { fedItems, 1, length, false } };
        backend->runJobs (jobs, 2);
        ASSERT_TRUE (jobs[0].ok) << "pass " << pass;
        ASSERT_TRUE (jobs[1].ok) << "pass " << pass;
        // expect runs only after both jobs succeeded, advancing each reference by the same batch
        // the back end ran.
        for (Tracked* t : { &mono, &stereo, &fed })
        {
            const auto expected = t->expect (length);
            EXPECT_TRUE (close (t->delivered().data(), expected, "instance " + std::to_string (t->id) + " pass "
                                                                      + std::to_string (pass)));
        }
    }

    bool ok = false;
    const auto state = readAge (*backend, stereo, 0, &ok);
    ASSERT_TRUE (ok);
    // Besides the outputs, the back end's newest stereo state must equal the reference after three
    // passes.
    EXPECT_TRUE (close (state.data(), stereo.state, "stereo state after three batches"));
}

TEST_P (BackendContract, ReadAgesFollowTheBatchCount)
{
    const int32_t s = load (staticModel);
    Tracked t (*backend, staticModel, s, 2);
    ASSERT_GE (t.id, 0);
    const int length = staticModel.minBlock();

    // A read of age a after n batches must match history[n - a]. For example, age 1 after 3
    // batches is history[2].
    std::vector<std::vector<float>> history { t.state }; // history[k]: state after k batches
    auto runOne = [&] (uint32_t seed)
    {
        const BatchItem item = t.prepare (length, seed);
        ASSERT_TRUE (backend->runBatch (&item, 1, length));
        t.expect (length);
        history.push_back (t.state);
    };

    struct Case
    {
        int batchesBefore;
        int32_t age;
        bool accepted;
    };
    // Ages 0..2 are readable once that many batches completed; 3 and negative ages never are.
    const Case cases[] = {
        { 0, 0, true },  { 0, 1, false }, { 0, -1, false },
        { 1, 0, true },  { 1, 1, true },  { 1, 2, false }, { 1, 3, false },
        { 3, 0, true },  { 3, 1, true },  { 3, 2, true },  { 3, 3, false },
        { 5, 2, true },  { 5, 3, false },
    };
    for (const auto& c : cases)
    {
        // Cases are ordered by batchesBefore, so batches are only ever added. Seeding with
        // history.size() gives batch k the seed k.
        while ((int) history.size() - 1 < c.batchesBefore)
            runOne ((uint32_t) history.size());
        double micros = -1.0;
        std::vector<float> dst (t.state.size(), -7.0f);
        const bool ok = backend->readState (t.id, dst.data(), c.age, WaitLimit::upTo (500), &micros);
        EXPECT_EQ (ok, c.accepted) << "age " << c.age << " after " << c.batchesBefore << " batches";
        EXPECT_GE (micros, 0.0) << "micros is set on every path";
        if (ok && c.accepted)
        {
            EXPECT_TRUE (close (dst.data(), history[(size_t) (c.batchesBefore - c.age)],
                                "age " + std::to_string (c.age) + " after " + std::to_string (c.batchesBefore)));
        }
    }

    double micros = -1.0;
    std::vector<float> dst (t.state.size());
    // A null destination, an id never created, a negative id and a destroyed instance must all be
    // refused.
    EXPECT_FALSE (backend->readState (t.id, nullptr, 0, WaitLimit::upTo (500), &micros));
    EXPECT_GE (micros, 0.0);
    EXPECT_FALSE (backend->readState (t.id + 100, dst.data(), 0, WaitLimit::upTo (500), nullptr));
    EXPECT_FALSE (backend->readState (-1, dst.data(), 0, WaitLimit::upTo (500), nullptr));
    backend->destroyInstance (t.id);
    EXPECT_FALSE (backend->readState (t.id, dst.data(), 0, WaitLimit::upTo (500), nullptr));
}

// The audio thread's read (`WaitLimit::noWait`) gets a state only where the back end declared it
// has its states at hand (device copy mode); a back end whose states take a copy to read says
// host copy mode and refuses such a read rather than wait. The batch count a reader checks its
// read against follows the completed batches.
TEST_P (BackendContract, ReadsThatMayNotWaitTakeOnlyWhatIsAtHand)
{
    const int32_t s = load (staticModel);
    Tracked t (*backend, staticModel, s, 2);
    ASSERT_GE (t.id, 0);
    // Only in device copy mode must a no-wait read succeed. In any other mode every such read must
    // fail.
    const bool atHand = backend->stateCopyMode() == StateCopyMode::device;
    const int length = staticModel.minBlock();
    std::vector<std::vector<float>> history { t.state };
    EXPECT_EQ (backend->completedBatches (t.id), 0u);
    for (uint32_t b = 1; b <= 4; ++b)
    {
        const BatchItem item = t.prepare (length, b);
        ASSERT_TRUE (backend->runBatch (&item, 1, length));
        t.expect (length);
        history.push_back (t.state);
        EXPECT_EQ (backend->completedBatches (t.id), (uint64_t) b);
        // The age never exceeds the batch count or 2. For example, after batch 1 only ages 0 and 1
        // are tried.
        for (int32_t age = 0; age <= 2 && age <= (int32_t) b; ++age)
        {
            std::vector<float> dst (t.state.size(), -7.0f);
            const bool ok = backend->readState (t.id, dst.data(), age, WaitLimit::noWait(), nullptr);
            EXPECT_EQ (ok, atHand) << "age " << age << " after " << b << " batches";
            if (ok && atHand)
            {
                EXPECT_TRUE (close (dst.data(), history[(size_t) b - (size_t) age],
                                    "age " + std::to_string (age) + " after " + std::to_string (b)));
            }
        }
    }
    // A refused batch does not count.
    const BatchItem item = t.prepare (length + 1, 9);
    // minBlock + 1 samples are expected to be refused. The count stays at 4, and an id with no
    // instance reports 0.
    EXPECT_FALSE (backend->runBatch (&item, 1, length + 1));
    EXPECT_EQ (backend->completedBatches (t.id), 4u);
    EXPECT_EQ (backend->completedBatches (t.id + 100), 0u);
}

TEST_P (BackendContract, AsynchronousReadsCompleteAfterFinish)
{
    // With nothing queued, finishing succeeds at once.
    EXPECT_TRUE (backend->finishPendingRead (WaitLimit::unlimited())) << "nothing pending";

    const int32_t s = load (staticModel);
    Tracked t (*backend, staticModel, s, 1);
    ASSERT_GE (t.id, 0);
    const int length = 2 * staticModel.minBlock();
    std::vector<std::vector<float>> states;
    for (uint32_t b = 0; b < 2; ++b)
    {
        const BatchItem item = t.prepare (length, b);
        ASSERT_TRUE (backend->runBatch (&item, 1, length));
        t.expect (length);
        states.push_back (t.state);
    }

    // Two reads queued before either is finished; both land once finished.
    std::vector<float> newest (t.state.size(), -7.0f), older (t.state.size(), -7.0f);
    // Age 0 is the state after the second batch and age 1 the state after the first, so newest
    // must match states[1] and older must match states[0].
    ASSERT_TRUE (backend->readState (t.id, newest.data(), 0, WaitLimit::asynchronous(), nullptr));
    ASSERT_TRUE (backend->readState (t.id, older.data(), 1, WaitLimit::asynchronous(), nullptr));
    ASSERT_TRUE (backend->finishPendingRead (WaitLimit::unlimited()));
    EXPECT_TRUE (close (newest.data(), states[1], "asynchronous age 0"));
    EXPECT_TRUE (close (older.data(), states[0], "asynchronous age 1"));
    // A finish with nothing left to finish still succeeds.
    EXPECT_TRUE (backend->finishPendingRead (WaitLimit::unlimited()));
}

TEST_P (BackendContract, WeightsOnStaticAndHypernetModels)
{
    const int32_t s = load (staticModel);
    const int32_t h = load (hypernetModel);
    Tracked fixed (*backend, staticModel, s, 1);
    Tracked fed (*backend, hypernetModel, h, 1);
    ASSERT_GE (fixed.id, 0);
    ASSERT_GE (fed.id, 0);
    const int length = staticModel.minBlock();

    auto runAndCompare = [&] (Tracked& t, uint32_t seed, const std::string& what)
    {
        const BatchItem item = t.prepare (length, seed);
        ASSERT_TRUE (backend->runBatch (&item, 1, length)) << what;
        const auto expected = t.expect (length);
        EXPECT_TRUE (close (t.delivered().data(), expected, what));
    };

    // A static model keeps its own weights whatever is sent.
    const auto other = staticModel.someWeights (9);
    // fixed.weights stays at the defaults, so the reference keeps using them. Both uploads are
    // accepted, even the one of three floats.
    EXPECT_TRUE (backend->updateWeights (fixed.id, other.data(), other.size()));
    EXPECT_TRUE (backend->updateWeights (fixed.id, other.data(), 3));
    runAndCompare (fixed, 1, "static model after updates");

    // A hypernet model starts from zero weights and uses each completed upload from its next batch.
    runAndCompare (fed, 2, "hypernet model before any upload");
    fed.weights = hypernetModel.someWeights (4);
    ASSERT_TRUE (backend->updateWeights (fed.id, fed.weights.data(), fed.weights.size()));
    runAndCompare (fed, 3, "hypernet model after an upload");

    // A wrong count changes nothing.
    const auto rejected = hypernetModel.someWeights (5);
    std::vector<float> tooMany (rejected);
    tooMany.push_back (1.0f);
    // fed.weights still holds the seed-4 upload, so the batch after these three refusals must
    // match a reference run with those weights.
    EXPECT_FALSE (backend->updateWeights (fed.id, tooMany.data(), tooMany.size()));
    EXPECT_FALSE (backend->updateWeights (fed.id, rejected.data(), rejected.size() - 1));
    EXPECT_FALSE (backend->updateWeights (fed.id + 50, rejected.data(), rejected.size()));
    runAndCompare (fed, 4, "hypernet model after refused uploads");

    // Two uploads before a batch: the later one is used.
    const auto first = hypernetModel.someWeights (6);
    // Only the second upload is copied into fed.weights, so the reference uses it and not first.
    fed.weights = hypernetModel.someWeights (7);
    ASSERT_TRUE (backend->updateWeights (fed.id, first.data(), first.size()));
    ASSERT_TRUE (backend->updateWeights (fed.id, fed.weights.data(), fed.weights.size()));
    runAndCompare (fed, 5, "hypernet model after two uploads");
}

// The engine hands weights to the back end on its scheduler thread, right before a pass that may
// run other groups first, and drops an instance's blocks when a batch fails. So an upload waits
// for that instance's own next successful batch: a batch of other instances must not use it up,
// a refused batch must not lose it, and instances never see each other's weights.
TEST_P (BackendContract, WeightsWaitForTheInstancesOwnNextBatch)
{
    const int32_t h = load (hypernetModel);
    Tracked a (*backend, hypernetModel, h, 1);
    Tracked b (*backend, hypernetModel, h, 2);
    ASSERT_GE (a.id, 0);
    ASSERT_GE (b.id, 0);
    const int m = hypernetModel.minBlock();
    auto runBatch = [&] (std::vector<Tracked*> members, int length, const std::string& what) {
        std::vector<BatchItem> items;
        for (Tracked* t : members)
            items.push_back (t->prepare (length, (uint32_t) what.size()));
        ASSERT_TRUE (backend->runBatch (items.data(), (int32_t) items.size(), length)) << what;
        for (Tracked* t : members)
            EXPECT_TRUE (close (t->delivered().data(), t->expect (length), what + ", instance " + std::to_string (t->id)));
    };

    // An upload for a, then a pass whose first job is b alone and whose second is a.
    a.weights = hypernetModel.someWeights (11);
    ASSERT_TRUE (backend->updateWeights (a.id, a.weights.data(), a.weights.size()));
    {
        // b's job runs first in the pass. If it took a's pending upload, a's output in the second
        // job would not match a reference that uses the seed-11 weights.
        const BatchItem first[] = { b.prepare (m, 1) };
        const BatchItem second[] = { a.prepare (m, 2) };
        BatchJob jobs[] = { { first, 1, m, false }, { second, 1, m, false } };
        backend->runJobs (jobs, 2);
        ASSERT_TRUE (jobs[0].ok);
        ASSERT_TRUE (jobs[1].ok);
        EXPECT_TRUE (close (b.delivered().data(), b.expect (m), "b beside a's upload"));
        EXPECT_TRUE (close (a.delivered().data(), a.expect (m), "a after its upload, behind b's job"));
    }

    // An upload, then a refused batch of that instance: the next good one uses the upload.
    a.weights = hypernetModel.someWeights (12);
    ASSERT_TRUE (backend->updateWeights (a.id, a.weights.data(), a.weights.size()));
    {
        const BatchItem bad[] = { a.prepare (m, 3) };
        // A length of m + m / 2 is refused and expect is not called, so the next good batch must
        // still apply the seed-12 upload.
        EXPECT_FALSE (backend->runBatch (bad, 1, m + m / 2));
    }
    runBatch ({ &a }, m, "a after a refused batch");

    // Uploads for both, one batch: each its own.
    a.weights = hypernetModel.someWeights (13);
    b.weights = hypernetModel.someWeights (14);
    // The uploads arrive in the opposite order to the members, and the next batch swaps the
    // members. Each instance must therefore get its own weights whatever its position.
    ASSERT_TRUE (backend->updateWeights (b.id, b.weights.data(), b.weights.size()));
    ASSERT_TRUE (backend->updateWeights (a.id, a.weights.data(), a.weights.size()));
    runBatch ({ &a, &b }, 2 * m, "both after their uploads");
    runBatch ({ &b, &a }, m, "both once more");
}

TEST_P (BackendContract, BadBatchLeavesEveryInstanceWhereItWas)
{
    const int32_t s = load (staticModel);
    const int32_t h = load (hypernetModel);
    Tracked a (*backend, staticModel, s, 1);
    Tracked b (*backend, staticModel, s, 2);
    Tracked c (*backend, hypernetModel, h, 1);
    ASSERT_GE (a.id, 0);
    ASSERT_GE (b.id, 0);
    ASSERT_GE (c.id, 0);
    const int m = staticModel.minBlock();

    // One good batch first, so that every instance has a state of its own.
    {
        // c is left out, so only a and b have a completed batch.
        const BatchItem items[] = { a.prepare (m, 1), b.prepare (m, 2) };
        ASSERT_TRUE (backend->runBatch (items, 2, m));
        a.expect (m);
        b.expect (m);
    }

    struct Case
    {
        const char* what;
        std::vector<int> members; // 0: a, 1: b, 2: c, 3: an id in no use
        int length;
        int count; // -1: the number of members
        bool lastStreamWithoutOutput = false;
    };
    const Case cases[] = {
        { "items of two models", { 0, 2 }, m, -1 },
        { "length not a multiple of minBlock", { 0, 1 }, m + m / 2, -1 },
        { "length below minBlock", { 0, 1 }, m / 2, -1 },
        { "length 0", { 0, 1 }, 0, -1 },
        { "count 0", { 0, 1 }, m, 0 },
        { "an instance id in no use", { 0, 3 }, m, -1 },
        { "the same instance twice", { 0, 1, 0 }, m, -1 },
        { "a stream without its output", { 0, 1 }, m, -1, true },
    };
    Tracked* members[] = { &a, &b, &c };
    // Each case prepares fresh items and never calls expect, so the references stay at the state
    // after the one good batch.
    for (const auto& bad : cases)
    {
        std::vector<BatchItem> items;
        for (int k : bad.members)
        {
            if (k == 3)
            {
                // Buffers hold at least one sample even in the length-0 case, so the length is the
                // only thing wrong. For index 3, a's item is copied with only the instance id
                // changed.
                BatchItem unused = a.prepare (std::max (bad.length, 1), 9);
                unused.instanceId = 999;
                items.push_back (unused);
            }
            else
                items.push_back (members[k]->prepare (std::max (bad.length, 1), 9));
        }
        if (bad.lastStreamWithoutOutput)
            members[bad.members.back()]->outPointers.back() = nullptr;
        // The count-0 case passes two real items but claims none.
        const int count = bad.count < 0 ? (int) items.size() : bad.count;
        EXPECT_FALSE (backend->runBatch (items.data(), count, bad.length)) << bad.what;

        for (Tracked* t : { &a, &b })
        {
            bool ok = false;
            const auto state = readAge (*backend, *t, 0, &ok);
            EXPECT_TRUE (ok) << bad.what;
            EXPECT_TRUE (close (state.data(), t->state, std::string ("state after a refused batch: ") + bad.what));
            // Only one batch has completed, so age 2 must still be unreadable. A refused batch
            // that was counted would make it readable.
            readAge (*backend, *t, 2, &ok);
            EXPECT_FALSE (ok) << "a refused batch must not count: " << bad.what;
        }
    }
    // A null item array is refused.
    EXPECT_FALSE (backend->runBatch (nullptr, 1, m));

    // A bad job beside a good one fails alone.
    const BatchItem good[] = { a.prepare (m, 3) };
    // b and c belong to different models, so this job is bad. The good job beside it must still
    // run and advance a.
    const BatchItem mixed[] = { b.prepare (m, 4), c.prepare (m, 4) };
    BatchJob jobs[] = { { mixed, 2, m, true }, { good, 1, m, false } };
    backend->runJobs (jobs, 2);
    EXPECT_FALSE (jobs[0].ok);
    ASSERT_TRUE (jobs[1].ok);
    EXPECT_TRUE (close (a.delivered().data(), a.expect (m), "good job beside a bad one"));

    // Every instance goes on from where it was.
    const BatchItem items[] = { a.prepare (2 * m, 5), b.prepare (2 * m, 6) };
    ASSERT_TRUE (backend->runBatch (items, 2, 2 * m));
    EXPECT_TRUE (close (a.delivered().data(), a.expect (2 * m), "a after the refused batches"));
    EXPECT_TRUE (close (b.delivered().data(), b.expect (2 * m), "b after the refused batches"));
}

TEST_P (BackendContract, ResetAndRestoreRestartTheState)
{
    const int32_t s = load (staticModel);
    Tracked t (*backend, staticModel, s, 2);
    ASSERT_GE (t.id, 0);
    const int m = staticModel.minBlock();
    auto runAndCompare = [&] (uint32_t seed, const std::string& what)
    {
        const BatchItem item = t.prepare (m, seed);
        ASSERT_TRUE (backend->runBatch (&item, 1, m)) << what;
        EXPECT_TRUE (close (t.delivered().data(), t.expect (m), what));
    };

    runAndCompare (1, "first block");
    runAndCompare (2, "second block");

    // After a reset the next batch behaves as the first of a new instance.
    backend->resetInstance (t.id);
    // Ids -1 and t.id + 100 name no instance, and the test goes on after them, so resetting them
    // must be harmless.
    backend->resetInstance (-1);
    backend->resetInstance (t.id + 100);
    // After a reset the reference starts again from the zero state of a new instance.
    std::fill (t.state.begin(), t.state.end(), 0.0f);
    runAndCompare (3, "after a reset");

    // After a restore the next batch starts from the given state.
    std::vector<float> given (t.state.size());
    // given covers the state of both streams: t.state.size() floats.
    for (size_t i = 0; i < given.size(); ++i)
        given[i] = 0.25f * std::sin ((float) i);
    ASSERT_TRUE (backend->restoreState (t.id, given.data()));
    t.state = given;
    runAndCompare (4, "after a restore");
    runAndCompare (5, "the block after that");

    // Reset then restore in one go, as the engine does for a hand-over from the CPU.
    backend->resetInstance (t.id);
    ASSERT_TRUE (backend->restoreState (t.id, given.data()));
    t.state = given;
    runAndCompare (6, "after a reset and a restore");

    // Refused: a null source, an id with no instance and a negative id.
    EXPECT_FALSE (backend->restoreState (t.id, nullptr));
    EXPECT_FALSE (backend->restoreState (t.id + 100, given.data()));
    EXPECT_FALSE (backend->restoreState (-1, given.data()));
}

TEST_P (BackendContract, HandlesReuseTheLowestFreePosition)
{
    const int32_t m0 = load (staticModel);
    const int32_t m1 = load (hypernetModel);
    const int32_t m2 = load (staticModel);
    // Model indices are handed out from 0 in load order.
    EXPECT_EQ (m0, 0);
    EXPECT_EQ (m1, 1);
    EXPECT_EQ (m2, 2);

    // Free or out-of-range handles are ignored.
    backend->releaseModel (1);
    backend->releaseModel (1);
    backend->releaseModel (-1);
    backend->releaseModel (99);
    // After its release, 1 is the lowest free index. The next load gets 3 because 0, 1 and 2 are
    // all taken.
    EXPECT_EQ (load (hypernetModel), 1);
    EXPECT_EQ (load (staticModel), 3);

    const int32_t i0 = backend->createInstance (m0, 1);
    const int32_t i1 = backend->createInstance (m0, 2);
    const int32_t i2 = backend->createInstance (m2, 1);
    EXPECT_EQ (i0, 0);
    EXPECT_EQ (i1, 1);
    EXPECT_EQ (i2, 2);
    backend->destroyInstance (i1);
    backend->destroyInstance (i1);
    backend->destroyInstance (-1);
    backend->destroyInstance (99);
    backend->destroyInstance (i0);
    // With instances 0 and 1 destroyed and 2 still alive, the next three creations get 0, 1 and
    // then 3.
    EXPECT_EQ (backend->createInstance (m0, 1), 0);
    EXPECT_EQ (backend->createInstance (m0, 1), 1);
    EXPECT_EQ (backend->createInstance (m0, 1), 3);

    // Refused instances.
    backend->releaseModel (m2);
    // A released model can no longer get instances, just like an unknown index.
    const int32_t refusedModels[] = { -1, 77, m2 };
    for (int32_t model : refusedModels)
        EXPECT_EQ (backend->createInstance (model, 1), -1) << "model " << model;
    // Only one or two streams are accepted.
    const int32_t refusedStreams[] = { 0, 3, -1 };
    for (int32_t streams : refusedStreams)
        EXPECT_EQ (backend->createInstance (m0, streams), -1) << "streams " << streams;

    // Refused models leave no index taken.
    ModelConfig twoChannels = staticModel.config;
    // Three loads must be refused: a configuration with two I/O channels, a net built with
    // different options against the old configuration, and bytes cut to ten.
    twoChannels.ioChannels = 2;
    EXPECT_EQ (backend->loadModel (twoChannels, staticModel.bytes.data(), staticModel.bytes.size()), -1);
    onnxtest::AudioNetOptions wider = tinyStaticNet();
    wider.D = 2;
    const auto widerBytes = onnxtest::buildAudioNet (wider).modelBytes();
    EXPECT_EQ (backend->loadModel (staticModel.config, widerBytes.data(), widerBytes.size()), -1)
        << "fixed tensors that do not fit the configuration";
    EXPECT_EQ (backend->loadModel (staticModel.config, staticModel.bytes.data(), 10), -1) << "cut bytes";
    // m2 was released and no refused load took it, so it is the lowest free index again.
    EXPECT_EQ (load (staticModel), m2);
}

} // namespace aureline::test
