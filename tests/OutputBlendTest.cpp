#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "core/output/OutputBlend.h"

// The blend alone, judged by the audio it makes from signals whose every sample the test knows:
// the dry path and its cross-fade when the latency moves, the wet/dry fade, the bridge where the
// network's output stops, and the fade at a change of path. Each is played in host blocks of
// many lengths, down to one sample; the processor's tests hear the same through real networks.

using aureline::OutputBlend;

namespace
{
    constexpr double pi = 3.14159265358979323846;

    using Signal = std::function<float (int channel, long index)>;

    /** What the processor hands a blend, sample by sample. */
    struct Playback
    {
        double rate = 48000.0;
        int delay = 0;           // the reported latency the dry path follows
        float wetShareAtStart = 1.0f;
        bool wetWanted = true;   // the processor's wish, the same for every block
        Signal input;            // the host's input (the dry path is it, delayed)
        Signal wet;              // the engine's output while it is the network's
        long cut = -1;           // the first sample that is not the network's; the engine's
                                 // silence from there on (-1: every sample is the network's)
        bool blockAtCut = false; // a block begins at the cut, whatever the lengths
        int oldPathSamples = 0;  // a change of path in the first block: the old path's samples
    };

    /** Plays `total` samples of both channels through a blend prepared for blocks of up to 4096,
        in blocks of the lengths given (repeated). */
    std::vector<float> play (const Playback& p, const std::vector<int>& lengths, long total, int channel = 0)
    {
        OutputBlend blend;
        blend.prepare (p.rate, std::max (p.delay, 1), 4096);
        blend.jumpTo (p.wetShareAtStart);
        juce::AudioBuffer<float> input (2, 4096), buffer (2, 4096);
        std::vector<float> out;
        size_t next = 0;
        for (long start = 0; start < total; start += (long) input.getNumSamples())
        {
            long length = std::min ((long) lengths[next++ % lengths.size()], total - start);
            if (p.blockAtCut && start < p.cut && p.cut < start + length)
                length = p.cut - start;
            const int n = (int) length;
            input.setSize (2, n, false, false, true);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < n; ++k)
                {
                    const long i = start + k;
                    input.setSample (c, k, p.input (c, i));
                    buffer.setSample (c, k, p.cut >= 0 && i >= p.cut ? 0.0f : p.wet (c, i));
                }
            blend.writeDryPath (input, n, p.delay, -1);
            if (start == 0 && p.oldPathSamples > 0)
                blend.fadeOutBeforePathChange (p.oldPathSamples);
            const int firstMissing = p.cut >= 0 ? (int) std::clamp (p.cut - start, 0L, (long) n) : n;
            blend.mix (buffer, n, firstMissing, p.wetWanted);
            out.insert (out.end(), buffer.getReadPointer (channel), buffer.getReadPointer (channel) + n);
        }
        return out;
    }

    Signal tone (double hz, double rate, float amplitude)
    {
        return [=] (int channel, long i) {
            return amplitude * (float) std::sin (2.0 * pi * hz * (double) i / rate + 0.5 * channel);
        };
    }

    double worstSecondDifference (const std::vector<float>& x, long from, long to)
    {
        double worst = 0.0;
        for (long i = std::max (from, 1L); i + 1 < std::min (to, (long) x.size()); ++i)
            worst = std::max (worst, std::abs ((double) x[(size_t) i + 1] - 2.0 * x[(size_t) i] + x[(size_t) i - 1]));
        return worst;
    }

    const std::vector<std::vector<int>> blockPatterns = { { 1 }, { 7 }, { 64 }, { 333 }, { 512 }, { 1024 }, { 1600 }, { 4096 }, { 4096, 1, 100 } };

    std::string describe (const std::vector<int>& lengths)
    {
        std::string text = "blocks of";
        for (const int n : lengths)
            text += " " + std::to_string (n);
        return text;
    }
} // namespace

