#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "gpu/GpuMissPolicy.h"
#include "tests/support/GpuEngineHarness.h"

using quillfen::gpu::GpuMissPolicy;
using Verdict = GpuMissPolicy::Verdict;

namespace
{
/** Plays calls on the policy: "16m 31h 2mh" is 16 misses, 31 hits, then miss-hit twice; "s" is a
    miss in synchronous mode, "S" a hit in it. The record of the last call. */
GpuMissPolicy::CallRecord play (GpuMissPolicy& policy, const std::string& calls)
{
    GpuMissPolicy::CallRecord last { Verdict::hit, 0, 0 };
    size_t at = 0;
    while (at < calls.size())
    {
        if (calls[at] == ' ')
        {
            ++at;
            continue;
        }
        int repeat = 0;
        for (; at < calls.size() && std::isdigit ((unsigned char) calls[at]); ++at)
            repeat = 10 * repeat + (calls[at] - '0');
        std::string pattern;
        for (; at < calls.size() && calls[at] != ' '; ++at)
            pattern += calls[at];
        for (int r = 0; r < std::max (repeat, 1); ++r)
            for (const char c : pattern)
                last = policy.record (c == 'h' || c == 'S', c == 's' || c == 'S');
    }
    return last;
}
} // namespace

// The window of the last 64 counted calls, after the 16 calls of grace: what each sequence of
// calls (from a fresh restart, on a clock that never moves) leaves behind.
TEST (GpuMissPolicy, GraceThenThirtyTwoOfTheLastSixtyFourCountedCallsDegrade)
{
    struct Case
    {
        const char* calls;
        Verdict last;
        int32_t missesInWindow;
        int32_t graceLeft; // after the calls
        bool degraded;
    };
    const Case cases[] = {
        { "15m", Verdict::graceMiss, 0, 1, false },
        { "16m", Verdict::graceMiss, 0, 0, false },
        { "17m", Verdict::countedMiss, 1, 0, false },
        { "16h 31m", Verdict::countedMiss, 31, 0, false },
        { "16m 32m", Verdict::degraded, 32, 0, true },
        { "16h 32mh", Verdict::hit, 32, 0, true },            // the 32nd miss came at the 63rd counted call
        { "16h 31m 32h 1m", Verdict::degraded, 32, 0, true }, // the 64th counted call: all 32 inside
        { "16h 31m 33h 1m", Verdict::countedMiss, 31, 0, false }, // the 65th: the first miss has left
        { "16h 31m 34h", Verdict::hit, 30, 0, false },
        { "16h 100m", Verdict::degraded, 64, 0, true },       // the window holds 64 at the most
        { "100s", Verdict::synchronousMiss, 0, 0, false },    // never counted ...
        { "16S 32m", Verdict::degraded, 32, 0, true },        // ... but synchronous calls use up the grace
        { "16h 20m 40s 12m", Verdict::degraded, 32, 0, true }, // and leave the window as it was
    };
    for (const auto& c : cases)
    {
        aureline::test::FakeClock clock;
        GpuMissPolicy policy (clock.function());
        policy.restart();
        const auto last = play (policy, c.calls);
        EXPECT_EQ (last.verdict, c.last) << c.calls;
        EXPECT_EQ (last.missesInWindow, c.missesInWindow) << c.calls;
        EXPECT_EQ (policy.missesCounted(), c.missesInWindow) << c.calls;
        EXPECT_EQ (policy.graceLeft(), c.graceLeft) << c.calls;
        EXPECT_EQ (policy.isDegraded(), c.degraded) << c.calls;
    }
}

