#include "core/engine/ResamplingFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace aureline
{
namespace
{
    // Kaiser-windowed sinc: cut-off 0.223 of the higher rate and beta 10 put the stopband edge
    // (-100 dB) at 0.25 with 127 taps and keep the passband flat within 0.01 dB up to 0.2.
    constexpr double cutoff = 0.223;
    constexpr double kaiserBeta = 10.0;
    constexpr double pi = 3.14159265358979323846;

    double besselI0 (double x)
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 60; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
            if (term < 1e-17 * sum)
                break;
        }
        return sum;
    }

    std::array<double, ResamplingFilter::taps> designLowPass()
    {
        std::array<double, ResamplingFilter::taps> h {};
        double sum = 0.0;
        for (int n = 0; n < ResamplingFilter::taps; ++n)
        {
            const double t = n - ResamplingFilter::delay;
            const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin (2.0 * pi * cutoff * t) / (pi * t);
            const double r = t / ResamplingFilter::delay;
            h[(size_t) n] = sinc * besselI0 (kaiserBeta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (kaiserBeta);
            sum += h[(size_t) n];
        }
        for (auto& tap : h)
            tap /= sum; // unity gain at DC
        return h;
    }

    constexpr int evenBranch = ResamplingFilter::delay + 1; // taps 0, 2, ..., 126
    constexpr int oddBranch = ResamplingFilter::delay;      // taps 1, 3, ..., 125

    struct Coefficients
    {
        std::array<double, ResamplingFilter::taps> design;
        std::array<float, ResamplingFilter::taps> down;
        // Up: output 2i is the even taps over inputs i - 63 ... i, output 2i + 1 the odd taps
        // over inputs i - 62 ... i, oldest input first; doubled, since zero-stuffing halves
        // the level.
        std::array<float, evenBranch> upEven;
        std::array<float, oddBranch> upOdd;

        Coefficients()
            : design (designLowPass())
        {
            constexpr int last = ResamplingFilter::taps - 1;
            for (int k = 0; k < ResamplingFilter::taps; ++k)
                down[(size_t) k] = (float) design[(size_t) (last - k)];
            for (int j = 0; j < evenBranch; ++j)
                upEven[(size_t) j] = (float) (2.0 * design[(size_t) (2 * (evenBranch - 1 - j))]);
            for (int j = 0; j < oddBranch; ++j)
                upOdd[(size_t) j] = (float) (2.0 * design[(size_t) (2 * (oddBranch - 1 - j) + 1)]);
        }
    };

    // Made once, when the library loads, so no audio thread ever computes it.
    const Coefficients coefficients;

    // Four independent sums the compiler can keep in one vector register.
    template <size_t length>
    float dot (const std::array<float, length>& taps, const float* x) noexcept
    {
        constexpr size_t whole = length - length % 4;
        float lanes[4] = {};
        for (size_t i = 0; i < whole; i += 4)
            for (size_t j = 0; j < 4; ++j)
                lanes[j] += taps[i + j] * x[i + j];
        float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        if constexpr (whole < length)
            for (size_t i = whole; i < length; ++i)
                sum += taps[i] * x[i];
        return sum;
    }
} // namespace

void ResamplingFilter::allocate (int maximumInputs)
{
    line.assign ((size_t) (taps - 1 + std::max (maximumInputs, 1)), 0.0f);
    historyLength = taps - 1;
}

void ResamplingFilter::reset (Direction newDirection, bool emitOnFirst) noexcept
{
    direction = newDirection;
    emitNext = emitOnFirst;
    historyLength = direction == Direction::down ? taps - 1 : oddBranch;
    std::fill (line.begin(), line.end(), 0.0f);
}

int ResamplingFilter::process (const float* in, int count, float* out) noexcept
{
    count = std::min (count, (int) line.size() - historyLength);
    if (count <= 0)
        return 0;
    float* const newest = line.data() + historyLength;
    std::memcpy (newest, in, (size_t) count * sizeof (float));

    int written = 0;
    if (direction == Direction::down)
    {
        for (int i = 0; i < count; ++i)
        {
            if (emitNext)
                out[written++] = dot (coefficients.down, newest + i - (taps - 1));
            emitNext = ! emitNext;
        }
    }
    else
    {
        for (int i = 0; i < count; ++i)
        {
            out[written++] = dot (coefficients.upEven, newest + i - (evenBranch - 1));
            out[written++] = dot (coefficients.upOdd, newest + i - (oddBranch - 1));
        }
    }

    std::memmove (line.data(), line.data() + count, (size_t) historyLength * sizeof (float));
    return written;
}

double ResamplingFilter::magnitudeAt (double frequency)
{
    double re = 0.0, im = 0.0;
    for (int n = 0; n < taps; ++n)
    {
        re += coefficients.design[(size_t) n] * std::cos (2.0 * pi * frequency * n);
        im -= coefficients.design[(size_t) n] * std::sin (2.0 * pi * frequency * n);
    }
    return std::hypot (re, im);
}

} // namespace aureline