// The dry path is the input delayed by the latency, whatever the blocks; when the latency moved
// before a block, that block goes from the old delay to the new one in even steps, (k + 1) / n
// at its k-th sample, and the next block plays the new delay alone. Played out through
// `playDryPath`, as while the engine does not run.
TEST (OutputBlend, TheDryPathIsTheDelayedInputAndCrossFadesOverOneBlockWhenTheLatencyMoves)
{
    const struct
    {
        int before, after, block;
    } cases[] = { { 256, 768, 512 }, { 768, 256, 512 }, { 0, 100, 64 }, { 5, 17, 1 }, { 300, 300, 128 } };
    // Sample i of the input is i itself: a float holds it exactly.
    auto at = [] (long i) { return i >= 0 ? (float) i : 0.0f; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.before << " to " << c.after << " samples, blocks of " << c.block);
        OutputBlend blend;
        blend.prepare (48000.0, 1024, c.block);
        juce::AudioBuffer<float> buffer (1, c.block);
        long played = 0;
        auto playBlock = [&] (int delay, int previousDelay) {
            for (int k = 0; k < c.block; ++k)
                buffer.setSample (0, k, at (played + k));
            blend.writeDryPath (buffer, c.block, delay, previousDelay);
            blend.playDryPath (buffer, c.block);
            played += c.block;
        };
        while (played < 1024 + c.block)
            playBlock (c.before, -1);

        const long start = played;
        playBlock (c.after, c.before);
        const float step = 1.0f / (float) c.block;
        for (int k = 0; k < c.block; ++k)
        {
            const float older = at (start + k - c.before), newer = at (start + k - c.after);
            EXPECT_FLOAT_EQ (buffer.getSample (0, k), older + (newer - older) * (float) (k + 1) * step) << k;
        }
        playBlock (c.after, -1);
        for (int k = 0; k < c.block; ++k)
            EXPECT_EQ (buffer.getSample (0, k), at (start + c.block + k - c.after)) << k;
    }

    for (const auto& lengths : blockPatterns)
    {
        SCOPED_TRACE (describe (lengths));
        Playback p;
        p.delay = 300;
        p.input = [] (int channel, long i) { return (float) (channel == 0 ? i : -i); };
        p.wet = p.input;
        p.cut = 0; // the engine never made a sample: the output is the dry path
        const auto out = play (p, lengths, 9000, 1);
        for (long i = 0; i < 9000; ++i)
            ASSERT_EQ (out[(size_t) i], i >= 300 ? -(float) (i - 300) : 0.0f) << i;
    }
}

// The wet/dry fade takes 50 ms at any block length and has no corner anywhere: the wet gain
// follows 3p² - 2p³ of a linear ramp sample by sample, so the output's second difference stays
// near the curve's own, 6 / N² of the wet-dry difference for a fade of N samples, against the
// 1 / N a linear gain makes at each end (or a ramp that bends where a block ends). Wet 1, dry 0:
// the output is the wet gain itself. Both ways, at 48 and 192 kHz.
TEST (OutputBlend, TheWetDryFadeTakesFiftyMillisecondsWithoutACornerAtAnyBlockLength)
{
    for (const double rate : { 48000.0, 192000.0 })
        for (const bool fadeIn : { true, false })
            for (const auto& lengths : blockPatterns)
            {
                SCOPED_TRACE (testing::Message() << rate << " Hz, " << (fadeIn ? "in, " : "out, ") << describe (lengths));
                const long fade = (long) (0.05 * rate);
                Playback p;
                p.rate = rate;
                p.wetShareAtStart = fadeIn ? 0.0f : 1.0f;
                p.wetWanted = fadeIn;
                p.input = [] (int, long) { return 0.0f; };
                p.wet = [] (int, long) { return 1.0f; };
                const auto out = play (p, lengths, 2 * fade + 4096);

                EXPECT_EQ (out[0], fadeIn ? 0.0f : 1.0f);
                for (long i = 1; i < (long) out.size(); ++i)
                    ASSERT_TRUE (fadeIn ? out[(size_t) i] >= out[(size_t) i - 1] : out[(size_t) i] <= out[(size_t) i - 1]) << i;
                // Where the output reaches the end and stays there: 50 ms on (a wet gain within
                // rounding of 1 is 1 a sample sooner).
                long end = (long) out.size();
                while (end > 0 && out[(size_t) end - 1] == (fadeIn ? 1.0f : 0.0f))
                    --end;
                EXPECT_LE (end, fade);
                EXPECT_GE (end, fade - 1);

                // The curve's own, and what rounding a float near 1 adds to a second difference.
                const double curve = 6.0 / ((double) fade * (double) fade), rounding = 4.0 * std::ldexp (1.0, -24);
                const double worst = worstSecondDifference (out, 0, (long) out.size());
                EXPECT_LE (worst, 1.5 * curve + rounding) << "a corner of " << worst * (double) fade << " / N";
            }
}

