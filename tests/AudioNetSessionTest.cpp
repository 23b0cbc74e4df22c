#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/base/ModuleContext.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SessionTestModels.h"
#include "tests/support/TestRuntime.h"

using namespace aureline;
using namespace aureline::test;

namespace
{
using Streams = std::vector<std::vector<float>>;

class AudioNetSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (loadOnnxRuntime()) << ModuleContext::runtimeError();
        ASSERT_FALSE (sessionTestModels().empty()) << "tests/support/make_session_models.py failed";
        hypernet = makeHypernet (model ("chain_hyper.onnx"));
        const float gain[1] = { 0.3f };
        ASSERT_TRUE (hypernet->copyOutputs (hypernet->run ({ gain })));
    }

    static std::string model (const std::string& name) { return sessionTestModels() + "/" + name; }
    std::unique_ptr<AudioNetSession> chain() { return makeAudioNet (model ("chain_audio.onnx")); }
    const std::vector<float*>& weights() const { return hypernet->getOutputs(); }

    // Feeds each stream's signal through the session in blocks of the given lengths (the
    // streams side by side in every block, as the engine does) and returns each stream's output.
    Streams process (AudioNetSession& session, const Streams& input, const std::vector<int>& blocks)
    {
        const size_t streams = input.size();
        Streams output (streams);
        size_t at = 0;
        for (const int n : blocks)
        {
            std::vector<float> block (streams * (size_t) n);
            for (size_t s = 0; s < streams; ++s)
                std::copy (input[s].begin() + (long) at, input[s].begin() + (long) at + n, block.begin() + (long) (s * (size_t) n));
            const float* out = session.run (block.data(), weights(), n);
            for (size_t s = 0; s < streams; ++s)
                output[s].insert (output[s].end(), out + s * (size_t) n, out + (s + 1) * (size_t) n);
            at += (size_t) n;
        }
        return output;
    }

    static std::vector<std::vector<float>> states (const AudioNetSession& session)
    {
        std::vector<std::vector<float>> all;
        for (int i = 0; i < session.getStateCount(); ++i)
        {
            std::vector<float> s ((size_t) session.getInputElementCount ((size_t) i), -1.0f);
            EXPECT_TRUE (session.getStateOutput (i, s.data()));
            all.push_back (std::move (s));
        }
        return all;
    }

    static void expectNear (const std::vector<float>& a, const std::vector<float>& b, float tolerance, const std::string& what)
    {
        ASSERT_EQ (a.size(), b.size()) << what;
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR (a[i], b[i], tolerance) << what << " at " << i;
    }

    std::unique_ptr<HypernetSession> hypernet;
};
} // namespace

// The state carried between runs makes any split of a signal into blocks, with changing block
// lengths too, give what one long run gives; and the state ends up the same.
TEST_F (AudioNetSessionTest, ConsecutiveRunsEqualOneLongRun)
{
    const Streams input { testSignal (512) };
    auto whole = chain();
    const auto reference = process (*whole, input, { 512 });

    float peak = 0.0f;
    for (const float v : reference[0])
        peak = std::max (peak, std::abs (v));
    ASSERT_GT (peak, 0.05f) << "the test network should not be silent";

    for (const auto& blocks :
         std::vector<std::vector<int>> { { 64, 64, 64, 64, 256 }, { 32, 96, 8, 120, 256 }, { 4, 508 }, { 128, 256, 128 } })
    {
        auto split = chain();
        const auto output = process (*split, input, blocks);
        expectNear (output[0], reference[0], 1e-5f, "split output");
        const auto a = states (*split), b = states (*whole);
        for (size_t i = 0; i < a.size(); ++i)
            expectNear (a[i], b[i], 1e-5f, "state " + std::to_string (i));
        EXPECT_EQ (split->getFrames(), blocks.back());
    }
}

