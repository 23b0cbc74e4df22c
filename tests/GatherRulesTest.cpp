#include <gtest/gtest.h>

#include <vector>

#include "gpu/engine/GatherRules.h"

using namespace quillfen::gpu;

namespace
{
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kPeriod = 5333333; // 256 samples at 48 kHz
}

TEST (GatherRules, WindowIsAFractionOfTheShortestPendingBlock)
{
    struct Case
    {
        int32_t length;
        double rate;
        uint64_t micros;
    };
    const Case cases[] = { { 256, 48000.0, 1866 }, { 0, 48000.0, 1866 }, { 512, 48000.0, 3733 },
                           { 256, 96000.0, 933 },  { 4096, 44100.0, 32507 } };
    for (const auto& c : cases)
        EXPECT_EQ (gatherWindowMicros (c.length, c.rate, 0.35), c.micros) << c.length << " at " << c.rate;
}

TEST (GatherRules, ScanAndDecisionTable)
{
    const uint64_t t = 100 * kMs;
    const uint64_t deadline = t + 1866000;
    GatherView pendingOne;
    pendingOne.pending = true;
    pendingOne.periodNs = kPeriod;
    pendingOne.lastSubmitNs = t - 100000;

    GatherView syncPending = pendingOne;
    syncPending.synchronous = true;

    GatherView dueSoon; // next submit predicted 1 ms from now
    dueSoon.periodNs = kPeriod;
    dueSoon.lastSubmitNs = t + kMs - kPeriod;

    GatherView dueLate; // predicted 4.33 ms from now, after the window
    dueLate.periodNs = kPeriod;
    dueLate.lastSubmitNs = t - kMs;

    GatherView dueAtEdge = dueSoon; // predicted 0.4 ms before the deadline: not within 0.5 ms
    dueAtEdge.lastSubmitNs = deadline - 400000 - kPeriod;

    GatherView unknownPeriod; // claimed last pass, no period yet: waited for until the deadline
    unknownPeriod.claimedLastPass = true;

    GatherView stale = dueSoon; // silent for 3 periods: not active
    stale.lastSubmitNs = t - 3 * kPeriod;

    GatherView neverSeen; // no period, not claimed: not active

    struct Case
    {
        const char* what;
        std::vector<GatherView> views;
        uint64_t lastSubmitAny;
        GatherDecision decision;
        uint64_t target;
        int notDue;
    };
    const Case cases[] = {
        { "alone, still within the quiet time", { pendingOne }, t - 100000, GatherDecision::wait, t + 300000, 0 },
        { "alone, quiet time over", { pendingOne }, t - 400000, GatherDecision::claimAllIn, 0, 0 },
        { "a synchronous block", { pendingOne, syncPending, dueSoon }, t, GatherDecision::claimSync, 0, 0 },
        { "a partner due within the window", { pendingOne, dueSoon }, t - kMs, GatherDecision::wait, t + kMs + 1500000, 0 },
        { "a partner due after the window", { pendingOne, dueLate }, t - kMs, GatherDecision::claimAllIn, 0, 1 },
        { "a partner due at the window's edge", { pendingOne, dueAtEdge }, t - kMs, GatherDecision::claimAllIn, 0, 1 },
        { "a partner without a period", { pendingOne, unknownPeriod }, t - kMs, GatherDecision::wait, deadline, 0 },
        { "stale and unseen instances", { pendingOne, stale, neverSeen }, t - kMs, GatherDecision::claimAllIn, 0, 0 },
    };
    for (const auto& c : cases)
    {
        const GatherScan scan = scanForGather (c.views.data(), c.views.size(), t, deadline);
        const GatherStep step = decideGather (scan, t, c.lastSubmitAny, 400);
        EXPECT_EQ (step.decision, c.decision) << c.what;
        if (c.decision == GatherDecision::wait)
        {
            EXPECT_EQ (step.waitTarget, c.target) << c.what;
        }
        EXPECT_EQ (scan.notDue, c.notDue) << c.what;
    }

    // Past the wait, a partner that never came no longer holds the pass.
    const std::vector<GatherView> waiting { pendingOne, dueSoon };
    const GatherScan scan = scanForGather (waiting.data(), waiting.size(), t, deadline);
    EXPECT_EQ (decideGather (scan, scan.waitUntil, t - kMs, 400).decision, GatherDecision::claimDeadline);
    // The wait for a late partner never reaches beyond the deadline plus 2 ms.
    GatherView veryLate = dueSoon;
    veryLate.lastSubmitNs = deadline - 600000 - kPeriod;
    const std::vector<GatherView> capped { pendingOne, veryLate };
    EXPECT_EQ (scanForGather (capped.data(), capped.size(), t, deadline).waitUntil, deadline - 600000 + 1500000);
}

// An instance stays active (worth gathering for) for two and a half of its periods after its
// last submit: a host that is one block late is still waited for; one that stopped is not.
TEST (GatherRules, AnInstanceIsActiveForTwoAndAHalfPeriodsAfterItsLastSubmit)
{
    const uint64_t t = 100 * kMs;
    struct Case
    {
        double periodsSilent;
        bool active;
    };
    const Case cases[] = { { 0.0, true }, { 1.0, true }, { 1.6, true }, { 2.0, true }, { 2.49, true },
                           { 2.5, false }, { 3.0, false }, { 10.0, false } };
    for (const auto& c : cases)
    {
        GatherView v;
        v.periodNs = kPeriod;
        v.lastSubmitNs = t - (uint64_t) (c.periodsSilent * (double) kPeriod);
        EXPECT_EQ (isActiveInstance (v, t), c.active) << c.periodsSilent << " periods";

        // Without a period estimate the last pass decides.
        GatherView unknown;
        unknown.claimedLastPass = c.active;
        EXPECT_EQ (isActiveInstance (unknown, t), c.active);
    }

    // A partner one period overdue (silent for two) keeps the pass waiting until the deadline.
    GatherView pending;
    pending.pending = true;
    GatherView overdue;
    overdue.periodNs = kPeriod;
    overdue.lastSubmitNs = t - 2 * kPeriod;
    const std::vector<GatherView> views { pending, overdue };
    const uint64_t deadline = t + 1866000;
    const GatherScan scan = scanForGather (views.data(), views.size(), t, deadline);
    const GatherStep step = decideGather (scan, t, t - kMs, 400);
    EXPECT_EQ (step.decision, GatherDecision::wait);
    EXPECT_EQ (step.waitTarget, deadline);
}

TEST (GatherRules, PeriodEstimateFollowsTheSubmits)
{
    struct Case
    {
        const char* what;
        uint64_t previous;
        uint64_t gap; // 0: first submit
        uint64_t expected;
    };
    const Case cases[] = {
        { "first submit", 0, 0, kPeriod },
        { "steady pace", kPeriod, kPeriod, kPeriod },
        { "a burst leaves it", kPeriod, kMs / 2, kPeriod },
        { "a 40 ms pause", kPeriod, 40 * kMs, 13999999 },
        { "a 100 ms pause is clamped", kPeriod, 100 * kMs, 4 * kPeriod },
        { "faster than nominal is clamped", kPeriod, 2 * kMs, kPeriod },
    };
    const uint64_t now = 1000 * kMs;
    for (const auto& c : cases)
        EXPECT_EQ (nextPeriodEstimate (c.previous, c.gap == 0 ? 0 : now - c.gap, now, kPeriod), c.expected) << c.what;
}
