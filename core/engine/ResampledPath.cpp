#include "core/engine/ResampledPath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace aureline
{
namespace
{
    // Staging holds one host chunk plus the few samples the interpolators carry.
    constexpr int defaultChunk = 4096;
    constexpr int stageMargin = 16;

    // How many outputs a Lagrange interpolator at read position `position` and step `speed` can
    // make from `available` inputs: output j needs floor(position + j * speed) + 1 of them.
    int producibleOutputs (double position, double speed, int available) noexcept
    {
        const double span = ((double) available + 1.0 - position) / speed;
        return span > 0.0 ? (int) std::ceil (span) : 0;
    }

    // Inputs the interpolator reads to make `outputs` outputs from `position`.
    int inputsNeeded (double position, double speed, int outputs) noexcept
    {
        return outputs > 0 ? (int) std::floor (position + (outputs - 1) * speed) : 0;
    }

    void shiftDown (float* data, int from, int count) noexcept
    {
        if (count > 0 && from > 0)
            std::memmove (data, data + from, (size_t) count * sizeof (float));
    }
} // namespace

ResampledPath::ResampledPath()
{
    // Until the first preparation the path can already take blocks of any length.
    allocate (defaultChunk);
}

int ResampledPath::stageCapacity() const noexcept
{
    // The model side of the slowest family (host at half the model rate) holds twice the chunk.
    return 2 * (chunk + stageMargin) + stageMargin;
}

void ResampledPath::allocate (int maximumBlockSize)
{
    // Longer host blocks than this go through in pieces, so the staging always suffices.
    chunk = std::max (maximumBlockSize, 512);
    if (hostStage.getNumSamples() < chunk + stageMargin)
        hostStage.setSize (2, chunk + stageMargin);
    if (modelStage.getNumSamples() < stageCapacity())
        modelStage.setSize (2, stageCapacity());
    hostStage.clear();
    modelStage.clear();
    hostStageCount = modelStageCount = 0;
}

int ResampledPath::chunkLength() const noexcept
{
    return std::max (chunk, 1);
}

void ResampledPath::reset (double newRatio) noexcept
{
    ratio = newRatio;
    for (auto& r : inputResamplers)
        r.reset();
    for (auto& r : outputResamplers)
        r.reset();
    hostStageCount = modelStageCount = 0;
    pendingModelSamples = 0;

    // Each Lagrange interpolator delays by two samples of its input, so from their fresh start
    // the path would delay by 131 host samples at half rate and 518 at double rate, against
    // the 133 and 517 the engine reports. At half rate two silent host samples lead the input;
    // at double rate both interpolators start half-way between samples (input 1.5, output
    // 1.25), which takes one sample off while every model sample is still read only once it
    // has been made.
    double inputPhase = 1.0, outputPhase = 1.0;
    int leadingSilence = 0;
    if (ratio > 1.0)
    {
        inputPhase = 1.5;
        outputPhase = 1.25;
    }
    else if (ratio < 1.0)
    {
        leadingSilence = 2;
    }

    // A fresh interpolator stands at 1.0; one output made at speed x from one (silent) input
    // leaves it at x, with its history still silent.
    const float silence = 0.0f;
    float discarded = 0.0f;
    if (inputPhase != 1.0)
        for (auto& r : inputResamplers)
            r.process (inputPhase, &silence, &discarded, 1);
    if (outputPhase != 1.0)
        for (auto& r : outputResamplers)
            r.process (outputPhase, &silence, &discarded, 1);
    inputPosition = inputPhase;
    outputPosition = outputPhase;

    if (leadingSilence > 0 && hostStage.getNumSamples() >= leadingSilence)
    {
        for (int c = 0; c < hostStage.getNumChannels(); ++c)
            std::fill (hostStage.getWritePointer (c), hostStage.getWritePointer (c) + leadingSilence, 0.0f);
        hostStageCount = leadingSilence;
    }
}

juce::AudioBuffer<float> ResampledPath::toModelRate (const juce::AudioBuffer<float>& hostChunk) noexcept
{
    const int numChannels = std::min (hostChunk.getNumChannels(), 2);
    const int numSamples = std::min (hostChunk.getNumSamples(), chunkLength());
    pendingModelSamples = 0;
    if (numChannels <= 0)
        return {};

    // The interpolators of both channels move in step; a channel that joins later would not.
    if (numChannels != channels)
    {
        channels = numChannels;
        reset (ratio);
    }

    // Host side: this chunk after whatever the input interpolators could not use last time.
    const int available = hostStageCount + numSamples;
    for (int c = 0; c < numChannels; ++c)
        std::copy (hostChunk.getReadPointer (c), hostChunk.getReadPointer (c) + numSamples,
                   hostStage.getWritePointer (c) + hostStageCount);

    const int modelRoom = modelStage.getNumSamples() - modelStageCount - 1;
    const int modelSamples = std::clamp (producibleOutputs (inputPosition, ratio, available), 0, std::max (modelRoom, 0));

    int used = 0;
    for (int c = 0; c < numChannels; ++c)
        used = inputResamplers[(size_t) c].process (ratio, hostStage.getReadPointer (c),
                                                    modelStage.getWritePointer (c) + modelStageCount, modelSamples);
    inputPosition += modelSamples * ratio - used;
    const int hostLeft = std::max (available - used, 0);
    for (int c = 0; c < numChannels; ++c)
        shiftDown (hostStage.getWritePointer (c), used, hostLeft);
    hostStageCount = hostLeft;

    pendingModelSamples = modelSamples;
    float* modelChannels[2] = { modelStage.getWritePointer (0) + modelStageCount,
                                modelStage.getWritePointer (numChannels > 1 ? 1 : 0) + modelStageCount };
    return juce::AudioBuffer<float> (modelChannels, numChannels, modelSamples);
}

void ResampledPath::fromModelRate (juce::AudioBuffer<float>& hostChunk) noexcept
{
    const int numChannels = std::min (hostChunk.getNumChannels(), 2);
    const int numSamples = hostChunk.getNumSamples();
    if (numChannels <= 0)
        return;
    modelStageCount += pendingModelSamples;
    pendingModelSamples = 0;

    // Over time the two sides use the same number of model samples; should the output side
    // ever be short, it reads silence, never stale memory.
    const double inverse = 1.0 / ratio;
    const int needed = inputsNeeded (outputPosition, inverse, numSamples);
    if (needed > modelStageCount)
        for (int c = 0; c < numChannels; ++c)
            std::fill (modelStage.getWritePointer (c) + modelStageCount,
                       modelStage.getWritePointer (c) + std::min (needed, modelStage.getNumSamples()), 0.0f);

    int consumed = 0;
    for (int c = 0; c < numChannels; ++c)
        consumed = outputResamplers[(size_t) c].process (inverse, modelStage.getReadPointer (c), hostChunk.getWritePointer (c),
                                                         numSamples);
    outputPosition += numSamples * inverse - consumed;
    const int modelLeft = std::max (modelStageCount - consumed, 0);
    for (int c = 0; c < numChannels; ++c)
        shiftDown (modelStage.getWritePointer (c), consumed, modelLeft);
    modelStageCount = modelLeft;
}

} // namespace aureline
