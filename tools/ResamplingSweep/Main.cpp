// Measures what the 2:1 resampling folds into the band, on the resampling path alone (the network
// replaced by a pass-through, or by a tanh for the harmonics it would make), and prints CSV.
//
//   aureline_resampling_sweep 192000|176400|22050|24000 > folded.csv
//   aureline_resampling_sweep filter > response.csv
//
//   aureline_resampling_sweep cost
//
// "filter": the magnitude response of the low-pass both directions use, over the higher rate.
// "cost": the time the path alone takes (both directions, stereo, host blocks of 512, the network
// left out) per second of audio at each resampled rate, the median of 15 runs of 10 s.
//
// At 176.4 and 192 kHz: tones at -6 dBFS from a quarter of the host rate to just below its
// Nyquist frequency; each row gives the level of the component at (host rate / 2 - tone),
// where halving the rate folds it, in dB re the tone. At 22.05 and 24 kHz: tones at -6 dBFS whose
// third harmonic (made by tanh at the model rate) lies between the host's Nyquist frequency and
// the model's; the level at (host rate - 3 x tone), where halving the rate back folds it, in dB
// re the fundamental that comes out (tones whose other harmonics land there by themselves are
// left out).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/engine/ResampledPath.h"
#include "core/engine/ResamplingFilter.h"
#include "tests/support/ToneMeasurement.h"

namespace
{
    using aureline::test::amplitudeAt;
    using aureline::test::decibels;
    constexpr double pi = 3.14159265358979323846;

    std::vector<float> play (double rate, double frequency, bool saturate)
    {
        const int block = 512, length = 32768;
        aureline::ResampledPath path;
        path.allocate (block);
        path.reset (rate > 100000.0 ? 2.0 : 0.5);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (1, block);
        for (int done = 0; done < length; done += block)
        {
            for (int i = 0; i < block; ++i)
                buffer.setSample (0, i, 0.5f * (float) std::sin (2.0 * pi * frequency * (done + i) / rate));
            auto model = path.toModelRate (buffer);
            if (saturate)
                for (int i = 0; i < model.getNumSamples(); ++i)
                    model.setSample (0, i, std::tanh (model.getSample (0, i)));
            path.fromModelRate (buffer);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        }
        return out;
    }

    /** Whether a harmonic of `tone` lands within 50 Hz of `frequency` at the host rate by itself
        (the fundamental, or an odd harmonic the tanh aliases at the model rate, twice `rate`):
        there the fold cannot be told apart. */
    bool harmonicLandsAt (double frequency, double tone, double rate)
    {
        for (int k = 1; k <= 15; k += 2)
        {
            double f = std::fmod (k * tone, 2.0 * rate);
            f = std::min (f, 2.0 * rate - f);
            if (f < rate / 2.0 && std::abs (f - frequency) < 50.0)
                return true;
        }
        return false;
    }

    double costPerSecond (double rate)
    {
        const int block = 512, seconds = 10, blocks = (int) (seconds * rate) / block;
        aureline::ResampledPath path;
        path.allocate (block);
        path.reset (rate > 100000.0 ? 2.0 : 0.5);
        juce::AudioBuffer<float> buffer (2, block);
        juce::Random random (1);
        std::vector<double> runs;
        for (int run = 0; run < 15; ++run)
        {
            double elapsed = 0.0;
            for (int b = 0; b < blocks; ++b)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (c, i, 0.1f * (random.nextFloat() - 0.5f));
                const auto start = std::chrono::steady_clock::now();
                path.toModelRate (buffer);
                path.fromModelRate (buffer);
                elapsed += std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
            }
            runs.push_back (elapsed / seconds);
        }
        std::sort (runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::string (argv[1]) == "filter")
    {
        std::printf ("frequency / higher rate,magnitude dB\n");
        for (int i = 0; i <= 500; ++i)
            std::printf ("%.3f,%.2f\n", i / 1000.0, std::max (decibels (aureline::ResamplingFilter::magnitudeAt (i / 1000.0)), -160.0));
        return 0;
    }
    if (argc > 1 && std::string (argv[1]) == "cost")
    {
        std::printf ("host rate,microseconds per second of audio\n");
        for (double rate : { 22050.0, 24000.0, 176400.0, 192000.0 })
            std::printf ("%.0f,%.1f\n", rate, costPerSecond (rate));
        return 0;
    }
    const double rate = argc > 1 ? std::atof (argv[1]) : 0.0;
    if (rate != 192000.0 && rate != 176400.0 && rate != 22050.0 && rate != 24000.0)
    {
        std::fprintf (stderr, "usage: %s 192000|176400|22050|24000|filter\n", argv[0]);
        return 2;
    }
    const int length = 16384, from = 32768 - length;
    if (rate > 100000.0)
    {
        std::printf ("tone kHz,folded component dB\n");
        for (double f = 0.26 * rate; f < 0.495 * rate; f += 0.005 * rate)
        {
            const auto out = play (rate, f, false);
            std::printf ("%.2f,%.1f\n", f / 1000.0, decibels (amplitudeAt (out, from, length, rate / 2.0 - f, rate) / 0.5));
        }
    }
    else
    {
        std::printf ("tone kHz,folded third harmonic dBc\n");
        for (double f = 0.17 * rate; f < 0.33 * rate; f += 0.005 * rate)
        {
            if (harmonicLandsAt (rate - 3.0 * f, f, rate))
                continue;
            const auto out = play (rate, f, true);
            const double fundamental = amplitudeAt (out, from, length, f, rate);
            std::printf ("%.3f,%.1f\n", f / 1000.0, decibels (amplitudeAt (out, from, length, rate - 3.0 * f, rate) / fundamental));
        }
    }
    return 0;
}
