#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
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
int countContaining (const std::vector<std::string>& lines, const std::string& a, const std::string& b = "")
{
    return (int) std::count_if (lines.begin(), lines.end(), [&] (const std::string& l)
    {
        return l.find (a) != std::string::npos && (b.empty() || l.find (b) != std::string::npos);
    });
}

/** The log's lines until one contains both texts (a pass's line follows its results). */
std::vector<std::string> linesUntil (LogCapture& log, const std::string& a, const std::string& b = "")
{
    std::vector<std::string> lines;
    waitFor ([&]
    {
        for (auto& l : log.take())
            lines.push_back (l);
        return countContaining (lines, a, b) > 0;
    });
    return lines;
}

std::vector<float> ramp (int length, float start)
{
    std::vector<float> v ((size_t) length);
    for (int t = 0; t < length; ++t)
        v[(size_t) t] = std::sin (start + 0.01f * (float) t);
    return v;
}

bool submit (GpuInstance& instance, const std::vector<float>& in, std::vector<float>& out)
{
    const float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    return instance.process (inputs, outputs, (int32_t) in.size());
}

onnxtest::AudioNetOptions wideBlockNet()
{
    auto o = tinyStaticNet();
    o.factors = { 4, 4, 4, 4 };
    return o;
}
} // namespace

// The quiet time runs on the engine's clock, which the test moves by hand: the block is claimed
// neither before it has been quiet for 400 µs nor any later, however slowly the scheduler runs.
TEST (GpuEngineSchedulerPasses, ASingleInstanceRunsAllInAfterTheQuietTime)
{
    LogCapture log;
    const auto model = makeGpuTestModel (wideBlockNet());
    FakeClock clock;
    TestEngine rig (StateCopyMode::device, {}, clock.function());
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto instance = rig.engine->createInstance (index, 1, 1024);
    ASSERT_NE (instance, nullptr);

    std::vector<float> out (256);
    submit (*instance, ramp (256, 0.0f), out);
    clock.advanceNs (399000);
    // The scheduler may look as often as it likes: nothing is due yet.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (rig.engine->passes(), 0u) << "a pass before the quiet time";
    clock.advanceNs (1000);
    ASSERT_TRUE (waitFor ([&] { return rig.engine->passes() == 1; }));
    EXPECT_EQ (rig.engine->longestGatherWaitNs(), 400000u) << "claimed when the quiet time had passed, by the engine's clock";

    const auto lines = linesUntil (log, "pass #");
    ASSERT_EQ (countContaining (lines, "pass #"), 1);
    EXPECT_EQ (countContaining (lines, "pass #1 L=256 x1 inst=1 streams=1 groups=1", "why=allIn notdue=0"), 1) << lines[0];
}

TEST (GpuEngineSchedulerPasses, ASynchronousBlockForcesAnImmediatePass)
{
    LogCapture log;
    const auto model = makeGpuTestModel (wideBlockNet());
    TestEngine rig;
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto instance = rig.engine->createInstance (index, 1, 1024);
    ASSERT_NE (instance, nullptr);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);

    std::vector<float> out (256);
    for (int k = 0; k < 5; ++k)
        submit (*instance, ramp (256, (float) k), out);
    EXPECT_TRUE (submit (*instance, ramp (256, 9.0f), out)) << "each call waits for the block before";
    // A pass's line is written just after its results are handed out.
    std::vector<std::string> lines;
    waitFor ([&]
    {
        for (auto& l : log.take())
            lines.push_back (l);
        return countContaining (lines, "pass #", "why=sync") >= 5;
    });
    EXPECT_GE (countContaining (lines, "pass #", "why=sync"), 5);
    EXPECT_EQ (rig.engine->syncTimeoutCount(), 0u);
}