// Lengths made ready ahead switch without a heap call of the session's own: in any order, a run
// costs exactly what the runtime's own run of its length costs, and runs over another buffer (as
// warm-up runs are) in between do not displace the ready tensors. The output is what a session
// that was never prepared gives.
TEST_F (AudioNetSessionTest, PreparedLengthsSwitchWithoutHeapCalls)
{
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    const std::vector<int> lengths { 64, 128, 192 };
    const std::vector<std::vector<int>> orders { { 128, 64, 128, 64 }, { 192, 64, 128, 192, 192, 64 }, { 64, 192, 128 } };
    for (const int streams : { 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << streams << " streams");
        auto session = chain();
        auto reference = chain();
        session->setStreamCount (streams);
        reference->setStreamCount (streams);
        std::vector<float> signal ((size_t) streams * 192), other ((size_t) streams * 192);
        session->prepareFrameCounts (lengths, signal.data());

        // The runtime's own heap calls for a run of each length, once its first runs of that
        // length (which allocate more) are behind it.
        std::vector<long> own;
        for (const int n : lengths)
        {
            session->run (other.data(), weights(), n);
            session->run (other.data(), weights(), n);
            AllocationCounter counter;
            session->run (signal.data(), weights(), n);
            own.push_back (counter.heapCalls());
            reference->run (other.data(), weights(), n);
            reference->run (other.data(), weights(), n);
            reference->run (signal.data(), weights(), n);
        }

        unsigned seed = 20;
        for (const auto& order : orders)
        {
            session->run (other.data(), weights(), order.back());
            reference->run (other.data(), weights(), order.back());
            for (const int n : order)
            {
                const auto block = testSignal ((size_t) (streams * n), ++seed);
                std::copy (block.begin(), block.end(), signal.begin());
                const long expected = own[(size_t) (std::find (lengths.begin(), lengths.end(), n) - lengths.begin())];
                AllocationCounter counter;
                const float* out = session->run (signal.data(), weights(), n);
                ASSERT_EQ (counter.heapCalls(), expected) << n << " frames";
                const float* wanted = reference->run (block.data(), weights(), n);
                ASSERT_EQ (std::vector<float> (out, out + streams * n), std::vector<float> (wanted, wanted + streams * n));
            }
        }
    }
}

// The exported networks of the real layout (decimating, with 14 layer states) carry their
// state the same way when blocks are multiples of their smallest block.
TEST_F (AudioNetSessionTest, ExportedNetworksCarryStateAcrossBlocks)
{
    for (const std::string name : { "random_a", "random_b" })
    {
        auto hyper = makeHypernet (exportedTestModel (name + "_hyper.onnx"));
        const float gain[1] = { 0.7f };
        ASSERT_TRUE (hyper->copyOutputs (hyper->run ({ gain })));

        const auto input = testSignal (1024, 5);
        auto whole = makeAudioNet (exportedTestModel (name + "_audio.onnx"));
        auto split = makeAudioNet (exportedTestModel (name + "_audio.onnx"));
        const float* out = whole->run (input.data(), hyper->getOutputs(), 1024);
        const std::vector<float> reference (out, out + 1024);

        std::vector<float> slices;
        for (int at = 0; at < 1024; at += 256)
        {
            out = split->run (input.data() + at, hyper->getOutputs(), 256);
            slices.insert (slices.end(), out, out + 256);
        }
        expectNear (slices, reference, 1e-4f, name);
    }
}

// resetState silences every state and returns the state count: after it, a session answers a
// block exactly as a new one does.
TEST_F (AudioNetSessionTest, ResetStateSilencesTheNetwork)
{
    const Streams probe { testSignal (128, 9) };
    auto fresh = chain();
    const auto expected = process (*fresh, probe, { 128 });

    auto session = chain();
    process (*session, { testSignal (256, 3) }, { 256 });
    EXPECT_EQ (session->resetState(), 14);
    for (const auto& s : states (*session))
        for (const float v : s)
            ASSERT_EQ (v, 0.0f);
    EXPECT_EQ (process (*session, probe, { 128 })[0], expected[0]);

    EXPECT_EQ (session->resetState(), 14);
    EXPECT_EQ (process (*session, probe, { 128 })[0], expected[0]);
}

