/*
 * Tests GpuEngineClient first in a process without a GPU back end, where every call refuses and
 * leaves work to the CPU. Then a test view reaches the client's private bookkeeping directly.
 * ClientDriver then builds a TestEngine around the CPU test back end, plus a FakeClock the test
 * moves by hand, and decides per block whether the back end fails. With that it checks the miss
 * policy (grace period, 64-call window, degrade and back-off), synchronous mode, auto-sync by call
 * rate, configure refusals and weight-count checks. Results are judged by the return values, the
 * view's fields, and substrings of the lines LogCapture collects.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gpu/GpuEngineClient.h"
#include "tests/support/GpuEngineClientTestView.h"

using quillfen::gpu::GpuEngineClient;
using ClientView = quillfen::gpu::test::GpuEngineClientTestView;
using Status = quillfen::gpu::GpuEngineClient::Status;
// In a process without a GPU back end the client never claims to run anything: it cannot be
// configured, every block is left to the CPU, and the status says there is no back end.
TEST (GpuEngineClient, WithoutABackEndEveryBlockIsLeftToTheCpu)
{
    // isEngineAvailable is static, so it is checked before any client exists; the whole test
    // assumes this process has no back end.
    EXPECT_FALSE (GpuEngineClient::isEngineAvailable());

    GpuEngineClient client;
    const std::vector<uint8_t> model (64, 0);
    // Arguments, as ClientDriver also passes them: model key, model bytes and their size, stream
    // count (here 2), maxBlock.
    EXPECT_FALSE (client.configure (480001, model.data(), model.size(), 2, 4096));
    EXPECT_FALSE (client.isConfigured());
    // Status noBackend, unlike notConfigured, marks the absence of a back end; the later release
    // does not change it.
    EXPECT_EQ (client.status(), Status::noBackend);
    EXPECT_EQ (client.streamCount(), 0);
    EXPECT_EQ (client.stateFloatsPerStream(), 0u);
    EXPECT_EQ (client.discontinuitySeq(), 0u);
    EXPECT_EQ (client.requestedSeq(), 0u);

    std::vector<float> in (256, 0.5f), out (256, 7.0f);
    float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    // A false result tells the caller to compute this block on the CPU.
    EXPECT_FALSE (client.process (inputs, outputs, 256));
    EXPECT_FALSE (client.tryAutoRetry());
    const float* weights[] = { in.data() };
    const uint64_t counts[] = { in.size() };
    EXPECT_FALSE (client.updateWeights (weights, counts, 1));
    double micros = -1.0;
    // Even with a 500 limit on the wait, there is no state to copy, so the call returns false.
    EXPECT_FALSE (client.copyStateAfter (1, out.data(), quillfen::gpu::WaitLimit::upTo (500), &micros));
    client.release();
    EXPECT_EQ (client.status(), Status::noBackend);
}

TEST (GpuEngineClient, BookkeepingWithoutAnInstance)
{
    GpuEngineClient first, second;
    // Each constructed client takes the next instance number.
    EXPECT_EQ (ClientView::instanceNumber (second), ClientView::instanceNumber (first) + 1);

    // Pairs of (given, stored): depth is clamped into 1..2, so 0 and -3 become 1 and 5 becomes 2.
    const std::pair<int, int> depths[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 5, 2 }, { -3, 1 } };
    for (const auto& [given, stored] : depths)
    {
        first.setPipelineDepth (given);
        EXPECT_EQ (ClientView::depth (first), stored) << given;
    }

    first.setSynchronous (true);
    EXPECT_TRUE (ClientView::effectiveSync (first));
    first.setSynchronous (false);
    EXPECT_FALSE (ClientView::effectiveSync (first));

    // Every reset restarts the miss history with a fresh grace period; switching the GPU back
    // on also restarts the back-off.
    ClientView::backoffMs (first) = 8000.0;
    // Eight set bits in the history agree with eight misses counted in the window.
    ClientView::missHistory (first) = 0xff;
    ClientView::missesInWindow (first) = 8;
    ClientView::degraded (first) = true;
    first.resetBackoffAndState();
    // The reset brings the back-off back to 1 s and the grace period back to 16 calls.
    EXPECT_EQ (ClientView::backoffMs (first), 1000.0);
    EXPECT_EQ (ClientView::missHistory (first), 0u);
    EXPECT_EQ (ClientView::missesInWindow (first), 0);
    EXPECT_EQ (ClientView::grace (first), 16);
    EXPECT_FALSE (ClientView::degraded (first).load());
}

// ---------------------------------------------------------------------------------------------
// With an engine around the CPU test back end and a clock the test moves.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/GpuEngineHarness.h"
#include "tests/support/GpuTestModels.h"


namespace
{
using namespace aureline::test;
using quillfen::gpu::GpuEngine;

// Substring match, so a test can look for a fragment of a formatted log line.
bool anyLineHas (const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of (lines.begin(), lines.end(), [&] (const std::string& l) { return l.find (text) != std::string::npos; });
}

/** A configured client whose blocks succeed or fail on the test's word: each call waits until
    the scheduler has run the block it submitted, so call k returns exactly block k - 1. */
