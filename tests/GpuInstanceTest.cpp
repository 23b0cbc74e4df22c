#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gpu/engine/GpuInstance.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/GpuTestModels.h"

using namespace quillfen::gpu;
using namespace aureline::test;

namespace
{
onnxtest::AudioNetOptions wideBlockNet (bool hypernet = false)
{
    auto o = hypernet ? tinyHypernetNet() : tinyStaticNet();
    o.factors = { 4, 4, 4, 4 }; // minBlock 256, as the plug-in's networks
    return o;
}

/** One block for every channel of an instance, with the pointer tables `process` takes. */
struct Block
{
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> inPointers;
    std::vector<float*> outPointers;

    Block (int channels, int length, uint32_t seed)
    {
        for (int c = 0; c < channels; ++c)
        {
            std::vector<float> v ((size_t) length);
            for (int t = 0; t < length; ++t)
                v[(size_t) t] = 0.5f * std::sin (0.013f * (float) (t + 1) * (float) (seed + 1) + (float) c);
            in.push_back (v);
            out.emplace_back ((size_t) length, 9.0f);
        }
        for (int c = 0; c < channels; ++c)
        {
            inPointers.push_back (in[(size_t) c].data());
            outPointers.push_back (out[(size_t) c].data());
        }
    }

    std::vector<float> joinedInput() const
    {
        std::vector<float> joined;
        for (const auto& v : in)
            joined.insert (joined.end(), v.begin(), v.end());
        return joined;
    }

    bool outputIsZero() const
    {
        for (const auto& v : out)
            for (float x : v)
                if (x != 0.0f)
                    return false;
        return true;
    }
};

class GpuInstanceTest : public ::testing::Test
{
protected:
    void make (StateCopyMode copyMode = StateCopyMode::device, bool gated = false, int streams = 1, int maxBlock = 8192,
               bool hypernet = false)
    {
        model = makeGpuTestModel (wideBlockNet (hypernet));
        gate = std::make_unique<WorkerGate>();
        rig = std::make_unique<TestEngine> (copyMode, gated ? gate->starter() : GpuEngine::ThreadStarter {});
        const int32_t index = rig->engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
        ASSERT_GE (index, 0);
        instance = rig->engine->createInstance (index, streams, maxBlock);
        ASSERT_NE (instance, nullptr);
    }

    void TearDown() override
    {
        if (gate != nullptr)
            gate->open();
        // A held batch would keep the engine's teardown waiting (a test that stopped early).
        if (rig != nullptr)
            rig->backend->holdBatches (false);
        instance.reset();
        rig.reset();
    }

    bool processBlock (Block& b, int length) { return instance->process (b.inPointers.data(), b.outPointers.data(), length); }

    /** Weights as the client hands them over: one tensor per entry of the model's list. */
    bool stageWeights (const std::vector<float>& weights)
    {
        std::vector<const float*> tensors;
        std::vector<uint64_t> counts;
        size_t offset = 0;
        for (const auto& t : model.config.tensors)
        {
            tensors.push_back (weights.data() + offset);
            counts.push_back ((uint64_t) t.floatCount);
            offset += (size_t) t.floatCount;
        }
        return instance->updateWeights (tensors.data(), counts.data(), (int) tensors.size());
    }

    GpuTestModel model;
    std::unique_ptr<WorkerGate> gate;
    std::unique_ptr<TestEngine> rig;
    std::unique_ptr<GpuInstance> instance;
};

} // namespace

TEST (GpuInstanceStateWord, EveryLengthBlockCountSlotAndClaimReadsBackUnchanged)
{
    using Word = GpuInstance::StateWord;
    EXPECT_TRUE (Word().isEmpty());
    EXPECT_FALSE (Word().isPending());
    EXPECT_FALSE (Word().isTaken());

    // Counted rather than asserted one by one: a fault shows its first case and how many more.
    int wrong = 0;
    std::string first;
    for (int32_t length = 1; length <= Word::kMaxLength; ++length)
        for (int32_t blocks = 1; blocks <= Word::kMaxBlocks; ++blocks)
            for (int slot = 1; slot <= 2; ++slot)
                for (bool taken : { false, true })
                {
                    const Word pending = Word::pending (length, blocks, slot);
                    const Word w = taken ? pending.taken() : pending;
                    const bool same = w.length() == length && w.blocks() == blocks && w.inputSlot() == slot
                                      && w.isTaken() == taken && w.isPending() == ! taken && ! w.isEmpty();
                    if (! same && wrong++ == 0)
                        first = "length " + std::to_string (length) + " blocks " + std::to_string (blocks) + " slot "
                                + std::to_string (slot) + (taken ? " taken" : " pending");
                }
    EXPECT_EQ (wrong, 0) << "first: " << first;
    EXPECT_EQ (GpuInstance::kMaxBlockLimit, Word::kMaxLength);
}

