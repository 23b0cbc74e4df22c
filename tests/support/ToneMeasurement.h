#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

/** The spectral measurement the resampling tests and the sweep tool that draws their figures
    share, so the documented numbers are the tested ones. */
namespace aureline::test
{

/** Amplitude of the component at `frequency` in x[from, from + length), through a 4-term
    Blackman-Harris window: its side lobes keep a full-scale tone 1.5 kHz away below -130 dB at
    the lengths the measurements use. */
inline double amplitudeAt (const std::vector<float>& x, int from, int length, double frequency, double rate)
{
    constexpr double pi = 3.14159265358979323846;
    std::complex<double> sum;
    double windowSum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = 2.0 * pi * i / (length - 1);
        const double w = 0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2 * t) - 0.01168 * std::cos (3 * t);
        sum += w * (double) x[(size_t) (from + i)] * std::polar (1.0, -2.0 * pi * frequency * i / rate);
        windowSum += w;
    }
    return 2.0 * std::abs (sum) / windowSum;
}

inline double decibels (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1e-30));
}

} // namespace aureline::test
