/*
 * Checks AutoGainMeter, which measures the K-weighted level of an effect's input and output and
 * reports the gain that would bring the output back to the input, against code written
 * independently here. A reference K-weighting and a per-sample smoothed level (ReferenceLevel)
 * recompute what the meter filters and sums, while generators build sines, pink noise, a sweep and
 * a drum loop, and an effect model colours and delays them. Each test prepares a meter with the
 * engine's settings, optionally sets the input delay, then feeds blocks through feed, which always
 * pushes input before the matching output, and inspects internal state through EngineTestView. One
 * test also compares the result with libebur128 short-term loudness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>
#include <random>
#include <vector>

#include <ebur128.h>

#include "core/engine/AutoGainMeter.h"
#include "support/AllocationCounter.h"
#include "support/EngineTestView.h"

using aureline::AutoGainMeter;
using View = aureline::test::EngineTestView;

namespace
{
constexpr double pi = 3.141592653589793238462643;

// The engine's settings: 5 s window, output start 0.2 s, silence hold 0.4 s, gates -60/-70 dB,
// 2 s minimum window, 13.2 ms RMS smoothing.
void prepareLikeEngine (AutoGainMeter& meter, double fs)
{
    // Argument order: sample rate, window, output start, silence hold, quiet gate, silence gate,
    // minimum window, RMS smoothing; at 48 kHz the test below expects a 240000-sample window and a
    // 96000-sample minimum.
    meter.prepare (fs, 5.0, 0.2, 0.4, -60.0, -70.0, 2.0, 0.0132);
}

// ---- an independent K-weighting, written from the filter definitions (gain, corner, Q) --------
AutoGainMeter::Biquad referenceShelf (double fs)
{
    // Shelf gain in dB, corner in Hz and Q; A is the square root of the linear gain, which is why
    // gainDb is divided by 40 rather than 20.
    const double gainDb = 3.999843853973347, f0 = 1681.974450955533, q = 0.7071752369554196;
    const double A = std::pow (10.0, gainDb / 40.0);
    const double w0 = 2.0 * pi * f0 / fs;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double c = std::cos (w0);
    // Every coefficient is divided by a0 so the denominator's leading term becomes 1, the
    // normalised form Biquad stores with only a1 and a2.
    const double a0 = (A + 1) - (A - 1) * c + 2 * std::sqrt (A) * alpha;
    AutoGainMeter::Biquad b;
    b.b0 = A * ((A + 1) + (A - 1) * c + 2 * std::sqrt (A) * alpha) / a0;
    b.b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
    b.b2 = A * ((A + 1) + (A - 1) * c - 2 * std::sqrt (A) * alpha) / a0;
    b.a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
    b.a2 = ((A + 1) - (A - 1) * c - 2 * std::sqrt (A) * alpha) / a0;
    return b;
}

AutoGainMeter::Biquad referenceHighPass (double fs)
{
    // Second-order high pass from corner and Q; the numerator (1 + c)/2, -(1 + c), (1 + c)/2 sums
    // to zero at z = 1, giving no response at DC.
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double w0 = 2.0 * pi * f0 / fs;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double c = std::cos (w0);
    const double a0 = 1 + alpha;
    AutoGainMeter::Biquad b;
    b.b0 = (1 + c) / 2 / a0;
    b.b1 = -(1 + c) / a0;
    b.b2 = (1 + c) / 2 / a0;
    b.a1 = -2 * c / a0;
    b.a2 = (1 - alpha) / a0;
    return b;
}

double magnitudeDb (const AutoGainMeter::Biquad& b, double f, double fs)
{
    // z here stands for e^(-jω), so z*z is the two-sample delay term and h the filter's complex
    // response at f; the result is its gain in dB.
    const auto z = std::polar (1.0, -2.0 * pi * f / fs); // z^-1
    const auto h = (b.b0 + b.b1 * z + b.b2 * z * z) / (1.0 + b.a1 * z + b.a2 * z * z);
    return 20.0 * std::log10 (std::abs (h));
}

/** Per-sample smoothed RMS level of a K-weighted, optionally delayed, signal: what the meter sums. */
class ReferenceLevel
{
public:
    // The one-pole step for a time constant of rmsSeconds: at 48 kHz and 0.0132 s, 1 - exp(-1 /
    // 633.6) ≈ 0.00158, the value the prepare test expects the meter to hold.
    ReferenceLevel (double fs, double rmsSeconds, int delaySamples)
        : coefficient (1.0 - std::exp (-1.0 / (fs * rmsSeconds))), delay (delaySamples)
    {
        for (auto& f : filters)
            f = { referenceShelf (fs), referenceHighPass (fs) };
        // Each line is pre-filled with delay zeros, so the first delay outputs are zero, as from
        // the meter's own input delay.
        for (auto& line : lines)
            line.assign ((size_t) delay, 0.0);
    }

    double next (const float* frame, int channels)
    {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            double v = filters[c].process (frame[c]);
            // With zero delay the line would only hand back v unchanged, so it is bypassed.
            if (delay > 0)
            {
                lines[c].push_back (v);
                v = lines[c].front();
                lines[c].pop_front();
            }
            sum += v * v;
        }
        // The squares are averaged over the channels before smoothing, and the square root of the
        // smoothed mean square is returned: a per-sample RMS amplitude, which the tests then sum
        // over blocks.
        meanSquare += coefficient * (sum / channels - meanSquare);
        return std::sqrt (meanSquare);
    }