TEST_F (GpuInstanceTest, DepthTwoReturnsTheBlockSubmittedTwoCallsEarlier)
{
    make();
    instance->setDepth (2);
    instance->setSynchronous (true, 30000.0);

    std::vector<float> state;
    std::vector<std::vector<float>> expected;
    for (uint32_t k = 1; k <= 6; ++k)
    {
        Block b (1, 256, k);
        expected.push_back (model.run (b.joinedInput(), 256, 1, state));
        const bool ok = processBlock (b, 256);
        EXPECT_EQ (instance->requestedSeq(), k >= 3 ? k - 2 : 0u);
        if (k <= 2)
        {
            EXPECT_FALSE (ok) << "call " << k;
            EXPECT_TRUE (b.outputIsZero()) << "call " << k;
            continue;
        }
        ASSERT_TRUE (ok) << "call " << k;
        for (int t = 0; t < 256; ++t)
            ASSERT_NEAR (b.out[0][(size_t) t], expected[k - 3][(size_t) t], 1e-6f) << "call " << k << " sample " << t;
    }
    EXPECT_EQ (instance->missCount(), 0u);
    EXPECT_EQ (instance->submittedCount(), 6u);
}

TEST_F (GpuInstanceTest, RefusedLengthsGiveZerosAndSubmitNothing)
{
    make (StateCopyMode::device, true, 2, 1024);
    Block first (2, 256, 1);
    EXPECT_FALSE (processBlock (first, 256));
    const uint64_t requested = instance->requestedSeq();

    const int refused[] = { 0, -256, 100, 255, 1280, 2048 };
    for (int length : refused)
    {
        Block b (2, std::max (length, 1), 2);
        EXPECT_FALSE (processBlock (b, length)) << length;
        if (length > 0)
        {
            EXPECT_TRUE (b.outputIsZero()) << length;
        }
        EXPECT_EQ (instance->submittedCount(), 1u) << length;
        EXPECT_EQ (instance->requestedSeq(), requested) << length;
    }
}

TEST_F (GpuInstanceTest, PendingBlocksMergeUntilFullThenAreReplaced)
{
    struct Case
    {
        int maxBlock;
        int length;
        int mergeable;
    };
    const Case cases[] = { { 8192, 256, 15 }, { 4096, 1024, 4 } };
    for (const auto& c : cases)
    {
        TearDown();
        make (StateCopyMode::device, true, 1, c.maxBlock);
        for (int k = 1; k <= c.mergeable; ++k)
        {
            Block b (1, c.length, (uint32_t) k);
            processBlock (b, c.length);
        }
        const auto merged = instance->stateWordValue();
        EXPECT_EQ (merged.blocks(), c.mergeable) << c.length;
        EXPECT_EQ (merged.length(), c.mergeable * c.length) << c.length;
        EXPECT_EQ (instance->discontinuitySeq(), 0u);

        Block next (1, c.length, 99);
        processBlock (next, c.length);
        const auto replaced = instance->stateWordValue();
        EXPECT_EQ (replaced.blocks(), 1) << c.length;
        EXPECT_EQ (replaced.length(), c.length) << c.length;
        EXPECT_EQ (rig->engine->overwrittenSubmitCount(), 1u) << c.length;
        EXPECT_EQ (instance->discontinuitySeq(), (uint64_t) c.mergeable + 1) << c.length;

        // A block of another length replaces the pending one too.
        Block other (1, 2 * c.length, 100);
        processBlock (other, 2 * c.length);
        EXPECT_EQ (instance->stateWordValue().length(), 2 * c.length);
        EXPECT_EQ (rig->engine->overwrittenSubmitCount(), 2u);
        EXPECT_EQ (instance->discontinuitySeq(), (uint64_t) c.mergeable + 2);
    }
}