class ClientDriver
{
public:
    /** With `engineOnTestClock` the GPU engine reads the test's clock too (the synchronous
        waits measure their limit on it); else it runs on the steady clock. */
    explicit ClientDriver (onnxtest::AudioNetOptions options = tinyStaticNet(), bool engineOnTestClock = false)
        : rig (quillfen::gpu::StateCopyMode::device, {}, engineOnTestClock ? clock.function() : quillfen::gpu::NanoClock {}),
          model (makeGpuTestModel (options)), client (*rig.engine, clock.function())
    {
        // With depth 1 each call returns the block the previous call submitted, which lets the
        // driver set each outcome one call ahead.
        client.setPipelineDepth (1);
        client.setSampleRate (48000.0);
    }

    bool configure (int maxBlock = 64)
    {
        // Key 7 and one stream; the same values appear in the expected configure log line.
        return client.configure (7, model.bytes.data(), model.bytes.size(), 1, maxBlock);
    }

    /** One call; the block it submits will fail when `nextFails`. */
    bool call (bool nextFails = false, double advanceMs = 16.0 / 48.0)
    {
        // The default step is one 16-sample block at 48 kHz: 16 / 48 = 0.333 ms.
        clock.advanceMs (advanceMs);
        if (nextFails)
            rig.backend->failNext (TestBackend::Operation::runBatch, 1);
        const uint64_t calls = ClientView::callCount (client);
        const uint64_t passes = rig.engine->passes();
        float* inputs[] = { in.data() };
        float* outputs[] = { out.data() };
        const bool ok = client.process (inputs, outputs, 16);
        // A higher callCount means this call submitted a block, so waiting for the next pass fixes
        // that block's outcome before the next call. Otherwise, as while degraded, the armed
        // failure is withdrawn so it cannot hit a later block.
        if (ClientView::callCount (client) > calls)
            EXPECT_TRUE (waitForPasses (*rig.engine, passes + 1));
        else
            rig.backend->failNext (TestBackend::Operation::runBatch, 0);
        return ok;
    }

    /** Calls whose results are the given outcomes, in order (the first call's result is the
        block before it, so its own outcome is set one call earlier). */
    void expectOutcomes (const std::vector<bool>& outcomes)
    {
        for (size_t k = 0; k < outcomes.size(); ++k)
        {
            // Outcome k+1 is decided by the block call k submits. For outcomes {true, false}, call
            // 0 submits a failing block and call 1 returns false.
            const bool nextFails = k + 1 < outcomes.size() && ! outcomes[k + 1];
            EXPECT_EQ (call (nextFails), outcomes[k]) << "call " << k;
        }
    }

    /** The grace period after a reset, all hits, the next block failing when asked. */
    void passGrace (bool thenMiss)
    {
        // Sixteen calls use up the 16-call grace period. With thenMiss, the last one submits a
        // failing block, so the first counted call is a miss.
        call();
        for (int k = 1; k < 16; ++k)
            call (thenMiss && k == 15);
    }

    // Declaration order is construction order: rig needs clock.function(), and client needs
    // rig.engine and the clock, so these members must stay in this order.
    LogCapture log;
    FakeClock clock;
    TestEngine rig;
    GpuTestModel model;
    quillfen::gpu::GpuEngineClient client;
    // Blocks of 16 samples match the static model's minBlock of 16, as the configure log line
    // shows.
    std::vector<float> in = std::vector<float> (16, 0.25f), out = std::vector<float> (16, 0.0f);
};
} // namespace

