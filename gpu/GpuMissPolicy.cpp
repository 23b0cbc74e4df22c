#include "gpu/GpuMissPolicy.h"

#include <algorithm>
#include <utility>

namespace quillfen::gpu
{
namespace
{
    double toMs (uint64_t ns)
    {
        return (double) ns / 1.0e6;
    }
}

GpuMissPolicy::GpuMissPolicy (NanoClock clockToUse) : clock (clockToUse ? std::move (clockToUse) : NanoClock (steadyNanos))
{
}

GpuMissPolicy::CallRecord GpuMissPolicy::record (bool ok, bool synchronous) noexcept
{
    CallRecord call { ok ? Verdict::hit : synchronous ? Verdict::synchronousMiss : Verdict::graceMiss, grace, 0 };

    if (! synchronous && grace <= 0)
    {
        const uint64_t miss = ok ? 0u : 1u;
        const uint64_t leaving = (missHistory >> (windowCalls - 1)) & 1u;
        missHistory = (missHistory << 1) | miss;
        missesInWindow += (int32_t) miss - (int32_t) leaving;

        if (! ok)
        {
            call.verdict = Verdict::countedMiss;
            if (missesInWindow >= degradeMisses)
            {
                const uint64_t now = clock();
                if (degradeTimeNs != 0 && now > degradeTimeNs && toMs (now - degradeTimeNs) > backoffRestartMs)
                    backoffMs = initialBackoffMs;
                degradeTimeNs = now;
                degraded.store (true, std::memory_order_relaxed);
                call.verdict = Verdict::degraded;
            }
        }
    }
    call.missesInWindow = missesInWindow;

    if (grace > 0)
        --grace;
    return call;
}

bool GpuMissPolicy::backoffElapsed() const
{
    const uint64_t now = clock();
    return now >= degradeTimeNs && toMs (now - degradeTimeNs) >= backoffMs;
}

void GpuMissPolicy::advanceBackoff() noexcept
{
    backoffMs = std::min (2.0 * backoffMs, longestBackoffMs);
}

void GpuMissPolicy::restart() noexcept
{
    degraded.store (false, std::memory_order_relaxed);
    missHistory = 0;
    missesInWindow = 0;
    grace = graceCalls;
}

} // namespace quillfen::gpu
