#pragma once

// Per-block timing figures shared by the benchmarks: median and tail of the time one block
// took, against the block's deadline (its length in seconds of audio), and the real-time factor.
// Figures in microseconds and percent of the deadline compare across machines.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace aureline::bench
{

struct BlockTimingSummary
{
    double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
    double deadlineUs = 0;
    size_t blocks = 0;

    double share (double us) const { return deadlineUs > 0 ? 100.0 * us / deadlineUs : 0.0; }
    // Seconds of audio per second of processing, at the median and at p99.
    double realTimeFactor (double us) const { return us > 0 ? deadlineUs / us : 0.0; }
};

class BlockTimingStats
{
public:
    void reserve (size_t blocks) { nanoseconds.reserve (blocks); }
    void add (int64_t ns) { nanoseconds.push_back (ns); }
    size_t size() const { return nanoseconds.size(); }

    BlockTimingSummary summarise (double deadlineSeconds) const
    {
        BlockTimingSummary s;
        s.deadlineUs = deadlineSeconds * 1e6;
        s.blocks = nanoseconds.size();
        if (nanoseconds.empty())
            return s;
        auto sorted = nanoseconds;
        std::sort (sorted.begin(), sorted.end());
        auto at = [&] (double q) {
            const auto i = (size_t) std::min<double> ((double) sorted.size() - 1, q * (double) (sorted.size() - 1) + 0.5);
            return (double) sorted[i] / 1000.0;
        };
        s.p50Us = at (0.5);
        s.p99Us = at (0.99);
        s.p999Us = at (0.999);
        s.maxUs = (double) sorted.back() / 1000.0;
        return s;
    }

private:
    std::vector<int64_t> nanoseconds;
};

// A markdown table; `extraColumns` and `extraCells` let a benchmark add its own figures.
inline void printTimingHeader (const char* firstColumn, const std::vector<std::string>& extraColumns = {})
{
    std::printf ("| %s | blocks | deadline µs | p50 µs | p99 µs | p99.9 µs | max µs | p50 %% | p99 %% | max %% | RTF p50 | RTF p99 |",
                 firstColumn);
    for (const auto& c : extraColumns)
        std::printf (" %s |", c.c_str());
    std::printf ("\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
    for (size_t i = 0; i < extraColumns.size(); ++i)
        std::printf ("---:|");
    std::printf ("\n");
}

inline void printTimingRow (const std::string& label, const BlockTimingSummary& s, const std::vector<std::string>& extraCells = {})
{
    std::printf ("| %s | %zu | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |", label.c_str(), s.blocks,
                 s.deadlineUs, s.p50Us, s.p99Us, s.p999Us, s.maxUs, s.share (s.p50Us), s.share (s.p99Us), s.share (s.maxUs),
                 s.realTimeFactor (s.p50Us), s.realTimeFactor (s.p99Us));
    for (const auto& c : extraCells)
        std::printf (" %s |", c.c_str());
    std::printf ("\n");
    std::fflush (stdout);
}

} // namespace aureline::bench