TEST (GpuEngineClientMissPolicy, ThirtyOneOfSixtyFourStayAndThirtyTwoDegrade)
{
    struct Case
    {
        int misses;
        bool degrades;
    };
    for (const Case c : { Case { 31, false }, Case { 32, true } })
    {
        ClientDriver d;
        ASSERT_TRUE (d.configure());
        d.passGrace (true);
        // All 16 grace calls are spent, so every later miss is counted.
        ASSERT_EQ (ClientView::grace (d.client), 0);

        // 64 counted calls: the misses first, spread by hits, then hits.
        std::vector<bool> outcomes;
        for (int k = 0; k < 64; ++k)
            outcomes.push_back (! (k % 2 == 0 && k / 2 < c.misses));
        const auto lines = d.log.take();
        EXPECT_TRUE (anyLineHas (lines, "miss (grace 16 left, CPU for this block, L=16)")) << "the grace calls log their misses";

        // The loop stops once the client degrades, because a degraded client submits nothing more.
        for (size_t k = 0; k < outcomes.size() && d.client.status() == Status::running; ++k)
            EXPECT_EQ (d.call (k + 1 < outcomes.size() && ! outcomes[k + 1]), outcomes[k]) << "counted call " << k;

        const auto counted = d.log.take();
        EXPECT_TRUE (anyLineHas (counted, ": miss (CPU for this block, 1/64 in window, L=16)"));
        EXPECT_TRUE (anyLineHas (counted, ": miss (CPU for this block, 31/64 in window, L=16)"));
        // Thirty-two misses among the last 64 calls degrade the client; 31 leave it running.
        EXPECT_EQ (d.client.status(), c.degrades ? Status::degraded : Status::running) << c.misses;
        EXPECT_EQ (anyLineHas (counted, "persistent underruns (32 of the last 64 calls) -> degraded (L=16), auto-retry in 1000 ms"),
                   c.degrades);
    }
}