// Where the network's output stops while the output is wet, the output is the dry path plus a
// bridge that continues the difference wet - dry from its last value e0 and slope s0 as
// (e0 + (s0 + e0 / T) t) exp (-t / T), T = 5 ms: it leaves the wet signal without a step or a
// corner and meets the dry path where that curve dies away, however many blocks the gap lasts and
// however long they are. The difference here is a 30 Hz tone, whose slope the bridge can follow
// within the difference's own size. The gap begins with a block (one that began before it would
// start the fade to dry first, which depends on where the block began).
TEST (OutputBlend, TheBridgeContinuesTheWetSignalsValueAndSlopeAndDiesAwayOverFiveMilliseconds)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        Playback p;
        p.rate = rate;
        p.input = tone (100.0, rate, 0.25f);
        const auto difference = tone (30.0, rate, 0.2f);
        p.wet = [&] (int c, long i) { return p.input (c, i) + difference (c, i); };
        // 0.2 s: the difference rises through 0 on one channel and stands at half its size on
        // the other, so the bridge first grows on both.
        p.cut = (long) (0.2 * rate);
        p.blockAtCut = true;
        const double T = 0.005 * rate;
        // After 20 T the bridge is over, with the block it ends in.
        const long over = p.cut + (long) (20.0 * T), total = over + 4096 + 1000;
        for (int c = 0; c < 2; ++c)
        {
            const double e0 = (double) p.wet (c, p.cut - 1) - p.input (c, p.cut - 1);
            const double s0 = e0 - ((double) p.wet (c, p.cut - 2) - p.input (c, p.cut - 2));
            std::vector<float> first;
            for (const auto& lengths : blockPatterns)
            {
                SCOPED_TRACE (testing::Message() << rate << " Hz, channel " << c << ", " << describe (lengths));
                const auto out = play (p, lengths, total, c);
                for (long i = 0; i < p.cut; ++i)
                    ASSERT_EQ (out[(size_t) i], p.wet (c, i)) << "the wet signal before the bridge, " << i;
                for (long i = p.cut; i < over; ++i)
                {
                    const double t = (double) (i - p.cut + 1);
                    const double bridge = (e0 + (s0 + e0 / T) * t) * std::exp (-t / T);
                    ASSERT_NEAR (out[(size_t) i], p.input (c, i) + bridge, 1.0e-6) << i - p.cut << " samples into the bridge";
                }
                for (long i = over + 4096; i < total; ++i)
                    ASSERT_EQ (out[(size_t) i], p.input (c, i)) << "not the dry path alone " << i - p.cut << " samples on";
                if (first.empty())
                    first = out;
                for (long i = 0; i < over; ++i)
                    ASSERT_EQ (out[(size_t) i], first[(size_t) i]) << "differs from blocks of one at " << i;
            }
        }
    }
}

// Where the difference is steep (a 2 kHz tone, noise), carrying its slope on for 5 ms would take
// the output far beyond both signals: the bridge dies away sooner, so that it never strays from
// the dry path further than the wet signal did in the last 100 ms. The same at any block length.
TEST (OutputBlend, TheBridgeNeverStraysFromTheDryPathFurtherThanTheWetSignalWent)
{
    constexpr double rate = 48000.0;
    std::vector<float> noise (48000);
    std::mt19937 random (5);
    std::uniform_real_distribution<float> uniform (-0.25f, 0.25f);
    for (auto& v : noise)
        v = uniform (random);
    const Signal steep[] = { tone (2000.0, rate, 0.25f), [&] (int c, long i) { return noise[(size_t) (i * 2 + c) % noise.size()]; } };
    for (const auto& difference : steep)
        for (const long cut : { 9601L, 12000L, 14123L })
        {
            Playback p;
            p.input = tone (100.0, rate, 0.25f);
            p.wet = [&] (int c, long i) { return p.input (c, i) + difference (c, i); };
            p.cut = cut;
            for (const auto& lengths : blockPatterns)
                for (int c = 0; c < 2; ++c)
                {
                    SCOPED_TRACE (testing::Message() << "cut at " << cut << ", channel " << c << ", " << describe (lengths));
                    const auto out = play (p, lengths, cut + 4800, c);
                    double before = 0.0, during = 0.0;
                    for (long i = cut - 4800; i < cut; ++i)
                        before = std::max (before, std::abs ((double) difference (c, i)));
                    for (long i = cut; i < cut + 4800; ++i)
                        during = std::max (during, std::abs ((double) out[(size_t) i] - p.input (c, i)));
                    EXPECT_LE (during, before + 1.0e-6);
                    // It leaves from where the output was (the wet signal, or the fade to dry a
                    // block with a gap starts) without a step larger than the output's own.
                    auto offDry = [&] (long i) { return (double) out[(size_t) i] - p.input (c, i); };
                    double largestStep = 0.0;
                    for (long i = cut - 4800; i < cut; ++i)
                        largestStep = std::max (largestStep, std::abs (offDry (i) - offDry (i - 1)));
                    EXPECT_LE (std::abs (offDry (cut) - offDry (cut - 1)), largestStep + 1.0e-6);
                }
        }
}