private:
    // Sized for two channels, so frame must not carry more.
    AutoGainMeter::KWeighting filters[2];
    std::deque<double> lines[2];
    double coefficient, meanSquare = 0.0;
    int delay;
};

/** Planar stereo (or mono) signal with helpers to hand out blocks. */
struct Signal
{
    std::vector<std::vector<float>> ch;

    Signal (int channels, size_t length) : ch ((size_t) channels, std::vector<float> (length, 0.0f)) {}
    size_t length() const { return ch[0].size(); }
    int channels() const { return (int) ch.size(); }

    // Writes one pointer per channel, offset to start; callers pass two-element arrays, so signals
    // handed out this way have at most two channels.
    void pointers (size_t start, const float* out[2]) const
    {
        for (size_t c = 0; c < ch.size(); ++c)
            out[c] = ch[c].data() + start;
    }
};

Signal sine (double freq, double amplitude, double fs, double seconds, int channels = 2)
{
    // The length truncates fs × seconds, and every channel carries the same sine.
    Signal s (channels, (size_t) (fs * seconds));
    for (size_t i = 0; i < s.length(); ++i)
        for (auto& c : s.ch)
            c[i] = (float) (amplitude * std::sin (2.0 * pi * freq * (double) i / fs));
    return s;
}

/** y = x delayed by `delay` samples and scaled. */
Signal delayedScaled (const Signal& x, int delay, double gain)
{
    // The first delay samples stay zero and later ones copy the input from delay samples earlier,
    // times gain; a gain of 0.5 gives the -6.02 dB output the tests expect to read as +6.02 dB.
    Signal y (x.channels(), x.length());
    for (int c = 0; c < x.channels(); ++c)
        for (size_t i = (size_t) delay; i < x.length(); ++i)
            y.ch[(size_t) c][i] = (float) (gain * x.ch[(size_t) c][i - (size_t) delay]);
    return y;
}

/** Feeds input and output block by block as the engine does; calls `after` after each block. */
template <typename After>
void feed (AutoGainMeter& meter, const Signal& in, const Signal& out, size_t blockSize, size_t start, size_t end, After&& after)
{
    // The last block is shortened to what remains; after receives the end position of each block,
    // so a callback comparing it with a time only fires when that time falls on a block boundary.
    for (size_t pos = start; pos < end; pos += blockSize)
    {
        const int n = (int) std::min (blockSize, end - pos);
        const float* pi_[2];
        const float* po[2];
        in.pointers (pos, pi_);
        out.pointers (pos, po);
        // Input goes in before output because the meter pairs each output block with the input
        // pushed before it; an output with no such input is ignored, as
        // OutputWithoutAMatchingInputBlockIsIgnored checks.
        meter.pushInput (pi_, in.channels(), n);
        meter.pushOutput (po, out.channels(), n);
        after (pos + (size_t) n);
    }
}

void feed (AutoGainMeter& meter, const Signal& in, const Signal& out, size_t blockSize)
{
    feed (meter, in, out, blockSize, 0, in.length(), [] (size_t) {});
}

// ---- generated program material ------------------------------------------------------------
Signal pinkNoise (double fs, double seconds, unsigned seed)
{
    // One generator feeds both channels in turn, so they get different noise, and the fixed seed
    // keeps every run the same.
    std::mt19937 rng (seed);
    std::normal_distribution<double> white (0.0, 0.1);
    Signal s (2, (size_t) (fs * seconds));
    for (auto& c : s.ch)
    {
        // Paul Kellet's refined pink filter.
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        // Six leaky states b0 to b5, plus b6 holding a share of the previous white sample, are
        // summed with part of the current one; 0.25 scales the result down.
        for (auto& v : c)
        {
            const double w = white (rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            v = (float) (0.25 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362));
            b6 = w * 0.115926;
        }
    }
    return s;
}

/** Exponential sweep 40 Hz .. 16 kHz repeated every half second, so any few seconds of it sound alike. */
Signal repeatedSweep (double fs, double seconds)
{
    Signal s (2, (size_t) (fs * seconds));
    // The phase restarts every period through fmod; k is the log of the frequency ratio, ln(400).
    const double period = 0.5, f1 = 40.0, f2 = 16000.0, k = std::log (f2 / f1);
    for (size_t i = 0; i < s.length(); ++i)
    {
        const double t = std::fmod ((double) i / fs, period);
        // Differentiating this phase gives an instantaneous frequency of f1 × exp(t / period × k),
        // 40 Hz at t = 0 rising to 16 kHz at t = 0.5 s.
        const double phase = 2.0 * pi * f1 * period / k * (std::exp (t / period * k) - 1.0);
        const float v = (float) (0.3 * std::sin (phase));
        s.ch[0][i] = v;
        s.ch[1][i] = v;
    }
    return s;
}

