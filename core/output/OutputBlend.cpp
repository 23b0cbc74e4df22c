#include "core/output/OutputBlend.h"

#include <algorithm>
#include <cmath>

namespace aureline
{
namespace
{
    // The largest size of (e0 + (s0 + e0 / T) t) exp (-t / T) for t >= 0: |e0| at the start, or
    // its one turning point, at t = T (1 - e0 / b) with b = s0 T + e0, when that comes later.
    double bridgePeak (double e0, double s0, double timeConstant) noexcept
    {
        const double b = s0 * timeConstant + e0;
        double peak = std::abs (e0);
        if (b != 0.0 && e0 / b < 1.0)
            peak = std::max (peak, std::abs (b) * std::exp (e0 / b - 1.0));
        return peak;
    }

    // The longest time constant up to `longest` whose bridge stays within `bound` (at least
    // |e0|). The peak only grows with the time constant, and comes down to |e0| as it shrinks.
    double longestBoundedBridge (double e0, double s0, double bound, double longest) noexcept
    {
        if (bridgePeak (e0, s0, longest) <= bound)
            return longest;
        double within = 0.0, beyond = longest;
        for (int step = 0; step < 40; ++step)
        {
            const double middle = 0.5 * (within + beyond);
            if (bridgePeak (e0, s0, middle) <= bound)
                within = middle;
            else
                beyond = middle;
        }
        return within;
    }
}

void OutputBlend::prepare (double sampleRate, int longestDelay, int longestBlock)
{
    const int delayLength = std::max (longestDelay, 1) + std::max (longestBlock, 1) + 1;
    if (dryDelayLine.getNumSamples() != delayLength || dryDelayLine.getNumChannels() != 2)
        dryDelayLine.setSize (2, delayLength);
    dryDelayLine.clear();
    dryWritePos = 0;

    if (dryBuffer.getNumSamples() != std::max (longestBlock, 1) || dryBuffer.getNumChannels() != 2)
        dryBuffer.setSize (2, std::max (longestBlock, 1));
    dryBuffer.clear();

    ramp.reset (sampleRate, 0.05);
    pathFadeLength = pathFadeDone = 0;

    // 5 ms: long enough that the bridge bends no more than the signal does (its second
    // difference stays near the one of a 100 Hz tone's own), short enough to stay a small bump.
    // 50 ms: a window that holds a whole period of the lowest tones.
    bridge = {};
    bridgeTimeConstant = std::max (0.005 * sampleRate, 1.0);
    differenceWindow = std::max ((int) (0.05 * sampleRate), 1);
    differenceWindowDone = 0;
    for (int c = 0; c < 2; ++c)
        lastDifference[c][0] = lastDifference[c][1] = differencePeak[c][0] = differencePeak[c][1] = 0.0f;
}

int OutputBlend::dryChannels (const juce::AudioBuffer<float>& buffer) const noexcept
{
    return dryDelayLine.getNumSamples() > 0 ? std::min (dryDelayLine.getNumChannels(), buffer.getNumChannels()) : 0;
}

void OutputBlend::writeDryPath (const juce::AudioBuffer<float>& input, int n, int delay, int previousDelay) noexcept
{
    const int channels = dryChannels (input);
    if (channels <= 0)
        return;
    const int length = dryDelayLine.getNumSamples();

    const int delayNow = juce::jlimit (0, length - 1, delay);
    const int delayBefore = juce::jlimit (0, length - 1, std::max (previousDelay, 0));
    const bool crossFade = previousDelay >= 0 && delayBefore != delayNow;
    const float inverseN = 1.0f / (float) std::max (n, 1);

    int w = dryWritePos;
    for (int c = 0; c < channels; ++c)
    {
        w = dryWritePos;
        const float* in = input.getReadPointer (c);
        float* line = dryDelayLine.getWritePointer (c);
        float* out = dryBuffer.getWritePointer (c);

        for (int k = 0; k < n; ++k)
        {
            // Written before it is read, so a delay of 0 passes the current input.
            line[w] = in[k];
            int r = w - delayNow;
            if (r < 0)
                r += length;
            const float newer = line[r];

            if (crossFade)
            {
                int r0 = w - delayBefore;
                if (r0 < 0)
                    r0 += length;
                const float older = line[r0];
                out[k] = older + (newer - older) * (float) (k + 1) * inverseN;
            }
            else
            {
                out[k] = newer;
            }

            if (++w == length)
                w = 0;
        }
    }
    dryWritePos = w;
}

void OutputBlend::playDryPath (juce::AudioBuffer<float>& output, int n) noexcept
{
    const int channels = dryChannels (output);
    for (int c = 0; c < channels; ++c)
        output.copyFrom (c, 0, dryBuffer, c, 0, n);
    addBridge (output, 0, n, channels);
    rememberDifferences (output, 0, n, channels);
}

void OutputBlend::fadeOutBeforePathChange (int oldPathSamples) noexcept
{
    pathFadeLength = oldPathSamples;
    pathFadeDone = 0;
}

void OutputBlend::mix (juce::AudioBuffer<float>& output, int n, int firstMissing, bool wetWanted) noexcept
{
    const int channels = dryChannels (output);

    // From here on the block holds no network output (none at all when the block passed the
    // engine untouched). Where that equals the dry path (silence on both sides, as when a
    // bounce starts) there is nothing to hide.
    firstMissing = std::clamp (firstMissing, 0, n);
    while (firstMissing < n && [&] {
        for (int c = 0; c < channels; ++c)
            if (output.getSample (c, firstMissing) != dryBuffer.getSample (c, firstMissing))
                return false;
        return true;
    }())
        ++firstMissing;
    const bool wetMissing = firstMissing < n;

    // The wet signal returns only over the network's own output, never over the silence fresh
    // streams start with.
    ramp.setTargetValue ((wetWanted && ! wetMissing) ? 1.0f : 0.0f);

    // The network's output plays as far as it goes (a not-ready block whose gap comes out later
    // starts an ordinary fade to dry); from the first sample it did not make, the dry path.
    const float p0 = ramp.getCurrentValue();
    auto skipped = ramp;
    const float p1 = skipped.skip (firstMissing);
    if (firstMissing > 0 && (p0 < 0.9999f || p1 < 0.9999f))
        mixWetAndDry (output, firstMissing, channels);
    else
        ramp = skipped;

    if (wetMissing)
    {
        for (int c = 0; c < channels; ++c)
            output.copyFrom (c, firstMissing, dryBuffer, c, firstMissing, n - firstMissing);
        // The wet signal comes back by a fade once the network's output is real again.
        ramp.setCurrentAndTargetValue (0.0f);
        addBridge (output, 0, firstMissing, channels);
        rememberDifferences (output, 0, firstMissing, channels);
        // A new bridge only where the output held some of the wet signal. Where it was the dry
        // path with a bridge already (the gap goes on), that bridge goes on: started afresh from
        // its own last value and slope at every block, the sampled slope bent it into a slower
        // swing past the dry path, the more the shorter the blocks.
        if (p0 > 0.0f)
            startBridge (channels);
        addBridge (output, firstMissing, n, channels);
        rememberDifferences (output, firstMissing, n, channels);
    }
    else
    {
        addBridge (output, 0, n, channels);
        rememberDifferences (output, 0, n, channels);
    }

    if (pathFadeLength > 0)
        applyPathFade (output, n, channels);
}

void OutputBlend::mixWetAndDry (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept
{
    // The ramp moves linearly, one step per sample whatever the block's length (a ramp spread
    // over the block it ends in bends where the block begins); the wet gain follows it along
    // 3p^2 - 2p^3, which leaves and reaches each end without a corner. A linear gain bends the
    // output by the wet-dry difference over the ramp's length at each end, which at the high
    // rates is more than a low tone bends by itself.
    float* out[2] {};
    const float* dry[2] {};
    channels = std::min (channels, 2);
    for (int c = 0; c < channels; ++c)
    {
        out[c] = buffer.getWritePointer (c);
        dry[c] = dryBuffer.getReadPointer (c);
    }
    for (int k = 0; k < n; ++k)
    {
        const float p = std::clamp (ramp.getCurrentValue(), 0.0f, 1.0f);
        ramp.getNextValue();
        const float g = p * p * (3.0f - 2.0f * p);
        // A wet gain of 0 drops the engine's output, so nothing it produced can leak through.
        for (int c = 0; c < channels; ++c)
            out[c][k] = g > 0.0f ? out[c][k] * g + dry[c][k] * (1.0f - g) : dry[c][k];
    }
}

void OutputBlend::startBridge (int channels) noexcept
{
    // Value and slope of (output - dry) at the last sample before the bridge; the bridge
    // continues both, so the output bends no more than the curve does. Its time constant is the
    // longest, up to 5 ms, that keeps it within the largest difference of the window of 50 ms
    // under way and the one before (the last 50 to 100 ms):
    // where the wet signal's slope is steep, the bridge turns round and dies away sooner rather
    // than carry that slope far beyond both signals.
    double timeConstant = bridgeTimeConstant;
    bool any = false;
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        const double e0 = lastDifference[c][0], s0 = (double) lastDifference[c][0] - lastDifference[c][1];
        const double bound = std::max ((double) std::max (differencePeak[c][0], differencePeak[c][1]), std::abs (e0));
        timeConstant = std::min (timeConstant, longestBoundedBridge (e0, s0, bound, bridgeTimeConstant));
        any = any || e0 != 0.0 || s0 != 0.0;
    }
    timeConstant = std::max (timeConstant, 1.0e-3);
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        bridge.offset[c] = lastDifference[c][0];
        bridge.rise[c] = (float) ((double) lastDifference[c][0] - lastDifference[c][1] + lastDifference[c][0] / timeConstant);
    }
    bridge.timeConstant = timeConstant;
    bridge.decay = std::exp (-1.0 / timeConstant);
    bridge.weight = 1.0;
    bridge.age = 0;
    bridge.active = any;
}

