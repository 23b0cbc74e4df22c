#include "core/engine/BlockFraming.h"

#include <algorithm>
#include <cstring>

namespace aureline
{
namespace
{
    constexpr float activityThreshold = 1e-9f;
}

void BlockFraming::allocate()
{
    if (! isAllocated())
    {
        fifoL.assign ((size_t) maxModelBlock, 0.0f);
        fifoR.assign ((size_t) maxModelBlock, 0.0f);
        planarScratch.assign (2 * (size_t) maxModelBlock, 0.0f);
        blockOutL.assign ((size_t) maxModelBlock, 0.0f);
        blockOutR.assign ((size_t) maxModelBlock, 0.0f);
        outRingL = std::make_unique<SampleRing>();
        outRingR = std::make_unique<SampleRing>();
        activityRing = std::make_unique<SampleRing>();
    }
    reset();
}

void BlockFraming::reset (int phase, bool gapMissesSignal) noexcept
{
    const int lead = std::clamp (phase, 0, std::min ((int) ringGap - 1, (int) fifoL.size()));
    if (outRingL != nullptr)
        outRingL->reset (lead);
    if (outRingR != nullptr)
        outRingR->reset (lead);
    if (activityRing != nullptr)
        activityRing->reset (lead, gapMissesSignal ? notNetworkOutput : 0.0f);
    silentSamples = silentSamplesIdle;
    gateGain = 0.0f;
    std::fill (fifoL.begin(), fifoL.begin() + lead, 0.0f);
    std::fill (fifoR.begin(), fifoR.begin() + lead, 0.0f);
    fifoCount = lead;
    // The zeros the FIFO starts with stand for samples that went by: what the network makes of
    // them is not an answer to the host's signal either.
    leadNotHeard = gapMissesSignal ? lead : 0;
}

void BlockFraming::setModelRate (double rate) noexcept
{
    gateHold = (int) (rate * (double) 0.05f);
    gateFadeOut = 1.0f / (float) std::max (rate * 0.01, 1.0);
}

void BlockFraming::consume (int n) noexcept
{
    // Never more than a whole block waits; keep any excess rather than overrun the FIFO.
    const int excess = std::max (fifoCount - n, 0);
    if (excess > 0 && n > 0)
    {
        std::memmove (fifoL.data(), fifoL.data() + n, (size_t) excess * sizeof (float));
        std::memmove (fifoR.data(), fifoR.data() + n, (size_t) excess * sizeof (float));
    }
    fifoCount = excess;
}

const float* BlockFraming::planarInput (int n) noexcept
{
    std::copy (fifoL.begin(), fifoL.begin() + n, planarScratch.begin());
    std::copy (fifoR.begin(), fifoR.begin() + n, planarScratch.begin() + n);
    return planarScratch.data();
}

void BlockFraming::pushBlock (int n, bool twoStreams, const float* activityLeft, const float* activityRight) noexcept
{
    for (int i = 0; i < n; ++i)
        outRingL->push (finiteOrZero (blockOutL[(size_t) i]));
    if (twoStreams)
        for (int i = 0; i < n; ++i)
            outRingR->push (finiteOrZero (blockOutR[(size_t) i]));

    // One activity value per sample, from the input sample the output sample answers: the gate
    // then opens exactly where the signal starts, never earlier in the block.
    const int notHeard = std::min (leadNotHeard, n);
    leadNotHeard -= notHeard;
    for (int i = 0; i < notHeard; ++i)
        activityRing->push (notNetworkOutput);
    for (int i = notHeard; i < n; ++i)
    {
        const bool active = std::abs (activityLeft[i]) >= activityThreshold
                            || (twoStreams && std::abs (activityRight[i]) >= activityThreshold);
        activityRing->push (active ? 1.0f : 0.0f);
    }
}

void BlockFraming::pushSilence (int n, bool twoStreams) noexcept
{
    leadNotHeard -= std::min (leadNotHeard, n);
    for (int i = 0; i < n; ++i)
    {
        outRingL->push (0.0f);
        activityRing->push (notNetworkOutput);
    }
    if (twoStreams)
        for (int i = 0; i < n; ++i)
            outRingR->push (0.0f);
}

void BlockFraming::emit (juce::AudioBuffer<float>& buffer, int i, StreamLayout layout) noexcept
{
    const float activity = activityRing->pop();
    if (activity < 0.0f)
    {
        if (firstMissing < 0)
            firstMissing = i;
        lastMissing = i;
    }
    const float g = stepSilenceGate (activity);
    if (layout == StreamLayout::dualMono)
    {
        buffer.getWritePointer (0)[i] = outRingL->pop() * g;
        buffer.getWritePointer (1)[i] = outRingR->pop() * g;
    }
    else if (layout == StreamLayout::summedStereo)
    {
        const float v = outRingL->pop() * g;
        buffer.getWritePointer (0)[i] = v;
        buffer.getWritePointer (1)[i] = v;
    }
    else
    {
        buffer.getWritePointer (0)[i] = outRingL->pop() * g;
    }
}

float BlockFraming::stepSilenceGate (float a) noexcept
{
    // A sample the network did not make counts as silence.
    if (a > 0.5f)
        silentSamples = 0;
    else if (silentSamples < silentSamplesIdle)
        ++silentSamples;

    // The gate only ever removes what the network gives for silent input. The first sample that
    // answers active input passes at full level: a fade-in there would cut the onset, and before
    // it the output was silence anyway.
    if (a > 0.5f)
        gateGain = 1.0f;

    const float target = silentSamples < gateHold ? 1.0f : 0.0f;
    if (gateGain > target)
        gateGain = std::max (gateGain - gateFadeOut, 0.0f);
    return gateGain;
}

} // namespace aureline