/** A two-bar loop at 120 bpm: kick on the beats, snare on two and four, closed hats on eighths. */
Signal drumLoop (double fs, double seconds, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    Signal s (2, (size_t) (fs * seconds));
    const double beat = 0.5;
    double hatState = 0.0;
    for (size_t i = 0; i < s.length(); ++i)
    {
        const double t = (double) i / fs;
        const double inBeat = std::fmod (t, beat);
        // Beats are 0.5 s, so beatIndex runs 0 to 3 over each 2 s cycle; 1 and 3 get the snare.
        const int beatIndex = (int) std::floor (t / beat) % 4;
        const double inEighth = std::fmod (t, beat / 2);

        // The integral of 45 + 60 × exp(-t / 0.03) Hz, so the kick's pitch falls from 105 Hz at
        // each beat towards 45 Hz.
        const double kickPhase = 2.0 * pi * (45.0 * inBeat + 60.0 * 0.03 * (1.0 - std::exp (-inBeat / 0.03)));
        double v = 0.8 * std::exp (-inBeat / 0.12) * std::sin (kickPhase);
        const double n = noise (rng);
        if (beatIndex == 1 || beatIndex == 3)
            v += std::exp (-inBeat / 0.07) * (0.35 * n + 0.3 * std::sin (2.0 * pi * 190.0 * inBeat));
        hatState = 0.3 * hatState + n; // crude high-frequency emphasis
        // The same noise sample n drives snare and hat; the hat envelope restarts every eighth
        // note through inEighth.
        v += 0.15 * std::exp (-inEighth / 0.02) * (n - hatState * 0.5);
        s.ch[0][i] = (float) (0.6 * v);
        s.ch[1][i] = (float) (0.6 * v);
    }
    return s;
}

/** The "effect" under measurement: a one-pole low pass at 3 kHz, 4.5 dB down, 256 samples late. */
Signal colouredAndDelayed (const Signal& x, double fs, int delay)
{
    Signal y (x.channels(), x.length());
    // a is the pole of a one-pole low pass at 3 kHz; gain is -4.5 dB as a linear factor, about
    // 0.596.
    const double a = std::exp (-2.0 * pi * 3000.0 / fs);
    const double gain = std::pow (10.0, -4.5 / 20.0);
    for (int c = 0; c < x.channels(); ++c)
    {
        double z = 0.0;
        for (size_t i = 0; i < x.length(); ++i)
        {
            z = (1.0 - a) * x.ch[(size_t) c][i] + a * z;
            // Output lands delay samples later, so the first delay samples stay zero and filter
            // output that would fall past the end is dropped.
            if (i + (size_t) delay < x.length())
                y.ch[(size_t) c][i + (size_t) delay] = (float) (gain * z);
        }
    }
    return y;
}

double shortTermLoudness (const Signal& s, double fs, size_t endSample)
{
    // Short-term mode measures the last 3 s; endSample must be at least 3 × fs, since start is
    // computed with unsigned arithmetic.
    ebur128_state* st = ebur128_init ((unsigned) s.channels(), (unsigned long) fs, EBUR128_MODE_S);
    const size_t start = endSample - (size_t) (3.0 * fs);
    std::vector<float> interleaved ((endSample - start) * (size_t) s.channels());
    for (size_t i = start; i < endSample; ++i)
        for (int c = 0; c < s.channels(); ++c)
            interleaved[(i - start) * (size_t) s.channels() + (size_t) c] = s.ch[(size_t) c][i];
    // Frames are interleaved, as ebur128_add_frames_float takes them, and the count is in frames,
    // not samples.
    ebur128_add_frames_float (st, interleaved.data(), endSample - start);
    double loudness = 0.0;
    ebur128_loudness_shortterm (st, &loudness);
    ebur128_destroy (&st);
    return loudness;
}
} // namespace

// ---------------------------------------------------------------------------------------------

TEST (AutoGainMeter, FilterCoefficientsFollowTheKWeightingDefinition)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (fs);
        // The meter's factory functions are compared coefficient by coefficient with the
        // references at two rates, within 1e-6.
        const auto shelf = AutoGainMeter::makeHighShelf (fs);
        const auto hp = AutoGainMeter::makeHighPass (fs);
        const auto refShelf = referenceShelf (fs);
        const auto refHp = referenceHighPass (fs);
        for (auto [got, want] : { std::pair { shelf, refShelf }, std::pair { hp, refHp } })
        {
            EXPECT_NEAR (got.b0, want.b0, 1e-6);
            EXPECT_NEAR (got.b1, want.b1, 1e-6);
            EXPECT_NEAR (got.b2, want.b2, 1e-6);
            EXPECT_NEAR (got.a1, want.a1, 1e-6);
            EXPECT_NEAR (got.a2, want.a2, 1e-6);
        }

        // The curve itself, which catches a swapped or mis-signed stage: flat below the shelf,
        // a +4 dB plateau at the top, -13.3 dB at 20 Hz. This shelf design sits about 0.25 dB
        // lower around 1 kHz than the bilinear one of the printed 48 kHz tables.
        auto kDb = [&] (double f) { return magnitudeDb (shelf, f, fs) + magnitudeDb (hp, f, fs); };
        // The two stages' gains in dB add, so kDb is the combined weighting curve at f.
        EXPECT_NEAR (kDb (20.0), -13.32, 0.05);
        EXPECT_NEAR (kDb (100.0), -1.18, 0.05);
        EXPECT_NEAR (kDb (1000.0), 0.44, 0.02);
        EXPECT_NEAR (kDb (15000.0), 4.0, 0.02);

        // prepare builds the templates and reset puts them into all four filters.
        AutoGainMeter meter;
        prepareLikeEngine (meter, fs);
        for (const auto* f : { &View::meterInputFilters (meter)[0], &View::meterInputFilters (meter)[1], &View::meterOutputFilters (meter)[0], &View::meterOutputFilters (meter)[1] })
        {
            EXPECT_DOUBLE_EQ (f->shelf.b0, shelf.b0);
            EXPECT_DOUBLE_EQ (f->shelf.a2, shelf.a2);
            EXPECT_DOUBLE_EQ (f->highPass.b1, hp.b1);
            EXPECT_DOUBLE_EQ (f->highPass.a1, hp.a1);
        }
    }
}

