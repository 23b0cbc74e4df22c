#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "core/AurelineProcessor.h"
#include "core/engine/ResampledPath.h"
#include "core/engine/ResamplingFilter.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ToneMeasurement.h"
#include "tests/support/TestRuntime.h"

// The families that run the network at twice or half the host rate, measured through the whole
// processor as a host hears them: what the 2:1 resampling folds into the band, whether the
// response depends on where in the sample grid a sound starts, and whether the latency the host
// is told is the one it gets.

using aureline::AurelineProcessor;
using aureline::test::ModelBundle;

namespace
{
    using aureline::test::amplitudeAt;
    using aureline::test::decibels;
    constexpr double pi = 3.14159265358979323846;

    std::unique_ptr<ModelBundle> makeCurrentBundle (const std::string& hyper, const std::string& audio)
    {
        auto bundle = std::make_unique<ModelBundle>();
        bundle->installEverywhere (hyper, audio);
        EXPECT_TRUE (aureline::test::loadOnnxRuntime());
        return bundle;
    }

    std::unique_ptr<ModelBundle> makeIdentityBundle()
    {
        return makeCurrentBundle (aureline::test::testModelPath ("identity_hyper.onnx"),
                                  aureline::test::testModelPath ("identity_audio.onnx"));
    }

    /** An offline processor (so the network is loaded before the first block needs it),
        stereo, prepared for the rate and block length. */
    std::unique_ptr<AurelineProcessor> makeProcessor (const ModelBundle& bundle, double rate, int block)
    {
        auto processor = std::make_unique<AurelineProcessor> (aureline::ProcessorEnvironment { bundle.moduleFolder(), {} });
        processor->setNonRealtime (true);
        processor->setPlayConfigDetails (2, 2, rate, block);
        processor->prepareToPlay (rate, block);
        return processor;
    }

    /** Plays `input` on both channels in blocks of `block` samples; returns channel 0. */
    std::vector<float> render (AurelineProcessor& processor, const std::vector<float>& input, int block)
    {
        std::vector<float> out;
        out.reserve (input.size());
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, block);
        for (size_t done = 0; done < input.size(); done += (size_t) block)
        {
            const int n = (int) std::min ((size_t) block, input.size() - done);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                std::copy (input.begin() + (long) done, input.begin() + (long) done + n, buffer.getWritePointer (c));
            processor.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }
        return out;
    }

    std::vector<float> tone (double frequency, double rate, float amplitude, int length)
    {
        std::vector<float> x ((size_t) length);
        for (int i = 0; i < length; ++i)
            x[(size_t) i] = amplitude * (float) std::sin (2.0 * pi * frequency * i / rate);
        return x;
    }


    struct ResampledPathFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };
} // namespace