TEST (GpuEngineSchedulerPasses, GroupsByModelAndTotalLengthInOneBackEndCall)
{
    LogCapture log;
    const auto first = makeGpuTestModel (wideBlockNet());
    auto otherOptions = wideBlockNet();
    otherOptions.hypernet = true;
    const auto second = makeGpuTestModel (otherOptions);

    WorkerGate gate;
    TestEngine rig (StateCopyMode::device, gate.starter());
    const int32_t m1 = rig.engine->acquireModel (1, first.config, first.bytes.data(), first.bytes.size());
    const int32_t m2 = rig.engine->acquireModel (2, second.config, second.bytes.data(), second.bytes.size());
    auto a = rig.engine->createInstance (m1, 1, 2048);
    auto b = rig.engine->createInstance (m1, 1, 2048);
    auto c = rig.engine->createInstance (m1, 1, 2048);
    auto d = rig.engine->createInstance (m2, 1, 2048);
    ASSERT_TRUE (a && b && c && d);

    std::vector<float> out (512);
    submit (*a, ramp (256, 0.1f), out);  // model 1, 256
    submit (*b, ramp (512, 0.2f), out);  // model 1, one block of 512
    submit (*c, ramp (256, 0.3f), out);  // model 1, two merged blocks of 256: total 512
    submit (*c, ramp (256, 0.4f), out);
    submit (*d, ramp (256, 0.5f), out);  // model 2, 256
    gate.open();
    ASSERT_TRUE (waitFor ([&] { return rig.engine->passes() == 1; }));

    EXPECT_EQ (rig.backend->jobCalls(), 1u);
    EXPECT_EQ (rig.backend->lastJobSizes(), (std::vector<int> { 1, 2, 1 }));
    const auto lines = linesUntil (log, "pass #");
    EXPECT_EQ (countContaining (lines, "inst=4 streams=4 groups=3"), 1);
    gate.open();
    a.reset();
    b.reset();
    c.reset();
    d.reset();
}

// Two hosts 1 ms apart at the pace of 256-sample blocks at 48 kHz, on the engine's clock, which the
// test moves by hand (the scheduler's own pace does not matter). Once the first block has taught
// the scheduler the second host's period, every pass waits for it and holds both.
TEST (GpuEngineSchedulerPasses, InstancesInStepSharePasses)
{
    LogCapture log;
    const auto model = makeGpuTestModel (wideBlockNet());
    FakeClock clock;
    TestEngine rig (StateCopyMode::device, {}, clock.function());
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto a = rig.engine->createInstance (index, 1, 1024);
    auto b = rig.engine->createInstance (index, 1, 1024);
    ASSERT_TRUE (a && b);

    constexpr uint64_t period = 5333333, apart = 1000000, quiet = 400000;
    const uint64_t start = clock.nanos->load();
    std::vector<float> out (256);
    uint64_t passesAfterFirst = 0;
    const int ticks = 20;
    for (int k = 0; k < ticks; ++k)
    {
        const uint64_t tick = start + (uint64_t) k * period;
        clock.nanos->store (tick);
        submit (*a, ramp (256, (float) k), out);
        clock.nanos->store (tick + apart);
        submit (*b, ramp (256, (float) k + 0.5f), out);
        clock.nanos->store (tick + apart + quiet);
        ASSERT_TRUE (waitFor ([&] { return a->stateWordValue().isEmpty() && b->stateWordValue().isEmpty(); })) << "tick " << k;
        // Before the second host's first submit nothing told the scheduler to wait for it.
        if (k == 0)
            passesAfterFirst = rig.engine->passes();
    }
    EXPECT_EQ (rig.engine->passes() - passesAfterFirst, (uint64_t) ticks - 1);
    const auto lines = linesUntil (log, "pass #" + std::to_string (rig.engine->passes()) + " ");
    int shared = 0;
    for (uint64_t pass = passesAfterFirst + 1; pass <= rig.engine->passes(); ++pass)
        shared += countContaining (lines, "pass #" + std::to_string (pass) + " L=256 x1 inst=2 streams=2 groups=1", "why=allIn");
    EXPECT_EQ (shared, ticks - 1);
}