// Offline (the host's flag), a block that never arrives is computed on the CPU after the wait
// gives up, and that is all: the render is not real time, so misses are not counted and never
// degrade the client.
TEST (GpuEngineClientMissPolicy, MissesAreNotCountedInSynchronousMode)
{
    // The engine reads the fake clock too, so the synchronous wait measures its 30 s limit on time
    // the ticker thread moves.
    ClientDriver d (tinyStaticNet(), true);
    ASSERT_TRUE (d.configure());
    d.client.setSynchronous (true);
    d.passGrace (false);
    ASSERT_EQ (ClientView::grace (d.client), 0);
    d.log.take();

    // Every block's batch fails, so every call waits for a result that never comes; the clock
    // runs fast meanwhile, so each wait ends at its limit at once.
    std::atomic<bool> stop { false };
    // The ticker advances 1000 ms for roughly each real millisecond, so each blocked call reaches
    // its limit after about 30 ms of real time.
    std::thread ticker ([&] {
        while (! stop.load())
        {
            d.clock.advanceMs (1000.0);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
    int misses = 0;
    for (int k = 0; k < 40; ++k)
        misses += d.call (true) ? 0 : 1;
    stop = true;
    ticker.join();

    // The first call returns the last grace block, which was submitted without a failure.
    EXPECT_GE (misses, 39); // the first call's own block was still good
    EXPECT_EQ (d.client.status(), Status::running);
    // Synchronous misses leave both the window count and the history at zero.
    EXPECT_EQ (ClientView::missesInWindow (d.client), 0);
    EXPECT_EQ (ClientView::missHistory (d.client), 0u);
    const auto lines = d.log.take();
    EXPECT_TRUE (anyLineHas (lines, "worker made no progress for 30 s in synchronous mode (CPU for this block, no degrade, L=16)"));
    EXPECT_FALSE (anyLineHas (lines, ": miss ("));
    EXPECT_FALSE (anyLineHas (lines, "degraded"));
}

TEST (GpuEngineClientMissPolicy, BackOffDoublesToSixteenSecondsAndRestartsAfterThirtySeconds)
{
    ClientDriver d;
    ASSERT_TRUE (d.configure());

    // The 16 grace calls end with a failing block; then up to 32 failing calls fill the window to
    // the degrade threshold.
    auto degradeNow = [&]
    {
        d.passGrace (true);
        for (int k = 0; k < 32 && d.client.status() == Status::running; ++k)
            d.call (true);
        ASSERT_EQ (d.client.status(), Status::degraded);
    };
    auto retryAfter = [&] (double backoffMs, double nextMs)
    {
        const uint64_t calls = ClientView::callCount (d.client);
        // One millisecond short of the back-off: the call returns false without submitting, and
        // tryAutoRetry refuses.
        d.clock.advanceMs (backoffMs - 1.0);
        EXPECT_FALSE (d.call (false, 0.0)) << "still backing off";
        EXPECT_EQ (ClientView::callCount (d.client), calls) << "nothing submitted while degraded";
        EXPECT_FALSE (d.client.tryAutoRetry());
        // At exactly the back-off the retry succeeds, logs the next back-off, and re-arms the
        // grace period at 16.
        d.clock.advanceMs (1.0);
        d.log.take();
        EXPECT_TRUE (d.client.tryAutoRetry());
        const auto lines = d.log.take();
        char expected[128];
        std::snprintf (expected, sizeof (expected), "auto-retry after %.0f ms on the CPU (next back-off %.0f ms)", backoffMs, nextMs);
        EXPECT_TRUE (anyLineHas (lines, expected)) << expected;
        EXPECT_TRUE (anyLineHas (lines, "] reset"));
        EXPECT_EQ (d.client.status(), Status::running);
        EXPECT_EQ (ClientView::grace (d.client), 16);
    };

    // Pairs of (back-off waited, next back-off): it doubles from 1000 to 16000 ms and then stays
    // at 16000.
    const double steps[][2] = { { 1000, 2000 }, { 2000, 4000 }, { 4000, 8000 }, { 8000, 16000 }, { 16000, 16000 } };
    for (const auto& step : steps)
    {
        d.log.take();
        degradeNow();
        char text[64];
        std::snprintf (text, sizeof (text), "auto-retry in %.0f ms", step[0]);
        EXPECT_TRUE (anyLineHas (d.log.take(), text)) << text;
        retryAfter (step[0], step[1]);
    }

    // A degrade more than 30 s after the previous one starts the back-off again at 1 s.
    d.clock.advanceMs (30001.0);
    d.log.take();
    degradeNow();
    EXPECT_TRUE (anyLineHas (d.log.take(), "auto-retry in 1000 ms"));
    EXPECT_EQ (ClientView::backoffMs (d.client), 1000.0);
}

TEST (GpuEngineClientMissPolicy, CallRateSwitchesAutoSyncAndLongPausesRearmTheGrace)
{
    ClientDriver d;
    ASSERT_TRUE (d.configure());
    const double period = 16.0 / 48.0;

    // Calls arriving at 0.3 of the block period, about 0.1 ms apart, turn auto-sync on within
    // eight calls.
    for (int k = 0; k < 8; ++k)
        d.call (false, 0.3 * period);
    EXPECT_TRUE (ClientView::autoSync (d.client));
    EXPECT_TRUE (ClientView::effectiveSync (d.client));
    EXPECT_TRUE (anyLineHas (d.log.take(), "auto-sync ON (L=16, period 0.33 ms)"));

    // Calls at the block period turn auto-sync off again; the loop stops as soon as it does.
    for (int k = 0; k < 8 && ClientView::autoSync (d.client); ++k)
        d.call (false, period);
    EXPECT_FALSE (ClientView::autoSync (d.client));
    EXPECT_FALSE (ClientView::effectiveSync (d.client));
    EXPECT_TRUE (anyLineHas (d.log.take(), "auto-sync OFF (L=16, period 0.33 ms)"));

    d.passGrace (false);
    EXPECT_EQ (ClientView::grace (d.client), 0);
    // Cleared first, so the assertion below sees the flag the long gap sets.
    ClientView::idleGap (d.client) = false;
    // A 500 ms gap re-arms the grace period to 16, and this call then uses one, leaving 15.
    d.call (false, 500.0);
    EXPECT_TRUE (ClientView::idleGap (d.client));
    EXPECT_EQ (ClientView::grace (d.client), 15) << "re-armed, then this call used one";
    EXPECT_TRUE (anyLineHas (d.log.take(), "idle gap 500 ms -> grace rearmed (L=16)"));
}

TEST (GpuEngineClient, ConfigureRefusalsAndTheirLogLines)
{
    ClientDriver d;
    EXPECT_EQ (d.client.status(), Status::notConfigured);

    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        int maxBlock;
        const char* line;
    };
    // 40 and 8 both fail the multiple-of-16 check. 16384 is beyond the state word's range, which
    // shows up as a createInstance failure rather than its own line.
    const Case cases[] = {
        { "a maxBlock that is not a multiple of minBlock", [] {}, 40, "configure: maxBlock 40 not a multiple of 16" },
        { "a maxBlock below minBlock", [] {}, 8, "configure: maxBlock 8 not a multiple of 16" },
        { "a load the back end refuses", [&] { d.rig.backend->failNext (TestBackend::Operation::loadModel); }, 64,
          "configure: acquireModel failed (key 7)" },
        { "an instance the back end refuses", [&] { d.rig.backend->failNext (TestBackend::Operation::createInstance); }, 64,
          "configure: createInstance failed" },
        { "a maxBlock above the state word's range", [] {}, 16384, "configure: createInstance failed" },
    };
    for (const auto& c : cases)
    {
        c.arrange();
        d.log.take();
        EXPECT_FALSE (d.configure (c.maxBlock)) << c.what;
        EXPECT_TRUE (anyLineHas (d.log.take(), c.line)) << c.what;
        EXPECT_EQ (d.client.status(), Status::notConfigured) << c.what;
        // Even when only the instance is refused, the model loaded before it is not kept.
        EXPECT_EQ (d.rig.backend->liveModels(), 0) << "nothing is kept after " << c.what;
    }

    // Bytes that do not form a model the client supports are refused with their own log line.
    const std::vector<uint8_t> garbage (64, 0x5a);
    EXPECT_FALSE (d.client.configure (7, garbage.data(), garbage.size(), 1, 64));
    EXPECT_TRUE (anyLineHas (d.log.take(), "configure: unsupported effect model ("));

    ASSERT_TRUE (d.configure (64));
    // dyn is the model's count of weight tensors, and device names the CPU reference back end.
    EXPECT_TRUE (anyLineHas (d.log.take(), "configure: OK key=7 D=1 dyn=" + std::to_string (d.model.config.tensors.size())
                                               + " static minBlock=16 streams=1 maxBlock=64 depth=1 device=reference network on the CPU"));
    EXPECT_EQ (d.client.status(), Status::running);
    EXPECT_EQ (d.client.streamCount(), 1);
    EXPECT_EQ (d.client.stateFloatsPerStream(), (uint64_t) d.model.stateFloatsPerStream());
    // Release frees both the model and the instance, and sets the status back to notConfigured.
    d.client.release();
    EXPECT_EQ (d.client.status(), Status::notConfigured);
    EXPECT_EQ (d.rig.backend->liveModels(), 0);
    EXPECT_EQ (d.rig.backend->liveInstances(), 0);

    // An engine without a back end carries a reason string, which configure repeats in its refusal
    // line.
    GpuEngine none (nullptr, "CUDA: a / Vulkan: b");
    quillfen::gpu::GpuEngineClient orphan (none, {});
    EXPECT_FALSE (orphan.configure (7, d.model.bytes.data(), d.model.bytes.size(), 1, 64));
    EXPECT_TRUE (anyLineHas (d.log.take(), "configure: engine unavailable (CUDA: a / Vulkan: b)"));
    EXPECT_EQ (orphan.status(), Status::noBackend);
}

TEST (GpuEngineClient, UpdateWeightsChecksEveryTensorsFloatCount)
{
    ClientDriver fed (tinyHypernetNet());
    ASSERT_TRUE (fed.configure());
    const auto& tensors = fed.model.config.tensors;
    // One contiguous weight buffer is sliced into per-tensor pointers by each tensor's floatCount.
    const auto weights = fed.model.someWeights (1);
    std::vector<const float*> pointers;
    std::vector<uint64_t> counts;
    size_t offset = 0;
    for (const auto& t : tensors)
    {
        pointers.push_back (weights.data() + offset);
        counts.push_back ((uint64_t) t.floatCount);
        offset += (size_t) t.floatCount;
    }
    EXPECT_TRUE (fed.client.updateWeights (pointers.data(), counts.data(), (int) pointers.size()));

    fed.log.take();
    // With one tensor short, the refusal names the given and expected tensor counts.
    EXPECT_FALSE (fed.client.updateWeights (pointers.data(), counts.data(), (int) pointers.size() - 1));
    EXPECT_TRUE (anyLineHas (fed.log.take(), "updateWeights: " + std::to_string (pointers.size() - 1) + " tensors, model expects "
                                                 + std::to_string (pointers.size())));
    // Tensor 2 now claims one float more than the model expects.
    counts[2] += 1;
    EXPECT_FALSE (fed.client.updateWeights (pointers.data(), counts.data(), (int) pointers.size()));
    EXPECT_TRUE (anyLineHas (fed.log.take(), "updateWeights: tensor 2 has " + std::to_string (counts[2]) + " floats, model expects "
                                                 + std::to_string (counts[2] - 1)));

    ClientDriver fixed;
    ASSERT_TRUE (fixed.configure());
    // A static model has no weight tensors, so zero tensors with null arrays is accepted.
    EXPECT_TRUE (fixed.client.updateWeights (nullptr, nullptr, 0)) << "a static model takes no weights";
}
