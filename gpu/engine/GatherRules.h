#pragma once

#include <cstddef>
#include <cstdint>

namespace quillfen::gpu
{

/** The scheduler's timing rules, apart from its threads and locks so that they can be checked
    case by case. All times are monotonic nanoseconds. */

/** The gather window for the shortest pending per-block length `shortestLength` (0: none
    pending, 256 is assumed), in whole microseconds: the fraction of one block period. */
uint64_t gatherWindowMicros (int32_t shortestLength, double sampleRate, double fraction) noexcept;

/** What the scheduler knows of one registered instance when it decides whether to wait. */
struct GatherView
{
    bool pending = false;      // its state word is not 0
    bool synchronous = false;
    uint64_t periodNs = 0;
    uint64_t lastSubmitNs = 0;
    bool claimedLastPass = false;
};

/** The scan of all instances at time t within a window that ends at gatherDeadline. */
struct GatherScan
{
    bool syncPending = false; // a synchronous instance has a block pending: run at once
    bool allIn = true;        // no active instance is expected to submit within the window
    int notDue = 0;           // active instances whose next submit is predicted after the window
    uint64_t waitUntil = 0;   // how long expected submits are worth waiting for
};

GatherScan scanForGather (const GatherView* views, size_t count, uint64_t t, uint64_t gatherDeadline) noexcept;

enum class GatherDecision
{
    claimSync,
    claimAllIn,
    claimDeadline,
    wait
};

struct GatherStep
{
    GatherDecision decision = GatherDecision::wait;
    uint64_t waitTarget = 0; // for `wait`: until when, unless a submit comes first
};

/** The step after a scan, at time t (read after the scan), with the latest submit of any
    instance and the quiet time that must pass before an all-in pass. */
GatherStep decideGather (const GatherScan& scan, uint64_t t, uint64_t lastSubmitAnyNs, int32_t quietTimeUs) noexcept;

/** Whether an instance with nothing pending counts as active at time t. */
bool isActiveInstance (const GatherView& view, uint64_t t) noexcept;

/** The new period estimate after a submit at `now` of a block whose nominal period is
    `nominalNs`, given the previous submit (0: none) and the previous estimate. */
uint64_t nextPeriodEstimate (uint64_t previousPeriodNs, uint64_t lastSubmitNs, uint64_t now, uint64_t nominalNs) noexcept;

} // namespace quillfen::gpu