// Two streams run as two independent networks; shapes and element counts follow the stream
// count and the frames; going back to one stream starts from silence.
TEST_F (AudioNetSessionTest, StreamCountSwitchesBetweenOneAndTwo)
{
    auto session = chain();
    ASSERT_EQ (session->getStreamCount(), 1);
    ASSERT_EQ (session->getBatchSize(), 1);
    std::vector<int64_t> monoCounts;
    for (size_t i = 0; i < session->getInputCount(); ++i)
        monoCounts.push_back (session->getInputElementCount (i));
    const size_t signal = session->getInputCount() - 1;
    EXPECT_EQ (session->getInputElementCount (signal), AudioNetSession::initialFrames);

    EXPECT_EQ (session->setStreamCount (2), 2);
    EXPECT_EQ (session->getStreamCount(), 2);
    EXPECT_EQ (session->getBatchSize(), 2);
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ (session->getInputElementCount (i), 2 * monoCounts[i]) << "state " << i;
    for (size_t i = 14; i < signal; ++i)
        EXPECT_EQ (session->getInputElementCount (i), monoCounts[i]) << "weights do not depend on streams";
    EXPECT_EQ (session->getInputElementCount (signal), 2 * AudioNetSession::initialFrames);
    EXPECT_EQ (session->getOutputElementCount (session->getOutputCount() - 1), 2 * AudioNetSession::initialFrames);

    const Streams input { testSignal (384, 1), testSignal (384, 2) };
    const auto both = process (*session, input, { 64, 128 });
    EXPECT_EQ (session->getInputShape (signal), (std::vector<int64_t> { 2, 1, 128 }));
    EXPECT_EQ (session->getOutputShape (session->getOutputCount() - 1), (std::vector<int64_t> { 2, 1, 128 }));

    // The same count again keeps the state.
    session->setStreamCount (2);
    const auto rest = process (*session, { { input[0].begin() + 192, input[0].end() }, { input[1].begin() + 192, input[1].end() } }, { 192 });

    for (size_t s = 0; s < 2; ++s)
    {
        auto single = chain();
        const auto alone = process (*single, { input[s] }, { 192, 192 });
        std::vector<float> joined = both[s];
        joined.insert (joined.end(), rest[s].begin(), rest[s].end());
        expectNear (joined, alone[0], 1e-5f, "stream " + std::to_string (s));
    }

    EXPECT_EQ (session->setStreamCount (1), 1);
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ (session->getInputElementCount (i), monoCounts[i]);
    for (const auto& st : states (*session))
        for (const float v : st)
            ASSERT_EQ (v, 0.0f);
    auto fresh = chain();
    const Streams probe { testSignal (64, 4) };
    EXPECT_EQ (process (*session, probe, { 64 })[0], process (*fresh, probe, { 64 })[0]);

    EXPECT_THROW (session->setStreamCount (0), Ort::Exception);
    EXPECT_EQ (session->getStreamCount(), 1);
}

// A graph that fixes its stream dimension refuses another stream count and stays as it was.
TEST_F (AudioNetSessionTest, FixedStreamDimensionRefusesOtherCounts)
{
    auto fixed = makeAudioNet (model ("one_stream_audio.onnx"));
    auto reference = chain();
    const Streams warm { testSignal (128, 13) };
    EXPECT_EQ (process (*fixed, warm, { 128 })[0], process (*reference, warm, { 128 })[0]);
    const auto before = states (*fixed);

    try
    {
        fixed->setStreamCount (2);
        FAIL() << "two streams accepted";
    }
    catch (const Ort::Exception& e)
    {
        EXPECT_NE (std::string (e.what()).find ("fixed to 1 streams"), std::string::npos) << e.what();
    }
    EXPECT_EQ (fixed->getStreamCount(), 1);
    EXPECT_EQ (fixed->getInputElementCount (fixed->getInputCount() - 1), 128);
    const auto after = states (*fixed);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ (after[i], before[i]) << "state " << i;

    const Streams next { testSignal (64, 14) };
    EXPECT_EQ (process (*fixed, next, { 64 })[0], process (*reference, next, { 64 })[0]);
}

