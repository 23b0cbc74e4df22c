#include "core/engine/LatencyPlan.h"

#include <algorithm>
#include <cmath>

#include "core/engine/EngineLimits.h"
#include "core/engine/ResamplingFilter.h"

namespace aureline
{

LatencyPlan::LatencyPlan() noexcept = default;

LatencyPlan::LatencyPlan (double model, double hostOverModel) noexcept : modelRate (model), ratio (hostOverModel) {}

std::optional<LatencyPlan> LatencyPlan::forHostRate (double r) noexcept
{
    if (r == 44100.0 || r == 48000.0 || r == 88200.0 || r == 96000.0)
        return LatencyPlan (r, 1.0);
    if (r == 22050.0 || r == 24000.0)
        return LatencyPlan (2.0 * r, 0.5);
    if (r == 176400.0 || r == 192000.0)
        return LatencyPlan (r / 2.0, 2.0);
    return std::nullopt;
}

int LatencyPlan::filterLatency() const noexcept
{
    // The filters run at the higher of the two rates: at half the host rate their two delays are
    // counted in host samples, at twice it they add up to one delay of host samples.
    if (! isResampling())
        return 0;
    return ratio > 1.0 ? 2 * ResamplingFilter::delay : ResamplingFilter::delay;
}

int LatencyPlan::baseLatency() const noexcept
{
    if (ratio > 1.0)
        return ringGap * 2 + filterLatency();
    if (ratio < 1.0)
        return ringGap / 2 + filterLatency();
    return ringGap;
}

int LatencyPlan::latency (int gpuBlock, int depth) const noexcept
{
    return gpuBlock * depth + baseLatency();
}

int LatencyPlan::outputFilterSpan() const noexcept
{
    return isResampling() ? filterLatency() + 2 : 0;
}

long LatencyPlan::toModelSamples (int hostSamples) const noexcept
{
    return std::lround ((double) hostSamples / ratio);
}

int LatencyPlan::longestModelRun (int hostSamples) const noexcept
{
    return (int) std::ceil ((double) std::max (hostSamples, 1) / ratio);
}

} // namespace aureline
