#pragma once

#include <optional>

namespace aureline
{

/** What a host rate means for the signal's timing: the rate family (the network runs at the host
    rate, or at twice or half of it through the resampling filters), the model rate, and from
    them the latency the engine reports to the host, with or without the GPU pipeline.

    A value: it is computed from the host rate alone and never changes, so any thread may hold
    and query one. The engine keeps the rate whose plan is in force and asks the plan for every
    figure that depends on it (latencies, conversions between host and model samples), so each
    rule of the arithmetic is written once, here. */
class LatencyPlan
{
public:
    /** The plan of the engine before its first preparation: 48 kHz. */
    LatencyPlan() noexcept;

    /** The family that serves `hostRate` (compared exactly); none for a rate no family serves:
        44.1, 48, 88.2 and 96 kHz run natively, 22.05 and 24 kHz at twice the host rate, 176.4
        and 192 kHz at half of it. */
    static std::optional<LatencyPlan> forHostRate (double hostRate) noexcept;

    double getModelRate() const noexcept { return modelRate; }
    /** Host rate / model rate: 0.5, 1 or 2. */
    double getRatio() const noexcept { return ratio; }
    /** The network runs at another rate than the host's, through the resampling filters. */
    bool isResampling() const noexcept { return ratio != 1.0; }

    /** Host samples the two resampling filters add: each delays by `ResamplingFilter::delay`
        samples of the higher rate, once on the way to the model rate and once back. 0 at the
        native rates. */
    int filterLatency() const noexcept;
    /** Host samples from an input sample to its output on the CPU path: the output rings' gap of
        `ringGap` model samples, at the host rate, plus the filters. */
    int baseLatency() const noexcept;
    /** The latency the host is told: the base latency, plus `depth` model blocks of `gpuBlock`
        samples while the GPU pipeline plays (0: the CPU path). The GPU path runs only at the
        native rates, where a model sample is a host sample. With the prepared GPU block this is
        the largest latency a preparation can come to. */
    int latency (int gpuBlock, int depth) const noexcept;

    /** Host samples over which the output filter spreads a model sample: its delay, and the two
        host samples the rates' rounding adds (0 at the native rates, where nothing spreads it). */
    int outputFilterSpan() const noexcept;

    /** `hostSamples` at the model rate, to the nearest sample. */
    long toModelSamples (int hostSamples) const noexcept;
    /** The most model samples a host block of `hostSamples` can make (at least one host sample). */
    int longestModelRun (int hostSamples) const noexcept;

private:
    LatencyPlan (double modelRate, double ratio) noexcept;

    double modelRate = 48000.0;
    double ratio = 1.0;
};

} // namespace aureline