TEST (AutoGainMeter, PrepareDerivesTimesAndSizesFromTheRate)
{
    struct Case
    {
        double fs;
        int window, minWindow, capacity;
        double outputStart, hold, inputStart;
    };
    // At 48 kHz: window 5 s is 240000 samples, minimum 2 s is 96000, output start 0.2 s is 9600,
    // hold 0.4 s is 19200 and input start 72000 is 1.5 s. Each expected capacity equals
    // floor(window / 256) + 2, e.g. 240000 / 256 = 937.5, so 937 + 2 = 939; at 96 kHz 1875 + 2 =
    // 1877.
    for (const Case& c : { Case { 48000.0, 240000, 96000, 939, 9600.0, 19200.0, 72000.0 },
                           Case { 44100.0, 220500, 88200, 863, 8820.0, 17640.0, 66150.0 },
                           Case { 96000.0, 480000, 192000, 1877, 19200.0, 38400.0, 144000.0 } })
    {
        SCOPED_TRACE (c.fs);
        AutoGainMeter meter;
        // Set before prepare to check that prepare keeps the delay of 300 and sizes for it instead
        // of the earlier maximum of 700.
        meter.setInputDelay (300, 700);
        prepareLikeEngine (meter, c.fs);
        EXPECT_EQ (View::meterWindowLength (meter), c.window);
        EXPECT_EQ (View::meterMinWindow (meter), c.minWindow);
        EXPECT_EQ (View::meterBlockCapacity (meter), c.capacity);
        EXPECT_EQ ((int) View::meterInputBlocks (meter).size(), c.capacity);
        EXPECT_EQ ((int) View::meterOutputBlocks (meter).size(), c.capacity);
        EXPECT_DOUBLE_EQ (View::meterOutputStartTime (meter), c.outputStart);
        EXPECT_DOUBLE_EQ (View::meterSilenceHold (meter), c.hold);
        EXPECT_DOUBLE_EQ (View::meterInputStartTime (meter), c.inputStart);
        // The -70 dB silence gate as a linear level is 10^(-70/20) ≈ 0.000316, and the -60 dB
        // quiet gate is 0.001.
        EXPECT_NEAR (View::meterSilenceThreshold (meter), 0.000316228, 1e-9);
        EXPECT_NEAR (View::meterQuietThreshold (meter), 0.001, 1e-12);
        EXPECT_DOUBLE_EQ (View::meterRmsCoefficient (meter), 1.0 - std::exp (-1.0 / (c.fs * 0.0132)));
        // prepare keeps the delay but forgets a larger maximum.
        EXPECT_EQ (View::meterDelay (meter), 300);
        EXPECT_EQ (View::meterRingSize (meter), 300);
        // 600 is twice the 300-sample ring size.
        EXPECT_EQ ((int) View::meterDelayLine (meter).size(), 600);
        EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateIdle);
        // The silence counter starts at the full hold, so a fresh meter counts as having been
        // silent through it.
        EXPECT_DOUBLE_EQ (View::meterSilenceCount (meter), c.hold);
    }
}

TEST (AutoGainMeter, SineSixDecibelsDownReadsPlusSixOnceReady)
{
    const double fs = 48000.0;
    const int delay = 256;
    for (double outputGainDb : { -6.0206, +6.0206, -12.0412 })
    {
        SCOPED_TRACE (outputGainDb);
        AutoGainMeter meter;
        prepareLikeEngine (meter, fs);
        meter.setInputDelay (delay, delay);

        const auto in = sine (1000.0, 0.4, fs, 7.0);
        const auto out = delayedScaled (in, delay, std::pow (10.0, outputGainDb / 20.0));

        int stateAt2s = -1, stateAt2_3s = -1;
        // Blocks of 480 divide both 96000 (2 s) and 110400 (2.3 s), so the callback lands exactly
        // on both checkpoints; otherwise the states would stay -1.
        feed (meter, in, out, 480, 0, in.length(), [&] (size_t done) {
            if (done == (size_t) std::lround (2.0 * fs))
                stateAt2s = View::meterState (meter);
            if (done == (size_t) std::lround (2.3 * fs))
                stateAt2_3s = View::meterState (meter);
        });

        // Collecting starts after 0.2 s of sounding output, ready 2 s of window later.
        EXPECT_EQ (stateAt2s, AutoGainMeter::stateCollecting);
        EXPECT_EQ (stateAt2_3s, AutoGainMeter::stateReady);
        EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
        // The gain read is the correction that brings the output back to the input, so an output
        // at -6.0206 dB reads +6.0206.
        EXPECT_NEAR (meter.getGainDb(), -outputGainDb, 0.05);
        EXPECT_GE (View::meterWindowSamples (meter), View::meterWindowLength (meter));
        // The window grows by whole 256-sample blocks, so it may overshoot windowLength by up to
        // 255 samples.
        EXPECT_LE (View::meterWindowSamples (meter), View::meterWindowLength (meter) + 255);
        EXPECT_FALSE (View::meterQuiet (meter));
        EXPECT_FALSE (View::meterSilent (meter));
    }
}