void OutputBlend::addBridge (juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept
{
    if (! bridge.active || to <= from)
        return;
    channels = std::min (channels, 2);
    double weight = bridge.weight;
    int age = bridge.age;
    for (int k = from; k < to; ++k)
    {
        ++age;
        weight *= bridge.decay;
        for (int c = 0; c < channels; ++c)
            output.getWritePointer (c)[k] += (float) ((bridge.offset[c] + bridge.rise[c] * (double) age) * weight);
    }
    bridge.weight = weight;
    bridge.age = age;
    // After 20 time constants what is left is far below a float's resolution of the signal.
    if ((double) age > 20.0 * bridge.timeConstant)
        bridge.active = false;
}

void OutputBlend::rememberDifferences (const juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept
{
    channels = std::min (channels, 2);
    for (int k = from; k < to; ++k)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float difference = output.getSample (c, k) - dryBuffer.getSample (c, k);
            lastDifference[c][1] = lastDifference[c][0];
            lastDifference[c][0] = difference;
            differencePeak[c][0] = std::max (differencePeak[c][0], std::abs (difference));
        }
        if (++differenceWindowDone >= differenceWindow)
        {
            for (int c = 0; c < 2; ++c)
            {
                differencePeak[c][1] = differencePeak[c][0];
                differencePeak[c][0] = 0.0f;
            }
            differenceWindowDone = 0;
        }
    }
}

void OutputBlend::applyPathFade (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept
{
    // Scales what the wet signal adds to the dry one, whatever the ramp made of it, along
    // 3p^2 - 2p^3, which leaves full and reaches none without a corner; none from the old
    // path's last sample on.
    const float inverseLength = 1.0f / (float) pathFadeLength;
    for (int c = 0; c < channels; ++c)
    {
        float* out = buffer.getWritePointer (c);
        const float* dry = dryBuffer.getReadPointer (c);
        for (int k = 0; k < n; ++k)
        {
            const int at = pathFadeDone + k;
            float g = 0.0f;
            if (at < pathFadeLength)
            {
                const float p = 1.0f - (float) (at + 1) * inverseLength;
                g = p * p * (3.0f - 2.0f * p);
            }
            out[k] = dry[k] + (out[k] - dry[k]) * g;
        }
    }
    pathFadeDone += n;
    if (pathFadeDone >= pathFadeLength)
    {
        // The wet signal comes back by the ordinary fade, once the new path has made a latency.
        pathFadeLength = pathFadeDone = 0;
        ramp.setCurrentAndTargetValue (0.0f);
    }
}

} // namespace aureline