// Down to the model rate, everything above the model rate's Nyquist frequency must be gone
// before the sample rate halves, or it folds into the band: a 90 kHz tone at -6 dBFS at 192 kHz
// would come out at 6 kHz. Back down from the model rate at 22.05 and 24 kHz, the network's own
// harmonics above the host's Nyquist frequency must be gone likewise: through a saturating
// network a 5 kHz tone has a third harmonic at 15 kHz, which an unfiltered halving folds to
// 7.05 kHz (9 kHz at 24 kHz), where no harmonic of 5 kHz lies. Neither may reach -90 dB.
TEST_F (ResampledPathFixture, FoldedComponentsStayBelowMinus90dBAtEveryResampledRate)
{
    aureline::test::TemporaryFolder models ("aureline-saturating-models");
    ASSERT_EQ (aureline::test::runSupportScript ("make_saturating_models.py", { models.path() }), 0);

    struct Case
    {
        double rate;
        int block;
        bool saturating;
        double toneFrequency;
        double foldedFrequency;
    };
    const Case cases[] = {
        { 192000.0, 512, false, 90000.0, 6000.0 }, { 192000.0, 37, false, 90000.0, 6000.0 },
        { 176400.0, 1024, false, 82200.0, 6000.0 }, { 176400.0, 441, false, 70000.0, 18200.0 },
        { 22050.0, 512, true, 5000.0, 7050.0 },     { 22050.0, 1, true, 5000.0, 7050.0 },
        { 24000.0, 100, true, 5000.0, 9000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, block " << c.block << ", tone " << c.toneFrequency);
        const auto bundle = c.saturating ? makeCurrentBundle (models.file ("saturate_hyper.onnx"), models.file ("saturate_audio.onnx"))
                                         : makeIdentityBundle();
        auto processor = makeProcessor (*bundle, c.rate, c.block);

        // Half a second of tone; the last 16384 samples are measured, well after every fade.
        const int length = std::max ((int) (0.5 * c.rate), 16384 + 4096 + processor->getLatencySamples());
        const auto out = render (*processor, tone (c.toneFrequency, c.rate, 0.5f, length), c.block);
        const int from = length - 16384;

        // Ultrasonic tones: relative to the tone itself. Harmonics: relative to what comes out
        // at the tone's frequency (the saturating network's fundamental).
        const double reference = c.saturating ? amplitudeAt (out, from, 16384, c.toneFrequency, c.rate) : 0.5;
        ASSERT_GT (reference, 0.1);
        const double folded = decibels (amplitudeAt (out, from, 16384, c.foldedFrequency, c.rate) / reference);
        std::printf ("folded component at %.0f Hz, %.0f Hz / block %d: %.1f dB\n", c.foldedFrequency, c.rate, c.block, folded);
        EXPECT_LT (folded, -90.0);
    }
}

// With the pass-through network the processor is a linear system, and with proper filters it is
// time-invariant at the host rate too: an impulse on an even and on an odd host sample comes out
// the same (the difference, the aliased part, below -90 dB of the impulse), centred on exactly
// the reported latency, for any block length. A second preparation starts from silence, so the
// same input gives the same output again (to within what the silence gate, whose state differs
// between the two runs, may hold back of the filters' faintest tails: -114 dB).
TEST_F (ResampledPathFixture, ImpulseResponseIsCentredOnTheReportedLatencyAtEvenAndOddPositions)
{
    struct Case
    {
        double rate;
        int block;
        int latency;
    };
    const Case cases[] = { { 192000.0, 512, 638 }, { 192000.0, 1, 638 },  { 176400.0, 333, 638 },
                           { 176400.0, 4096, 638 }, { 24000.0, 512, 191 }, { 22050.0, 99, 191 } };
    const auto bundle = makeIdentityBundle();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, block " << c.block);
        auto processor = makeProcessor (*bundle, c.rate, c.block);
        const int latency = processor->getLatencySamples();
        EXPECT_EQ (latency, c.latency);

        // After the first blocks (in which the engine learns that the input is stereo), far
        // enough apart that the responses never overlap; the second starts on an odd sample.
        // The input ends in noise, so the filters hold a history when the processor is prepared
        // again.
        const int span = 2 * latency;
        const int first = 3 * 4096, second = first + 4 * span + 1, length = second + 3 * span;
        std::vector<float> input ((size_t) length, 0.0f);
        input[(size_t) first] = 0.5f;
        input[(size_t) second] = 0.5f;
        juce::Random random (7);
        for (int i = length - 300; i < length; ++i)
            input[(size_t) i] = random.nextFloat() - 0.5f;
        const auto out = render (*processor, input, c.block);

        for (int at : { first, second })
        {
            const auto begin = out.begin() + at, end = out.begin() + at + span;
            const auto peak = std::max_element (begin, end, [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (peak - begin, latency) << "impulse at " << at;
            EXPECT_GT (*peak, 0.2f);
        }
        double worst = 0.0;
        for (int k = -latency; k < span; ++k)
            worst = std::max (worst, (double) std::abs (out[(size_t) (first + k)] - out[(size_t) (second + k)]));
        std::printf ("even/odd difference at %.0f Hz / block %d: %.1f dB\n", c.rate, c.block, decibels (worst / 0.5));
        EXPECT_LT (decibels (worst / 0.5), -90.0);

        processor->prepareToPlay (c.rate, c.block);
        const auto again = render (*processor, input, c.block);
        for (int i = 0; i < length; ++i)
            ASSERT_NEAR (again[(size_t) i], out[(size_t) i], 1e-6f) << "after a second preparation, sample " << i;
    }
}

// A reset forgets everything the filters and the staging held, also when it comes between the two
// halves of a chunk (the engine starts its streams afresh there when the stream count changes):
// that chunk then comes out silent, and from the next chunk on the output is exactly a fresh
// path's. The network is left out: the model-rate samples go back unchanged.
TEST (ResampledPathAlone, ResetStartsFromSilenceEvenBetweenTheHalvesOfAChunk)
{
    auto playChunk = [] (aureline::ResampledPath& path, std::vector<float>& samples, bool resetInside, double ratio) {
        juce::AudioBuffer<float> chunk (1, (int) samples.size());
        std::copy (samples.begin(), samples.end(), chunk.getWritePointer (0));
        path.toModelRate (chunk);
        if (resetInside)
            path.reset (ratio);
        path.fromModelRate (chunk);
        std::copy (chunk.getReadPointer (0), chunk.getReadPointer (0) + chunk.getNumSamples(), samples.begin());
    };

    for (double ratio : { 2.0, 0.5 })
        for (int length : { 1, 37, 512 })
            for (bool betweenHalves : { false, true })
            {
                SCOPED_TRACE (testing::Message() << "ratio " << ratio << ", chunks of " << length << (betweenHalves ? ", reset inside a chunk" : ""));
                aureline::ResampledPath used, fresh;
                for (auto* path : { &used, &fresh })
                {
                    path->allocate (512);
                    path->reset (ratio);
                }

                juce::Random random (3);
                const int noiseChunks = 1 + 1001 / length;
                for (int n = 0; n < noiseChunks; ++n)
                {
                    std::vector<float> noise ((size_t) length);
                    for (auto& x : noise)
                        x = random.nextFloat() - 0.5f;
                    const bool last = n == noiseChunks - 1;
                    playChunk (used, noise, betweenHalves && last, ratio);
                    if (betweenHalves && last)
                    {
                        for (float x : noise)
                        {
                            ASSERT_EQ (x, 0.0f);
                        }
                    }
                }
                if (! betweenHalves)
                    used.reset (ratio);

                for (int n = 0; n < 1 + 1500 / length; ++n)
                {
                    std::vector<float> a ((size_t) length, 0.0f);
                    if (n == 0)
                        a[0] = 0.5f;
                    auto b = a;
                    playChunk (used, a, false, ratio);
                    playChunk (fresh, b, false, ratio);
                    for (int i = 0; i < length; ++i)
                        ASSERT_EQ (a[(size_t) i], b[(size_t) i]) << "chunk " << n << ", sample " << i;
                }
            }
}

// The filter both directions share: flat within 0.01 dB up to 0.2 of the higher rate (38.4 kHz at
// 192 kHz, 8.8 kHz at 22.05 kHz), and at least 100 dB down from the lower rate's Nyquist
// frequency up, so nothing folds.
TEST (ResampledPathFilter, KeepsThePassbandAndClosesFromAQuarterOfTheHigherRate)
{
    for (double f = 0.0; f <= 0.2; f += 0.001)
        ASSERT_NEAR (aureline::ResamplingFilter::magnitudeAt (f), 1.0, 0.0012) << f;
    for (double f = 0.25; f <= 0.5; f += 0.0005)
        ASSERT_LT (decibels (aureline::ResamplingFilter::magnitudeAt (f)), -100.0) << f;
}