TEST (AutoGainMeter, AgreesWithLibebur128ShortTermLoudness)
{
    const double fs = 48000.0;
    const int delay = 256;
    const double seconds = 12.0;

    struct Case
    {
        const char* name;
        Signal input;
    };
    // The meter averages RMS amplitude where BS.1770 averages power, and its shelf differs a
    // little from the printed one; for a loudness ratio on material that repeats within the
    // windows, both still agree closely.
    std::vector<Case> cases;
    cases.push_back ({ "pink noise", pinkNoise (fs, seconds, 7) });
    cases.push_back ({ "sine sweep", repeatedSweep (fs, seconds) });
    cases.push_back ({ "drum loop", drumLoop (fs, seconds, 11) });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The output is the input through a 3 kHz low pass, 4.5 dB down and 256 samples late; the
        // meter is told of that delay so it pairs aligned samples.
        const auto out = colouredAndDelayed (c.input, fs, delay);
        AutoGainMeter meter;
        prepareLikeEngine (meter, fs);
        meter.setInputDelay (delay, delay);
        feed (meter, c.input, out, 512);

        ASSERT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
        // end rounds the length down to whole 512-sample blocks; 12 s at 48 kHz is 576000 = 1125 ×
        // 512, so here end is the full length.
        const size_t end = (c.input.length() / 512) * 512;
        // The input's 3 s window ends delay samples earlier so it covers the same material as the
        // output's; input minus output loudness is the gain libebur128 implies.
        const double reference = shortTermLoudness (c.input, fs, end - (size_t) delay) - shortTermLoudness (out, fs, end);
        EXPECT_GT (reference, 4.0); // the coloured output really is quieter
        EXPECT_NEAR (meter.getGainDb(), reference, 0.2);
    }
}

TEST (AutoGainMeter, WindowSumsMatchABruteForceRecomputation)
{
    const double fs = 48000.0;
    const int delay = 300;
    AutoGainMeter meter;
    // Set before prepare, which converts it to blocks: 0.6 s × 48000 / 256 = 112.5, expected as
    // 113.
    meter.setRecentWindow (0.6);
    prepareLikeEngine (meter, fs);
    meter.setInputDelay (delay, delay);
    ASSERT_EQ (View::meterRecentBlocks (meter), 113); // 0.6 s of 256-sample blocks

    std::mt19937 rng (1234);
    std::uniform_int_distribution<int> blockLength (1, 5000);
    std::normal_distribution<float> noise (0.0f, 0.2f);

    // The reference input level carries the same 300-sample delay the meter is given, so each side
    // lines up sample for sample with the meter's sums.
    ReferenceLevel refIn (fs, 0.0132, delay), refOut (fs, 0.0132, 0);

    // Host blocks added to the window since collection began: their level sums and lengths.
    struct HostBlock
    {
        double in, out;
        int n;
    };
    std::vector<HostBlock> added;

    const auto total = (size_t) (30.0 * fs);
    // Two channels of 5000 samples at offsets 0 and 5000, enough for the longest block drawn.
    std::vector<float> in (2 * 5000), out (2 * 5000);
    size_t done = 0;
    double phase = 0.0;
    int checks = 0;
    while (done < total)
    {
        const int n = blockLength (rng);
        double inSum = 0.0, outSum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            // Slowly varying loudness, different on each side, so block sums differ.
            phase += 1.0 / fs;
            const float env = (float) (0.6 + 0.4 * std::sin (2.0 * pi * 0.3 * phase));
            float frameIn[2], frameOut[2];
            for (int c = 0; c < 2; ++c)
            {
                frameIn[c] = env * noise (rng);
                frameOut[c] = 0.5f * noise (rng);
                in[(size_t) (c * 5000 + i)] = frameIn[c];
                out[(size_t) (c * 5000 + i)] = frameOut[c];
            }
            inSum += refIn.next (frameIn, 2);
            outSum += refOut.next (frameOut, 2);
        }
        const float* pi_[2] = { in.data(), in.data() + 5000 };
        const float* po[2] = { out.data(), out.data() + 5000 };
        const int stateBefore = View::meterState (meter);
        meter.pushInput (pi_, 2, n);
        meter.pushOutput (po, 2, n);
        done += (size_t) n;

        // A block that leaves the meter idle before and after adds nothing to the window, so it is
        // not recorded; a block during which collection starts is recorded in full.
        if (stateBefore == AutoGainMeter::stateIdle && View::meterState (meter) == AutoGainMeter::stateIdle)
            continue;
        added.push_back ({ inSum, outSum, n });

        // Brute force: cut the added host blocks into 256-sample blocks (each slice taking its
        // share of the host block's sum), then keep the newest blocks whose count leaves the
        // window between windowLength and windowLength + 255 samples.
        std::vector<std::pair<double, double>> blocks;
        double accIn = 0.0, accOut = 0.0;
        int acc = 0;
        for (const auto& b : added)
        {
            int remaining = b.n;
            while (remaining > 0)
            {
                const int m = std::min (256 - acc, remaining);
                // Each slice takes its host block's level sum in proportion to its length: 256
                // samples of a 1000-sample block with sum S contribute 0.256 × S.
                accIn += (double) m / b.n * b.in;
                accOut += (double) m / b.n * b.out;
                acc += m;
                remaining -= m;
                if (acc == 256)
                {
                    blocks.push_back ({ accIn, accOut });
                    accIn = accOut = 0.0;
                    acc = 0;
                }
            }
        }
        // windowLength / 256 rounded up: (240000 + 255) / 256 = 938 blocks, 240128 samples, at
        // most 255 above the window length.
        const size_t maxBlocks = (size_t) ((View::meterWindowLength (meter) + 255) / 256);
        const size_t kept = std::min (blocks.size(), maxBlocks);
        double wantIn = 0.0, wantOut = 0.0;
        for (size_t j = blocks.size() - kept; j < blocks.size(); ++j)
        {
            wantIn += blocks[j].first;
            wantOut += blocks[j].second;
        }

        // Samples still gathering towards the next 256-sample block are reported through the
        // accumulator count, not in the window.
        ASSERT_EQ (View::meterWindowSamples (meter), (int) kept * 256) << "after " << done << " samples";
        ASSERT_EQ (View::meterBlockCount (meter), (int) kept);
        ASSERT_EQ (View::meterAccSamples (meter), acc);
        // The tolerance is relative to the sum's size, with an absolute floor of 1e-9.
        ASSERT_NEAR (View::meterInputSum (meter), wantIn, 1e-9 * std::max (1.0, wantIn));
        ASSERT_NEAR (View::meterOutputSum (meter), wantOut, 1e-9 * std::max (1.0, wantOut));

        // The recent window: the newest blocks of the same window.
        const size_t recent = std::min (blocks.size(), (size_t) View::meterRecentBlocks (meter));
        double recentIn = 0.0, recentOut = 0.0;
        for (size_t j = blocks.size() - recent; j < blocks.size(); ++j)
        {
            recentIn += blocks[j].first;
            recentOut += blocks[j].second;
        }
        ASSERT_EQ (View::meterRecentCount (meter), (int) recent);
        ASSERT_NEAR (View::meterRecentInputSum (meter), recentIn, 1e-9 * std::max (1.0, recentIn));
        ASSERT_NEAR (View::meterRecentOutputSum (meter), recentOut, 1e-9 * std::max (1.0, recentOut));
        ++checks;
    }

    // 30 s of blocks averaging about 2500 samples is roughly 576 host blocks, so well over 100 of
    // them are checked after collection begins.
    EXPECT_GT (checks, 100);
    EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
    EXPECT_GE (View::meterWindowSamples (meter), View::meterWindowLength (meter));
    EXPECT_LE (View::meterWindowSamples (meter), View::meterWindowLength (meter) + 255);
}