TEST_F (GpuInstanceTest, ReplacedBlocksAreNeverComputedAndTheReplacementIs)
{
    make (StateCopyMode::device, true, 1, 8192);
    instance->setDepth (1);
    for (uint32_t k = 1; k <= 16; ++k)
    {
        Block b (1, 256, k);
        processBlock (b, 256);
    }
    // Block 16 replaced the fifteen merged ones; it is the first the back end ever sees.
    Block sixteen (1, 256, 16);
    std::vector<float> state;
    const auto expected = model.run (sixteen.joinedInput(), 256, 1, state);

    gate->open();
    ASSERT_TRUE (waitFor ([&] { return instance->stateWordValue().isEmpty(); }));
    Block seventeen (1, 256, 17);
    ASSERT_TRUE (processBlock (seventeen, 256));
    for (int t = 0; t < 256; ++t)
        ASSERT_NEAR (seventeen.out[0][(size_t) t], expected[(size_t) t], 1e-6f);
    EXPECT_EQ (rig->backend->itemsRun(), 1u);
}

TEST_F (GpuInstanceTest, SubmitWhileTheSchedulerHoldsTheOtherSlot)
{
    make();
    instance->setDepth (1);
    // The first block's batch is held until the test lets it go: the scheduler keeps its slot
    // however slowly the test runs.
    rig->backend->holdBatches (true);
    Block first (1, 256, 1);
    processBlock (first, 256);
    const int firstSlot = instance->stateWordValue().inputSlot();
    ASSERT_TRUE (waitFor ([&] { return rig->backend->heldBatches() > 0; }));
    ASSERT_TRUE (instance->stateWordValue().isTaken());

    Block second (1, 256, 2);
    processBlock (second, 256);
    const auto word = instance->stateWordValue();
    EXPECT_TRUE (word.isPending()) << "the new block replaced the taken value";
    EXPECT_EQ (word.inputSlot(), 3 - firstSlot) << "in the other slot";
    EXPECT_EQ (rig->engine->overwrittenSubmitCount(), 0u);

    // The first pass's return leaves the new value alone; the next pass computes it.
    rig->backend->holdBatches (false);
    ASSERT_TRUE (waitFor ([&] { return rig->backend->itemsRun() == 2 && instance->stateWordValue().isEmpty(); }));
    std::vector<float> state;
    model.run (first.joinedInput(), 256, 1, state);
    const auto expected = model.run (second.joinedInput(), 256, 1, state);
    Block third (1, 256, 3);
    ASSERT_TRUE (processBlock (third, 256));
    for (int t = 0; t < 256; ++t)
        ASSERT_NEAR (third.out[0][(size_t) t], expected[(size_t) t], 1e-6f);
}

TEST_F (GpuInstanceTest, ResetDropsPublishedResultsAndRestartsFromZeroOrAGivenState)
{
    make();
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);
    std::vector<float> state;
    auto step = [&] (uint32_t seed, const std::vector<float>* expectedPrevious)
    {
        Block b (1, 256, seed);
        const bool ok = processBlock (b, 256);
        if (expectedPrevious != nullptr)
        {
            EXPECT_TRUE (ok) << "block " << seed;
            for (int t = 0; t < 256 && ok; ++t)
                EXPECT_NEAR (b.out[0][(size_t) t], (*expectedPrevious)[(size_t) t], 1e-6f) << "block " << seed;
        }
        return b;
    };

    const Block b1 = step (1, nullptr);
    auto e1 = model.run (b1.joinedInput(), 256, 1, state);
    step (2, &e1);
    ASSERT_TRUE (waitFor ([&] { return instance->stateWordValue().isEmpty(); }));

    // Results published before a reset are no longer handed out: this call asks for block 2.
    instance->requestReset();
    EXPECT_EQ (instance->discontinuitySeq(), 3u);
    Block afterReset (1, 256, 3);
    const uint64_t missesBefore = instance->missCount();
    EXPECT_FALSE (processBlock (afterReset, 256));
    EXPECT_TRUE (afterReset.outputIsZero());
    EXPECT_EQ (instance->missCount(), missesBefore + 1);

    // Block 3 ran from zero.
    std::vector<float> zero;
    auto e3 = model.run (afterReset.joinedInput(), 256, 1, zero);
    const Block b4 = step (4, &e3);

    // A restore: the block after it starts from the given state.
    std::vector<float> given ((size_t) model.stateFloatsPerStream());
    for (size_t i = 0; i < given.size(); ++i)
        given[i] = 0.1f * (float) ((int) (i % 7) - 3);
    ASSERT_TRUE (waitFor ([&] { return instance->stateWordValue().isEmpty(); }));
    instance->requestResetFromState (given.data());
    Block b5 (1, 256, 5);
    processBlock (b5, 256); // asks for block 4, dropped by the reset
    std::vector<float> restored = given;
    auto e5 = model.run (b5.joinedInput(), 256, 1, restored);
    step (6, &e5);
}