// What each call reports: the grace it found (the log names it) and the misses once counted.
TEST (GpuMissPolicy, EachCallReportsTheGraceItFoundAndTheWindowAfterIt)
{
    aureline::test::FakeClock clock;
    GpuMissPolicy policy (clock.function());
    policy.restart();
    const auto first = policy.record (false, false);
    EXPECT_EQ (first.verdict, Verdict::graceMiss);
    EXPECT_EQ (first.graceLeft, 16);
    play (policy, "14h");
    const auto lastOfGrace = policy.record (false, false);
    EXPECT_EQ (lastOfGrace.graceLeft, 1);
    const auto firstCounted = policy.record (false, false);
    EXPECT_EQ (firstCounted.verdict, Verdict::countedMiss);
    EXPECT_EQ (firstCounted.graceLeft, 0);
    EXPECT_EQ (firstCounted.missesInWindow, 1);
}

// After a degrade the path stays on the CPU for the back-off, measured on the injected clock from
// the degrade; each retry doubles it up to 16 s, and a degrade more than 30 s after the previous one
// starts again at 1 s.
TEST (GpuMissPolicy, BackOffDoublesPerRetryUpToSixteenSecondsAndStartsAgainAfterThirty)
{
    aureline::test::FakeClock clock;
    GpuMissPolicy policy (clock.function());

    struct Step
    {
        double msSincePreviousDegrade; // the clock between the previous degrade and this one
        double backoffMs;              // the back-off this degrade waits
    };
    const Step steps[] = {
        { 0.0, 1000.0 },     { 1000.0, 2000.0 },  { 2000.0, 4000.0 },   { 4000.0, 8000.0 },
        { 8000.0, 16000.0 }, { 16000.0, 16000.0 }, { 30000.0, 16000.0 }, // exactly 30 s: not more than 30 s
        { 30001.0, 1000.0 }, { 1000.0, 2000.0 },
    };
    bool first = true;
    for (const auto& step : steps)
    {
        if (! first)
        {
            // The wait after the previous degrade, then the retry at its end.
            const double waited = policy.currentBackoffMs();
            clock.advanceMs (waited - 1.0);
            EXPECT_FALSE (policy.backoffElapsed()) << step.msSincePreviousDegrade;
            clock.advanceMs (1.0);
            EXPECT_TRUE (policy.backoffElapsed()) << step.msSincePreviousDegrade;
            policy.advanceBackoff();
            clock.advanceMs (step.msSincePreviousDegrade - waited);
        }
        first = false;
        policy.restart();
        EXPECT_EQ (play (policy, "16m 32m").verdict, Verdict::degraded);
        EXPECT_TRUE (policy.isDegraded());
        EXPECT_EQ (policy.currentBackoffMs(), step.backoffMs) << "degrade " << step.msSincePreviousDegrade << " ms after the previous";
    }
}

// The three ways out of a degrade besides the retry, and what each keeps.
TEST (GpuMissPolicy, RestartClearDegradedAndResetBackoffEachResetTheirShare)
{
    aureline::test::FakeClock clock;
    GpuMissPolicy policy (clock.function());
    policy.restart();
    play (policy, "16m 32m");
    clock.advanceMs (1000.0);
    policy.advanceBackoff();
    ASSERT_TRUE (policy.isDegraded());
    ASSERT_EQ (policy.currentBackoffMs(), 2000.0);

    // A released client: no longer degraded, but window and back-off wait for the next restart.
    policy.clearDegraded();
    EXPECT_FALSE (policy.isDegraded());
    EXPECT_EQ (policy.missesCounted(), 32);
    EXPECT_EQ (policy.currentBackoffMs(), 2000.0);

    // A reset: a fresh window and a full grace; the back-off stays.
    play (policy, "m");
    policy.restart();
    EXPECT_FALSE (policy.isDegraded());
    EXPECT_EQ (policy.missesCounted(), 0);
    EXPECT_EQ (policy.graceLeft(), 16);
    EXPECT_EQ (policy.currentBackoffMs(), 2000.0);

    // The user switched the GPU back on: the back-off starts at 1 s again.
    policy.resetBackoff();
    EXPECT_EQ (policy.currentBackoffMs(), 1000.0);
}