TEST (AutoGainMeter, RecomputesTheWindowSumsWithinOneRingOfBlocks)
{
    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);
    const auto in = sine (700.0, 0.3, fs, 12.0);
    const auto out = delayedScaled (in, 0, 0.8);
    meter.setRecentWindow (0.6);
    // Six seconds of 256-sample blocks is enough to reach the ready state, which the next line
    // asserts before the sums are disturbed.
    feed (meter, in, out, 256, 0, (size_t) (6.0 * fs), [] (size_t) {});
    ASSERT_EQ (View::meterState (meter), AutoGainMeter::stateReady);

    auto exactSums = [&meter] (int count) {
        double sumIn = 0.0, sumOut = 0.0;
        for (int j = 0; j < count; ++j)
        {
            // Walks the ring backwards from the slot before the write position; adding 2 ×
            // capacity keeps the left operand of % non-negative for any j below capacity.
            const int slot = (View::meterBlockWrite (meter) - 1 - j + 2 * View::meterBlockCapacity (meter)) % View::meterBlockCapacity (meter);
            sumIn += View::meterInputBlocks (meter)[(size_t) slot];
            sumOut += View::meterOutputBlocks (meter)[(size_t) slot];
        }
        return std::pair { sumIn, sumOut };
    };

    // Drift that running additions and subtractions could have built up.
    View::meterInputSum (meter) += 1000.0;
    View::meterOutputSum (meter) -= 500.0;
    View::meterRecentInputSum (meter) -= 100.0;
    View::meterRecentOutputSum (meter) += 50.0;
    // blocksUntilExact is the first block after which all four running sums agree with a fresh sum
    // over the ring within 1e-6; from then on they must stay so, and that point must come within
    // one ring of blocks, 939 at 48 kHz.
    int blocksUntilExact = -1, blocks = 0;
    feed (meter, in, out, 256, (size_t) (6.0 * fs), in.length(), [&] (size_t) {
        ++blocks;
        const auto [sumIn, sumOut] = exactSums (View::meterBlockCount (meter));
        const auto [recentIn, recentOut] = exactSums (View::meterRecentCount (meter));
        const bool exact = std::abs (View::meterInputSum (meter) - sumIn) < 1e-6 && std::abs (View::meterOutputSum (meter) - sumOut) < 1e-6
                           && std::abs (View::meterRecentInputSum (meter) - recentIn) < 1e-6 && std::abs (View::meterRecentOutputSum (meter) - recentOut) < 1e-6;
        if (exact && blocksUntilExact < 0)
            blocksUntilExact = blocks;
        if (blocksUntilExact > 0)
        {
            EXPECT_TRUE (exact) << "drift came back after " << blocks << " blocks";
        }
    });
    EXPECT_GT (blocksUntilExact, 0);
    EXPECT_LE (blocksUntilExact, View::meterBlockCapacity (meter));
}