TEST_F (GpuInstanceTest, StateAfterABlockFromTheNewestSnapshotsInBothCopyModes)
{
    for (const StateCopyMode mode : { StateCopyMode::device, StateCopyMode::host })
    {
        const char* name = mode == StateCopyMode::host ? "host copies" : "device copies";
        TearDown();
        make (mode, false, 2, 1024);
        EXPECT_EQ (rig->engine->hostCopyMode(), mode == StateCopyMode::host);
        instance->setDepth (1);
        instance->setSynchronous (true, 30000.0);

        std::vector<float> state;
        std::vector<std::vector<float>> after; // after[k - 1]: the state after block k
        for (uint32_t k = 1; k <= 6; ++k)
        {
            Block b (2, 256, k);
            model.run (b.joinedInput(), 256, 2, state);
            after.push_back (state);
            processBlock (b, 256);
        }
        // With host copies a snapshot becomes searchable only once its read-back has landed,
        // which can trail the block's own completion on a loaded machine.
        std::vector<float> probe (state.size());
        ASSERT_TRUE (waitFor ([&]
                              {
                                  return instance->stateWordValue().isEmpty() && rig->backend->itemsRun() >= 6
                                         && instance->copyStateAfter (6, probe.data(), WaitLimit::noWait(), nullptr);
                              }));

        struct Case
        {
            uint64_t seq;
            bool found;
        };
        const Case cases[] = { { 6, true }, { 5, true }, { 4, true }, { 3, false }, { 7, false }, { 0, false } };
        for (const auto& c : cases)
        {
            std::vector<float> dst (state.size(), -5.0f);
            double micros = -1.0;
            const bool ok = instance->copyStateAfter (c.seq, dst.data(), WaitLimit::upTo (500), &micros);
            EXPECT_EQ (ok, c.found) << name << " block " << c.seq;
            EXPECT_GE (micros, 0.0);
            if (ok && c.found)
            {
                for (size_t i = 0; i < dst.size(); ++i)
                    ASSERT_NEAR (dst[i], after[c.seq - 1][i], 1e-6f) << name << " block " << c.seq << " float " << i;
            }
        }
        double micros = -1.0;
        EXPECT_FALSE (instance->copyStateAfter (6, nullptr, WaitLimit::upTo (500), &micros));
        EXPECT_GE (micros, 0.0);
    }
}