TEST (GpuEngineSchedulerStress, EveryDeliveredBlockIsTheOneSubmittedAtItsPosition)
{
    // 32 instances on 8 threads, paced like hosts at 256-sample blocks, with random stalls of the back end. The
    // network has no history, so the output of a block depends on that block alone and can be
    // compared with precomputed outputs. AURELINE_FULL_STRESS=1 runs 10^6 blocks in all.
    const bool full = std::getenv ("AURELINE_FULL_STRESS") != nullptr;
    constexpr int instanceCount = 32, threadCount = 8, length = 256, patternCount = 97;
    const int blocksPerInstance = full ? 1000000 / instanceCount : 100;

    auto options = statelessNet();
    options.factors = { 4, 4, 4, 4 };
    const auto model = makeGpuTestModel (options);
    ASSERT_EQ (model.stateFloatsPerStream(), 0);
    ASSERT_EQ (length % model.minBlock(), 0);
    std::vector<std::vector<float>> patterns, expected;
    for (int p = 0; p < patternCount; ++p)
    {
        patterns.push_back (ramp (length, 0.37f * (float) p));
        std::vector<float> none;
        expected.push_back (model.run (patterns.back(), length, 1, none));
    }
    auto patternOf = [] (int instance, uint64_t seq) { return (int) ((seq * 31 + (uint64_t) instance * 7) % patternCount); };

    // The test back end computes 32 reference networks one after the other, which takes a
    // good part of a 256-sample period on a busy machine and several periods in sanitizer
    // builds: the hosts and the engine run at a lower rate, so that most blocks can come back.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int slowdown = 8;
#else
    constexpr int slowdown = 2;
#endif
    TestEngine rig;
    rig.engine->setSampleRate (48000.0 / slowdown);
    rig.backend->setRandomStallMicros (3000 * slowdown, 7);
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    std::vector<std::unique_ptr<GpuInstance>> instances;
    for (int i = 0; i < instanceCount; ++i)
    {
        instances.push_back (rig.engine->createInstance (index, 1, length * 8));
        ASSERT_NE (instances.back(), nullptr);
        instances.back()->setDepth (2);
    }

    std::atomic<uint64_t> delivered { 0 }, wrong { 0 }, overwriteEvents { 0 }, misses { 0 };
    std::vector<std::thread> threads;
    for (int th = 0; th < threadCount; ++th)
    {
        threads.emplace_back ([&, th]
        {
            std::vector<float> out ((size_t) length);
            std::vector<uint64_t> lastDiscontinuity ((size_t) instanceCount, 0);
            std::mt19937 jitter ((uint32_t) th);
            const auto period = std::chrono::microseconds (5333 * slowdown); // 256 samples at the engine's rate
            auto next = std::chrono::steady_clock::now();
            for (int k = 0; k < blocksPerInstance; ++k)
            {
                for (int i = th; i < instanceCount; i += threadCount)
                {
                    GpuInstance& inst = *instances[(size_t) i];
                    const uint64_t seq = inst.submittedCount() + 1;
                    const bool ok = submit (inst, patterns[(size_t) patternOf (i, seq)], out);
                    const uint64_t asked = inst.requestedSeq();
                    if (ok)
                    {
                        ++delivered;
                        if (out != expected[(size_t) patternOf (i, asked)])
                            ++wrong;
                    }
                    else if (asked != 0)
                        ++misses;
                    if (inst.discontinuitySeq() != lastDiscontinuity[(size_t) i])
                    {
                        lastDiscontinuity[(size_t) i] = inst.discontinuitySeq();
                        ++overwriteEvents;
                    }
                }
                next += period + std::chrono::microseconds (jitter() % (200 * slowdown));
                std::this_thread::sleep_until (next);
            }
        });
    }
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (wrong.load(), 0u) << "of " << delivered.load() << " delivered blocks";
    // How many come back in time depends on the machine's load; every call is accounted for:
    // delivered, a miss, or one of the two calls before the pipeline filled.
    EXPECT_GT (delivered.load(), 0u);
    EXPECT_EQ (delivered.load() + misses.load() + 2u * instanceCount, (uint64_t) instanceCount * (uint64_t) blocksPerInstance);
    EXPECT_EQ (overwriteEvents.load(), rig.engine->overwrittenSubmitCount());
    uint64_t counted = 0;
    for (const auto& inst : instances)
        counted += inst->missCount();
    EXPECT_EQ (counted, misses.load());
    EXPECT_EQ (rig.engine->syncTimeoutCount(), 0u);
    // How long blocks waited for their passes depends on the machine's load: aureline_sched_bench
    // reports it.
}

TEST (GpuEngineSchedulerStress, NoSynchronousSubmitterWaitsForALostWakeUp)
{
    // One instance in synchronous mode: nothing else submits, so every call waits on its own
    // submit waking the scheduler. A wake-up lost between the scheduler's test and an unbounded
    // sleep would leave the caller to its 30 s limit.
    const auto model = makeGpuTestModel (statelessNet());
    TestEngine rig;
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto instance = rig.engine->createInstance (index, 1, 16);
    ASSERT_NE (instance, nullptr);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);

    std::vector<float> out (16);
    int delivered = 0;
    for (int k = 0; k < 3000; ++k)
        delivered += submit (*instance, ramp (16, (float) k), out) ? 1 : 0;
    // Every call got the block before it, and none gave up after its limit without progress.
    // (How long the calls take is aureline_sched_bench's business.)
    EXPECT_EQ (delivered, 2999);
    EXPECT_EQ (rig.engine->syncTimeoutCount(), 0u);
}