// The recent window is set in seconds before `prepare` (as the engine does) and measured in
// blocks at the rate prepared; it never reaches past the blocks the ring keeps.
TEST (AutoGainMeter, RecentWindowLengthFollowsTheRateAndStaysInsideTheRing)
{
    struct Case
    {
        double fs, seconds;
        int blocks;
    };
    // Cases cover rounding at three rates (44100 × 0.6 / 256 = 103.36, so 103), a 100 s request
    // held to 937, two blocks short of the 939-block ring, and zero, negative or NaN seconds,
    // which give one block.
    for (const auto& c : { Case { 48000.0, 0.6, 113 }, Case { 44100.0, 0.6, 103 }, Case { 96000.0, 0.6, 225 },
                           Case { 48000.0, 100.0, 937 }, Case { 48000.0, 0.0, 1 }, Case { 48000.0, -1.0, 1 },
                           Case { 48000.0, std::nan (""), 1 } })
    {
        SCOPED_TRACE (testing::Message() << c.fs << " Hz, " << c.seconds << " s");
        AutoGainMeter meter;
        meter.setRecentWindow (c.seconds);
        prepareLikeEngine (meter, c.fs);
        EXPECT_EQ (View::meterRecentBlocks (meter), c.blocks);
        EXPECT_LE (View::meterRecentBlocks (meter), View::meterBlockCapacity (meter) - 2);
        EXPECT_EQ (View::meterRecentCount (meter), 0);
        EXPECT_EQ (meter.getRecentGainDb(), 0.0f);
    }
}

// After a change of the output's level the recent window reads the new correction once it has
// passed, while the whole window still averages both; a quiet stretch shows in the recent window
// long before it shows in the whole one.
TEST (AutoGainMeter, RecentWindowReadsALevelChangeThatTheWholeWindowStillAverages)
{
    const double fs = 48000.0;
    const int delay = 256;
    AutoGainMeter meter;
    meter.setRecentWindow (0.6);
    prepareLikeEngine (meter, fs);
    meter.setInputDelay (delay, delay);

    auto in = sine (1000.0, 0.4, fs, 9.0);
    auto out = delayedScaled (in, delay, 0.5); // -6 dB
    // Output at half the input reads +6.02 dB; from 6 s the output is halved again (+12.04 dB),
    // starting delay samples later so the change lines up with the input, and from 8 s the input
    // is scaled by 0.0025.
    const auto change = (size_t) (6.0 * fs), quietFrom = (size_t) (8.0 * fs);
    for (auto& channel : out.ch)
        for (size_t i = change + (size_t) delay; i < channel.size(); ++i)
            channel[i] *= 0.5f; // -12 dB from the change on
    for (auto& channel : in.ch)
        for (size_t i = quietFrom; i < channel.size(); ++i)
            channel[i] *= 0.0025f; // -66 dBFS: quiet, not silent

    feed (meter, in, out, 512, 0, change, [] (size_t) {});
    ASSERT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
    EXPECT_NEAR (meter.getRecentGainDb(), 6.02, 0.05);
    EXPECT_NEAR (meter.getGainDb(), 6.02, 0.05);

    // 0.7 s after the change is longer than the 0.6 s recent window, so that window holds only the
    // new level, while the 5 s window still mixes both and reads between 6.5 and 11 dB.
    feed (meter, in, out, 512, change, change + (size_t) (0.7 * fs), [] (size_t) {});
    EXPECT_NEAR (meter.getRecentGainDb(), 12.04, 0.05);
    EXPECT_GT (meter.getGainDb(), 6.5);
    EXPECT_LT (meter.getGainDb(), 11.0);

    // Feeding 0.9 s into the quiet input fills the recent window with quiet blocks while the whole
    // window still holds mostly loud ones.
    feed (meter, in, out, 512, change + (size_t) (0.7 * fs), quietFrom + (size_t) (0.9 * fs), [] (size_t) {});
    EXPECT_FALSE (View::meterSilent (meter));
    EXPECT_TRUE (meter.isRecentWindowQuiet());
    EXPECT_FALSE (View::meterQuiet (meter));

    // clearWindows empties the recent window, which resets its gain to 0 and its quiet flag.
    meter.clearWindows();
    EXPECT_EQ (View::meterRecentCount (meter), 0);
    EXPECT_EQ (meter.getRecentGainDb(), 0.0f);
    EXPECT_FALSE (meter.isRecentWindowQuiet());
}

TEST (AutoGainMeter, SilentInputAddsNothingAndEmptiesTheWindowAfterTheHold)
{
    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);

    const auto loud = sine (440.0, 0.3, fs, 3.0);
    // Identical input and output read 0 dB once ready; 3 s covers the 0.2 s output start and the 2
    // s minimum window.
    feed (meter, loud, loud, 256);
    ASSERT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
    EXPECT_NEAR (meter.getGainDb(), 0.0, 1e-6);

    // -80 dB: below the silence gate once the smoothed level has decayed.
    const auto faint = sine (440.0, 0.0001, fs, 1.0);
    int windowWhenSilent = -1;
    bool grewWhileSilent = false;
    double silentSamples = 0.0;
    bool wentIdleEarly = false;
    // Blocks before the meter first reports silence are skipped; from then the callback records
    // the window size, flags any growth, and flags an idle state reached before 19200 silent
    // samples, the 0.4 s hold.
    feed (meter, faint, faint, 256, 0, faint.length(), [&] (size_t) {
        if (! View::meterSilent (meter))
            return;
        if (windowWhenSilent < 0)
            windowWhenSilent = View::meterWindowSamples (meter);
        silentSamples += 256;
        if (View::meterWindowSamples (meter) > windowWhenSilent)
            grewWhileSilent = true;
        if (View::meterState (meter) == AutoGainMeter::stateIdle && silentSamples < View::meterSilenceHold (meter))
            wentIdleEarly = true;
    });

    EXPECT_GT (windowWhenSilent, 0);
    EXPECT_FALSE (grewWhileSilent);
    EXPECT_FALSE (wentIdleEarly);
    EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateIdle);
    EXPECT_EQ (View::meterWindowSamples (meter), 0);
    EXPECT_EQ (meter.getGainDb(), 0.0f);
}