// A reset or a restore starts the instance on a new timeline. The snapshots of the blocks
// before it stay in the ring until the scheduler takes the request (at the instance's next
// claim), yet they no longer lead to the state the instance goes on from: a caller that unpacked
// one would continue from a state of the past. So they are refused from the request on, and the
// first block after it is served again, from the state it really started from.
TEST_F (GpuInstanceTest, NoStateOfABlockBeforeAResetOrRestoreIsHandedOut)
{
    for (const StateCopyMode mode : { StateCopyMode::device, StateCopyMode::host })
        for (const bool restore : { false, true })
        {
            SCOPED_TRACE (std::string (mode == StateCopyMode::host ? "host copies, " : "device copies, ")
                          + (restore ? "restore" : "reset"));
            TearDown();
            make (mode, false, 1, 1024);
            instance->setDepth (1);
            instance->setSynchronous (true, 30000.0);

            std::vector<float> state;
            for (uint32_t k = 1; k <= 4; ++k)
            {
                Block b (1, 256, k);
                model.run (b.joinedInput(), 256, 1, state);
                processBlock (b, 256);
            }
            std::vector<float> dst (state.size());
            ASSERT_TRUE (waitFor ([&]
                                  {
                                      return instance->stateWordValue().isEmpty()
                                             && instance->copyStateAfter (4, dst.data(), WaitLimit::noWait(), nullptr);
                                  }));

            // Nothing is submitted after the request, so no pass takes it: the old snapshots stay.
            std::vector<float> given (state.size());
            for (size_t i = 0; i < given.size(); ++i)
                given[i] = 0.05f * (float) ((int) (i % 5) - 2);
            if (restore)
                instance->requestResetFromState (given.data());
            else
                instance->requestReset();
            for (const uint64_t seq : { 2u, 3u, 4u })
            {
                std::fill (dst.begin(), dst.end(), -5.0f);
                EXPECT_FALSE (instance->copyStateAfter (seq, dst.data(), WaitLimit::noWait(), nullptr)) << "block " << seq;
                EXPECT_FALSE (instance->copyStateAfter (seq, dst.data(), WaitLimit::upTo (50), nullptr)) << "block " << seq;
            }

            Block b5 (1, 256, 5);
            std::vector<float> from5 = restore ? given : std::vector<float> {};
            model.run (b5.joinedInput(), 256, 1, from5);
            processBlock (b5, 256);
            ASSERT_TRUE (waitFor ([&]
                                  {
                                      return instance->stateWordValue().isEmpty()
                                             && instance->copyStateAfter (5, dst.data(), WaitLimit::noWait(), nullptr);
                                  }));
            ASSERT_EQ (from5.size(), dst.size());
            for (size_t i = 0; i < dst.size(); ++i)
                ASSERT_NEAR (dst[i], from5[i], 1e-6f) << "float " << i;
            EXPECT_FALSE (instance->copyStateAfter (4, dst.data(), WaitLimit::noWait(), nullptr));
        }
}

TEST_F (GpuInstanceTest, HostSnapshotIsNotHandedOutBeforeItsReadBackLanded)
{
    make (StateCopyMode::host, false, 1, 1024);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);
    rig->backend->failNext (TestBackend::Operation::finishPendingRead, -1);
    for (uint32_t k = 1; k <= 3; ++k)
    {
        Block b (1, 256, k);
        processBlock (b, 256);
    }
    // Each block has a pass of its own (a synchronous call waits for the block before it);
    // once the third has ended, no read-back is still on its way to either snapshot.
    ASSERT_TRUE (waitForPasses (*rig->engine, 3));
    std::vector<float> dst ((size_t) model.stateFloatsPerStream());
    EXPECT_FALSE (instance->copyStateAfter (3, dst.data(), WaitLimit::upTo (500), nullptr));
    EXPECT_FALSE (instance->copyStateAfter (2, dst.data(), WaitLimit::upTo (500), nullptr));
}

