#include "gpu/engine/GatherRules.h"

#include <algorithm>

namespace quillfen::gpu
{
namespace
{
    constexpr uint64_t kDueMarginNs = 500000;      // a submit predicted this close after the window is not waited for
    constexpr uint64_t kArrivalSlackNs = 1500000;  // how long past its prediction a submit is waited for
    constexpr uint64_t kDeadlineOverrunNs = 2000000; // at most this far past the window

    uint64_t elapsed (uint64_t from, uint64_t to)
    {
        return to > from ? to - from : 0;
    }
}

uint64_t gatherWindowMicros (int32_t shortestLength, double sampleRate, double fraction) noexcept
{
    const double length = shortestLength > 0 ? (double) shortestLength : 256.0;
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double micros = length * 1000.0 / rate * fraction * 1000.0;
    return micros > 0.0 ? (uint64_t) micros : 0;
}

bool isActiveInstance (const GatherView& view, uint64_t t) noexcept
{
    if (view.periodNs != 0 && view.lastSubmitNs != 0)
        return elapsed (view.lastSubmitNs, t) < (5 * view.periodNs) / 2;
    return view.claimedLastPass;
}

GatherScan scanForGather (const GatherView* views, size_t count, uint64_t t, uint64_t gatherDeadline) noexcept
{
    GatherScan scan;
    scan.waitUntil = gatherDeadline;
    for (size_t i = 0; i < count; ++i)
    {
        const GatherView& v = views[i];
        if (v.pending)
        {
            if (v.synchronous)
                scan.syncPending = true;
            continue;
        }
        if (! isActiveInstance (v, t))
            continue;
        if (v.periodNs == 0 || v.lastSubmitNs == 0)
        {
            scan.allIn = false;
            continue;
        }
        const uint64_t predicted = v.lastSubmitNs + v.periodNs;
        if (predicted + kDueMarginNs > gatherDeadline)
        {
            ++scan.notDue;
            continue;
        }
        scan.allIn = false;
        scan.waitUntil = std::max (scan.waitUntil, std::min (predicted + kArrivalSlackNs, gatherDeadline + kDeadlineOverrunNs));
    }
    return scan;
}

GatherStep decideGather (const GatherScan& scan, uint64_t t, uint64_t lastSubmitAnyNs, int32_t quietTimeUs) noexcept
{
    if (scan.syncPending)
        return { GatherDecision::claimSync, 0 };

    const uint64_t quiet = elapsed (lastSubmitAnyNs, t);
    const uint64_t quietNs = (uint64_t) std::max (quietTimeUs, 0) * 1000;
    if (scan.allIn && quiet >= quietNs)
        return { GatherDecision::claimAllIn, 0 };
    if (t >= scan.waitUntil)
        return { GatherDecision::claimDeadline, 0 };

    uint64_t target = scan.waitUntil;
    if (scan.allIn)
        target = std::min (target, t + ((uint64_t) std::max (quietTimeUs, 0) - quiet / 1000) * 1000);
    return { GatherDecision::wait, target };
}

uint64_t nextPeriodEstimate (uint64_t previousPeriodNs, uint64_t lastSubmitNs, uint64_t now, uint64_t nominalNs) noexcept
{
    if (lastSubmitNs == 0)
        return nominalNs;
    uint64_t gap = elapsed (lastSubmitNs, now);
    if (gap < nominalNs / 4)
        return previousPeriodNs;
    if (previousPeriodNs != 0)
        gap = (gap + 3 * previousPeriodNs) / 4;
    return std::min (std::max (nominalNs, gap), 4 * nominalNs);
}

} // namespace quillfen::gpu