// A run that fails, in the runtime (a frame count the network cannot take) or before it (bad
// arguments), throws with a message, leaves the carried state as it was, and later runs
// continue exactly as if it had never happened.
TEST_F (AudioNetSessionTest, FailedRunLeavesStateIntact)
{
    auto session = chain();
    auto reference = chain();
    const Streams warm { testSignal (128, 6) };
    process (*session, warm, { 64, 64 });
    process (*reference, warm, { 64, 64 });
    const auto before = states (*session);

    const auto junk = testSignal (64, 8);
    try
    {
        session->run (junk.data(), weights(), 30); // the network needs multiples of 4
        FAIL() << "the runtime accepted 30 frames";
    }
    catch (const Ort::Exception& e)
    {
        EXPECT_NE (std::string (e.what()), "");
    }

    std::vector<const float*> tooFew (weights().begin(), weights().end() - 1);
    EXPECT_THROW (session->run (junk.data(), tooFew.data(), tooFew.size(), 64), Ort::Exception);
    EXPECT_THROW (session->run (nullptr, weights(), 64), Ort::Exception);
    EXPECT_THROW (session->run (junk.data(), weights(), 0), Ort::Exception);
    std::vector<float*> withNull = weights();
    withNull[3] = nullptr;
    EXPECT_THROW (session->run (junk.data(), withNull, 64), Ort::Exception);

    const auto after = states (*session);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ (after[i], before[i]) << "state " << i;

    const Streams next { testSignal (192, 7) };
    EXPECT_EQ (process (*session, next, { 64, 128 })[0], process (*reference, next, { 64, 128 })[0]);
}

// Rewinding makes the state from before the last run current again, so the same block can be run
// a second time (with other weights) from the same start, and the network goes on from the second
// run's state. Only a successful run can be rewound, once; setting or resetting the state ends it.
TEST_F (AudioNetSessionTest, RewindRunsTheSameBlockAgainFromTheSameState)
{
    const float otherGain[1] = { 0.9f };
    const auto other = hypernet->run ({ otherGain });
    std::vector<std::vector<float>> otherData;
    std::vector<float*> otherWeights;
    for (size_t i = 0; i < other.size(); ++i)
        otherData.emplace_back (other.data (i), other.data (i) + other.elementCount (i));
    for (auto& d : otherData)
        otherWeights.push_back (d.data());

    auto session = chain();
    auto reference = chain();
    const auto warm = testSignal (128, 3), block = testSignal (64, 4), next = testSignal (64, 5);
    session->run (warm.data(), weights(), 128);
    reference->run (warm.data(), weights(), 128);

    const float* first = session->run (block.data(), weights(), 64);
    const std::vector<float> firstOut (first, first + 64);
    ASSERT_TRUE (session->rewindLastRun());
    EXPECT_FALSE (session->rewindLastRun()); // once per run
    const float* second = session->run (block.data(), otherWeights, 64);
    const std::vector<float> secondOut (second, second + 64);
    const float* expected = reference->run (block.data(), otherWeights, 64);
    EXPECT_EQ (secondOut, std::vector<float> (expected, expected + 64));
    EXPECT_NE (firstOut, secondOut);
    for (size_t i = 0; i < states (*session).size(); ++i)
        EXPECT_EQ (states (*session)[i], states (*reference)[i]) << "state " << i;
    const float* a = session->run (next.data(), weights(), 64);
    const std::vector<float> afterRewind (a, a + 64);
    const float* b = reference->run (next.data(), weights(), 64);
    EXPECT_EQ (afterRewind, std::vector<float> (b, b + 64));

    // Nothing to rewind to after the state was reset or set, nor after a failed run (which may
    // have written part of the other state set).
    session->resetState();
    EXPECT_FALSE (session->rewindLastRun());
    session->run (block.data(), weights(), 64);
    const auto held = states (*session);
    ASSERT_TRUE (session->setStateInput (0, held[0].data()));
    EXPECT_FALSE (session->rewindLastRun());
    session->run (block.data(), weights(), 64);
    EXPECT_THROW (session->run (block.data(), weights(), 30), Ort::Exception); // the network needs multiples of 4
    EXPECT_FALSE (session->rewindLastRun());
}