// New weights are staged in the instance and taken by the back end before the instance's next
// batch: staging never waits for a batch in flight (it returns while the back end holds one),
// the latest of several stagings wins, and weights the back end refuses are never replaced by
// running on with the old ones: the instance's blocks are dropped (misses) until it takes new
// weights, and the network goes on from the last block it did run.
TEST_F (GpuInstanceTest, WeightsAreStagedWithoutWaitingAndTakenBeforeTheNextBatch)
{
    make (StateCopyMode::device, false, 1, 1024, true);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);
    const auto first = model.someWeights (1), second = model.someWeights (2), refused = model.someWeights (3),
               fourth = model.someWeights (4);
    std::vector<float> state;
    auto expect = [&] (const Block& b, const std::vector<float>& weights) { return model.run (b.joinedInput(), 256, 1, state, &weights); };
    auto matches = [] (const Block& b, const std::vector<float>& expected) {
        for (size_t t = 0; t < expected.size(); ++t)
            if (std::abs (b.out[0][t] - expected[t]) > 1e-6f)
                return false;
        return true;
    };

    // Block 1 is in the back end's hands (held) while the weights are staged twice.
    rig->backend->holdBatches (true);
    Block b1 (1, 256, 1);
    processBlock (b1, 256);
    ASSERT_TRUE (waitFor ([&] { return rig->backend->heldBatches() > 0; }));
    auto staged = std::async (std::launch::async, [&] { return stageWeights (first) && stageWeights (second); });
    const bool returned = staged.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
    rig->backend->holdBatches (false);
    EXPECT_TRUE (returned) << "staging waited for the batch in flight";
    EXPECT_TRUE (staged.get());
    EXPECT_FALSE (instance->updateWeights (nullptr, nullptr, 1));

    // Block 1 ran with the weights it had (zeros); block 2 with the latest staged.
    const auto e1 = expect (b1, model.defaultWeights());
    Block b2 (1, 256, 2);
    ASSERT_TRUE (processBlock (b2, 256));
    EXPECT_TRUE (matches (b2, e1));
    const auto e2 = expect (b2, second);
    ASSERT_TRUE (waitFor ([&] { return instance->stateWordValue().isEmpty(); })); // block 2 has run

    // Refused before block 3: it is not run, and neither is any block until weights are taken.
    rig->backend->failNext (TestBackend::Operation::updateWeights);
    ASSERT_TRUE (stageWeights (refused));
    Block b3 (1, 256, 3);
    ASSERT_TRUE (processBlock (b3, 256));
    EXPECT_TRUE (matches (b3, e2)) << "block 2 ran with the latest weights staged";
    ASSERT_TRUE (waitFor ([&] { return instance->weightsRefused(); }));
    const uint64_t misses = instance->missCount();
    ASSERT_TRUE (stageWeights (fourth));
    Block b4 (1, 256, 4);
    EXPECT_FALSE (processBlock (b4, 256)) << "block 3 was dropped";
    EXPECT_TRUE (b4.outputIsZero());
    EXPECT_EQ (instance->missCount(), misses + 1);
    Block b5 (1, 256, 5);
    ASSERT_TRUE (processBlock (b5, 256));
    EXPECT_FALSE (instance->weightsRefused());
    EXPECT_TRUE (matches (b5, expect (b4, fourth))) << "block 4 goes on from the state after block 2";
}

// Staged weights reach the back end at one moment only: on the scheduler thread, right before the
// staging instance's own next batch. Staging calls nothing in the back end, batches of another
// instance do not carry the upload, and a batch without new staging uploads nothing again.
TEST_F (GpuInstanceTest, StagedWeightsReachTheBackEndOnlyRightBeforeTheInstancesOwnBatch)
{
    make (StateCopyMode::device, false, 1, 1024, true);
    const int32_t index = rig->engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto other = rig->engine->createInstance (index, 1, 1024);
    ASSERT_NE (other, nullptr);
    for (GpuInstance* i : { instance.get(), other.get() })
    {
        i->setDepth (1);
        i->setSynchronous (true, 30000.0);
    }
    auto& backend = *rig->backend;

    const auto staged = model.someWeights (5);
    ASSERT_TRUE (stageWeights (staged));
    EXPECT_EQ (backend.weightUploads(), 0u) << "staging called the back end";

    // The other instance's batches run; the staged weights stay where they are.
    for (uint32_t k = 1; k <= 3; ++k)
    {
        Block b (1, 256, k);
        other->process (b.inPointers.data(), b.outPointers.data(), 256);
    }
    ASSERT_TRUE (waitFor ([&] { return backend.batchesRun() >= 3; }));
    EXPECT_EQ (backend.weightUploads(), 0u) << "another instance's batch carried the upload";
    const uint64_t batchesBefore = backend.batchesRun();

    // The instance's own first block: uploaded once, after every earlier batch and before its own,
    // which runs with the staged weights from the start.
    Block b1 (1, 256, 11), b2 (1, 256, 12), b3 (1, 256, 13);
    processBlock (b1, 256);
    ASSERT_TRUE (processBlock (b2, 256));
    EXPECT_EQ (backend.weightUploads(), 1u);
    EXPECT_EQ (backend.batchesBeforeLatestUpload(), batchesBefore);
    std::vector<float> state;
    const auto expected = model.run (b1.joinedInput(), 256, 1, state, &staged);
    float worst = 0.0f;
    for (size_t t = 0; t < expected.size(); ++t)
        worst = std::max (worst, std::abs (b2.out[0][t] - expected[t]));
    EXPECT_LT (worst, 1e-6f) << "the block after the upload did not run with the staged weights";

    // Nothing staged since: later batches upload nothing.
    ASSERT_TRUE (processBlock (b3, 256));
    EXPECT_EQ (backend.weightUploads(), 1u);
    other.reset();
}