// Samples the engine did not make that equal the dry path anyway (silence on both sides, as a
// bounce starts with the fresh streams' silent start) hide nothing: no bridge starts and the wet
// share stays, so the wet signal plays from its first sample.
TEST (OutputBlend, MissingSamplesThatEqualTheDryPathChangeNothing)
{
    for (const auto& lengths : blockPatterns)
    {
        SCOPED_TRACE (describe (lengths));
        const long silence = 5000;
        auto signal = tone (440.0, 48000.0, 0.5f);
        OutputBlend blend;
        blend.prepare (48000.0, 256, 4096);
        blend.jumpTo (1.0f);
        juce::AudioBuffer<float> input (2, 4096), buffer (2, 4096);
        size_t next = 0;
        for (long start = 0; start < 2 * silence;)
        {
            const int n = lengths[next++ % lengths.size()];
            input.setSize (2, n, false, false, true);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < n; ++k)
                {
                    input.setSample (c, k, start + k < silence ? 0.0f : signal (c, start + k));
                    buffer.setSample (c, k, start + k < silence ? 0.0f : 2.0f * signal (c, start + k));
                }
            blend.writeDryPath (input, n, 0, -1);
            // The engine reports blocks of its silent start as not its own.
            blend.mix (buffer, n, start + n <= silence ? 0 : n, true);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < n; ++k)
                    ASSERT_EQ (buffer.getSample (c, k), start + k < silence ? 0.0f : 2.0f * signal (c, start + k)) << start + k;
            start += n;
        }
    }
}

// When the engine moved to another path within a block with no fade before it, its output after
// the samples the old path had computed belongs to the new path's timing: the wet share leaves
// over just those samples, along 3p² - 2p³ (no corner where it starts), and the output is the dry
// path from the old path's last sample on, in that block and the next ones, whatever their
// lengths. Then the wet signal stays away until the ordinary fade brings it back.
TEST (OutputBlend, ThePathFadeEndsAtTheOldPathsLastSample)
{
    for (const int oldPath : { 1, 100, 512, 700, 3000 })
        for (const auto& lengths : blockPatterns)
        {
            SCOPED_TRACE (testing::Message() << "old path " << oldPath << " samples, " << describe (lengths));
            Playback p;
            p.wetShareAtStart = 1.0f;
            p.wetWanted = false; // as after a start: the new path plays a latency before the wet signal returns
            p.input = tone (100.0, p.rate, 0.25f);
            p.wet = [&] (int c, long i) { return p.input (c, i) + 0.5f; };
            p.oldPathSamples = oldPath;
            const long total = oldPath + 6000;
            const auto out = play (p, lengths, total);

            for (long i = oldPath - 1; i < total; ++i)
                ASSERT_EQ (out[(size_t) i], p.input (0, i)) << "the wet signal after the old path's last sample, " << i;
            // The wet share goes down all the way (the ordinary fade to dry runs beside it and
            // ends after 50 ms), and only reaches none at the old path's last sample.
            double previous = 1.0;
            for (long i = 0; i + 1 < oldPath; ++i)
            {
                const double share = ((double) out[(size_t) i] - p.input (0, i)) / 0.5;
                ASSERT_LE (share, previous + 1.0e-6) << i;
                if (i < (long) (0.05 * p.rate))
                {
                    ASSERT_GT (share, 0.0) << i;
                }
                previous = share;
            }
            if (oldPath > 100)
            {
                EXPECT_NEAR (((double) out[0] - p.input (0, 0)) / 0.5, 1.0, 1.0e-3) << "a step where the fade starts";
            }
        }
}