TEST (AutoGainMeter, SoundingInputWithSilentOutputStartsAfterTheInputTime)
{
    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);

    const auto in = sine (1000.0, 0.3, fs, 4.0);
    const Signal out (2, in.length()); // all zeros
    int stateAt1_4s = -1, stateAt1_6s = -1;
    // Blocks of 400 divide both 67200 (1.4 s) and 76800 (1.6 s); the input start time is 1.5 s at
    // 48 kHz, so the state must change between the two checks.
    feed (meter, in, out, 400, 0, in.length(), [&] (size_t done) {
        if (done == (size_t) std::lround (1.4 * fs))
            stateAt1_4s = View::meterState (meter);
        if (done == (size_t) std::lround (1.6 * fs))
            stateAt1_6s = View::meterState (meter);
    });

    EXPECT_EQ (stateAt1_4s, AutoGainMeter::stateIdle);
    EXPECT_EQ (stateAt1_6s, AutoGainMeter::stateCollecting);
    EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
    EXPECT_EQ (View::meterOutputSum (meter), 0.0);
    // With a zero output sum the expected gain divides the input sum by 1e-20, so it is finite but
    // very large, above 300 dB.
    EXPECT_NEAR (meter.getGainDb(), 20.0 * std::log10 (View::meterInputSum (meter) / 1e-20), 1e-3);
    EXPECT_GT (meter.getGainDb(), 300.0f);
}

TEST (AutoGainMeter, OutputWithoutAMatchingInputBlockIsIgnored)
{
    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);
    const auto s = sine (1000.0, 0.3, fs, 1.0);
    const float* p[2];
    s.pointers (0, p);

    // Output pushed with no input before it must leave both the output mean square and the active
    // input count at zero.
    meter.pushOutput (p, 2, 256);
    EXPECT_DOUBLE_EQ (View::meterOutputMeanSquare (meter), 0.0);
    EXPECT_DOUBLE_EQ (View::meterInputActive (meter), 0.0);

    meter.pushInput (p, 2, 256);
    meter.pushOutput (p, 2, 256);
    const double afterPair = View::meterOutputMeanSquare (meter);
    const double activeAfterPair = View::meterInputActive (meter);
    EXPECT_GT (afterPair, 0.0);
    // The active input count equals the 256 input samples of the pair.
    EXPECT_DOUBLE_EQ (activeAfterPair, 256.0);

    meter.pushOutput (p, 2, 256); // second output for the same input
    EXPECT_DOUBLE_EQ (View::meterOutputMeanSquare (meter), afterPair);
    EXPECT_DOUBLE_EQ (View::meterInputActive (meter), activeAfterPair);
}

TEST (AutoGainMeter, NonFiniteSamplesDoNotPoisonTheMeasurement)
{
    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);
    meter.setInputDelay (256, 256);

    auto in = sine (1000.0, 0.4, fs, 8.0);
    auto out = delayedScaled (in, 256, 0.5);
    // NaN on the input and ±infinity on the output at three places each, offset by 7 and 9
    // samples; the meter must still read the 6.02 dB of the 0.5 scaling.
    for (size_t i : { (size_t) 1000, (size_t) 50000, (size_t) 150000 })
    {
        in.ch[0][i] = std::numeric_limits<float>::quiet_NaN();
        out.ch[1][i + 7] = std::numeric_limits<float>::infinity();
        out.ch[0][i + 9] = -std::numeric_limits<float>::infinity();
    }
    feed (meter, in, out, 256);

    EXPECT_TRUE (std::isfinite (View::meterInputSum (meter)));
    EXPECT_TRUE (std::isfinite (View::meterOutputSum (meter)));
    EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateReady);
    EXPECT_NEAR (meter.getGainDb(), 6.02, 0.05);
}

TEST (AutoGainMeter, FeedsAndResetsWithoutHeapOrLocks)
{
    if (! aureline::test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    const double fs = 48000.0;
    AutoGainMeter meter;
    prepareLikeEngine (meter, fs);
    // A delay of 1280 with a maximum of 2304, set before counting starts.
    meter.setInputDelay (1280, 2304);
    const auto in = pinkNoise (fs, 6.0, 3);
    const auto out = delayedScaled (in, 1280, 0.7);

    long heap = 0, locks = 0;
    {
        aureline::test::AllocationCounter counter;
        size_t pos = 0;
        int n = 1;
        while (pos + 5000 < in.length())
        {
            const float* pi_[2];
            const float* po[2];
            in.pointers (pos, pi_);
            out.pointers (pos, po);
            meter.pushInput (pi_, 2, n);
            meter.pushOutput (po, 2, n);
            pos += (size_t) n;
            // n cycles through lengths from 1 to 4999, and the loop stops 5000 samples before the
            // end, so every block lies inside the signal.
            n = n * 7 % 4999 + 1;
        }
        (void) meter.getGainDb();
        // A delay of 2000, within the 2304 maximum, is written directly so that clearWindows and
        // reset run with a changed delay while the counter watches.
        View::meterDelay (meter) = 2000;
        meter.clearWindows();
        meter.reset();
        heap = counter.heapCalls();
        locks = counter.locks();
    }
    EXPECT_EQ (View::meterState (meter), AutoGainMeter::stateIdle);
    EXPECT_EQ (heap, 0);
    EXPECT_EQ (locks, 0);
}