TEST (GpuInstanceEngines, CreationRefusesWhatItCannotHold)
{
    const auto model = makeGpuTestModel (tinyStaticNet());
    TestEngine rig;
    const int32_t index = rig.engine->acquireModel (5, model.config, model.bytes.data(), model.bytes.size());
    ASSERT_GE (index, 0);

    struct Case
    {
        int32_t modelIndex, streams, maxBlock;
        bool made;
    };
    const Case cases[] = {
        { index, 1, 16383, true }, { index, 2, 1, true },  { index, 1, 16384, false }, { index, 1, 0, false },
        { index, 1, -4, false },   { index, 3, 256, false }, { -1, 1, 256, false },     { index + 7, 1, 256, false },
    };
    for (const auto& c : cases)
    {
        auto made = rig.engine->createInstance (c.modelIndex, c.streams, c.maxBlock);
        EXPECT_EQ (made != nullptr, c.made) << c.modelIndex << " " << c.streams << " " << c.maxBlock;
        if (made != nullptr)
        {
            EXPECT_EQ (rig.backend->maxBlockOf (made->backendInstanceId()), c.maxBlock);
        }
    }
    EXPECT_EQ (rig.backend->liveInstances(), 0) << "every instance, made or refused, gave back its back-end instance";

    // A failed host allocation leaves nothing behind either.
    rig.backend->failNext (TestBackend::Operation::allocHost, 3);
    EXPECT_EQ (rig.engine->createInstance (index, 1, 256), nullptr);
    EXPECT_EQ (rig.backend->liveInstances(), 0);
}

// Offline, the audio thread waits for its result; a GPU that stops completing passes must not
// hang the render. The wait ends once the engine's clock has run `syncWaitLimitMs` past the
// last completed pass, not before and not by the wall clock (the test moves the clock).
TEST (GpuInstanceEngines, ASynchronousWaitForAStuckGpuEndsAfterItsLimitOfTimeWithoutProgress)
{
    const auto model = makeGpuTestModel (tinyStaticNet());
    FakeClock clock;
    TestEngine rig (StateCopyMode::device, {}, clock.function());
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    ASSERT_GE (index, 0);
    auto instance = rig.engine->createInstance (index, 1, 1024);
    ASSERT_NE (instance, nullptr);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);

    Block first (1, 256, 1), second (1, 256, 2), third (1, 256, 3);
    auto process = [&] (Block& b) { return instance->process (b.inPointers.data(), b.outPointers.data(), 256); };
    EXPECT_FALSE (process (first)); // nothing asked for yet

    // The second block's batch never finishes; the third call waits for it. The hold goes on
    // once the first batch has run and before the second is asked for: set any later, the
    // second batch may already be done and the third call has nothing to wait for.
    ASSERT_TRUE (waitFor ([&] { return rig.backend->batchesRun() >= 1; }));
    rig.backend->holdBatches (true);
    ASSERT_TRUE (process (second)) << "the first block's result was waited for";
    ASSERT_TRUE (waitFor ([&] { return rig.backend->heldBatches() > 0; }));
    std::atomic<bool> returned { false };
    bool result = true;
    std::thread audio ([&] {
        result = process (third);
        returned = true;
    });

    // The clock keeps moving until the wait ends (up to 20 s of real time), however late the audio
    // thread starts waiting on a loaded machine.
    double advancedMs = 0.0;
    for (int step = 0; step < 4000 && ! returned.load(); ++step)
    {
        clock.advanceMs (1000.0);
        advancedMs += 1000.0;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    EXPECT_TRUE (waitFor ([&] { return returned.load(); })) << "the wait did not end";
    EXPECT_GT (advancedMs, 30000.0) << "the wait ended before its limit";
    rig.backend->holdBatches (false);
    audio.join();
    EXPECT_FALSE (result);
    EXPECT_TRUE (third.outputIsZero());
    EXPECT_EQ (rig.engine->syncTimeoutCount(), 1u);
    EXPECT_EQ (instance->missCount(), 1u);
}