// The state can be read out of one session and written into another (the hand-over between the
// CPU and the GPU path): the second then continues as the first would. Out-of-range indices and
// null pointers are refused and change nothing.
TEST_F (AudioNetSessionTest, StateMovesBetweenSessions)
{
    auto source = chain();
    process (*source, { testSignal (192, 11) }, { 64, 128 });
    auto target = chain();
    const auto held = states (*source);
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE (target->setStateInput (i, held[(size_t) i].data()));

    const Streams next { testSignal (64, 12) };
    EXPECT_EQ (process (*target, next, { 64 })[0], process (*source, next, { 64 })[0]);

    const auto kept = states (*target);
    std::vector<float> buffer (64, 5.0f);
    for (const int i : { -1, 14, 1000 })
    {
        EXPECT_FALSE (target->setStateInput (i, buffer.data())) << i;
        EXPECT_FALSE (target->getStateOutput (i, buffer.data())) << i;
    }
    EXPECT_FALSE (target->setStateInput (0, nullptr));
    EXPECT_FALSE (target->getStateOutput (0, nullptr));
    EXPECT_EQ (buffer, std::vector<float> (64, 5.0f));
    const auto unchanged = states (*target);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ (unchanged[i], kept[i]);
}

// Graphs outside the layout are refused when the session is made, with a reason that names the
// fault; bytes that are no model are refused by the runtime.
TEST_F (AudioNetSessionTest, RefusesGraphsOutsideTheLayout)
{
    const struct
    {
        std::string file;
        int stateCount;
        const char* reason;
    } cases[] = {
        { model ("states13_audio.onnx"), 14, "outputs" },
        { model ("chain_audio.onnx"), 13, "outputs" },
        { model ("chain_audio.onnx"), 20, "outputs" },
        { model ("open_state_audio.onnx"), 14, "open dimension" },
        { model ("state_mismatch_audio.onnx"), 14, "does not match" },
        { model ("wide_signal_audio.onnx"), 14, "[streams, 1, frames]" },
        { exportedTestModel ("random_no_oc_audio.onnx"), 14, "outputs" },
    };
    for (const auto& c : cases)
    {
        try
        {
            makeAudioNet (c.file, c.stateCount);
            ADD_FAILURE() << c.file << " with " << c.stateCount << " states was accepted";
        }
        catch (const Ort::Exception& e)
        {
            EXPECT_NE (std::string (e.what()).find (c.reason), std::string::npos) << c.file << ": " << e.what();
        }
    }

    const std::vector<uint8_t> garbage (300, 0x5a);
    EXPECT_THROW (AudioNetSession::create (garbage.data(), garbage.size(), 14), Ort::Exception);
    EXPECT_THROW (AudioNetSession::create (nullptr, 0, 14), Ort::Exception);
}

namespace
{
// In a process without the runtime: 0 when both session kinds refuse with the reason, else
// a code that says what went wrong.
int refuseWithoutRuntime()
{
    if (ModuleContext::isRuntimeAvailable())
        return 2;
    const uint8_t bytes[3] = { 1, 2, 3 };
    int refused = 0;
    try
    {
        AudioNetSession::create (bytes, sizeof (bytes), 14);
    }
    catch (const Ort::Exception& e)
    {
        refused += std::string (e.what()).find ("unavailable") != std::string::npos ? 1 : 0;
    }
    try
    {
        HypernetSession::create (bytes, sizeof (bytes));
    }
    catch (const Ort::Exception& e)
    {
        refused += std::string (e.what()).find ("unavailable") != std::string::npos ? 1 : 0;
    }
    return refused == 2 ? 0 : 3;
}
} // namespace

// Without the runtime library, making a session throws instead of calling through a null API
// table. Checked in a fresh process (no fixture: nothing may load the runtime first), which finds
// no runtime beside the test binary.
TEST (AudioNetSessionRuntime, FailsCleanlyWithoutTheRuntime)
{
    const auto besideBinary = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                  .getParentDirectory().getChildFile ("../Frameworks").getChildFile (AURELINE_ORT_PRIVATE_NAME);
    if (besideBinary.exists())
        GTEST_SKIP() << "a runtime library lies beside the test binary";

    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (std::_Exit (refuseWithoutRuntime()), ::testing::ExitedWithCode (0), "");
}
