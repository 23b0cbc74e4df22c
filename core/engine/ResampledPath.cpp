#include "core/engine/ResampledPath.h"

#include <algorithm>
#include <cstring>

namespace aureline
{
namespace
{
    constexpr int defaultChunk = 4096;
    // The one host sample the output side makes ahead at twice the model rate, plus slack.
    constexpr int stageMargin = 4;
} // namespace

ResampledPath::ResampledPath()
{
    // Until the first preparation the path can already take blocks of any length.
    allocate (defaultChunk);
}

void ResampledPath::allocate (int maximumBlockSize)
{
    // Longer host blocks than this go through in slices, so the staging always suffices.
    chunk = std::max (maximumBlockSize, 512);
    // Half the host rate makes two model samples per host sample; twice it, half of one.
    const int modelCapacity = 2 * chunk + stageMargin;
    if (modelStage.getNumSamples() < modelCapacity)
        modelStage.setSize (2, modelCapacity);
    if (hostStage.getNumSamples() < chunk + stageMargin)
        hostStage.setSize (2, chunk + stageMargin);
    for (auto* filters : { &inputFilters, &outputFilters })
        for (auto& f : *filters)
            f.allocate (modelCapacity);
    reset (ratio);
}

int ResampledPath::chunkLength() const noexcept
{
    return std::max (chunk, 1);
}

void ResampledPath::reset (double newRatio) noexcept
{
    // The engine may start its streams afresh between the two halves of a chunk: the model
    // samples of this chunk then belong to neither stream, and the fresh path starts with the
    // next chunk, exactly as after a reset between chunks.
    discardChunk = chunkOpen;
    ratio = newRatio;
    pendingModelSamples = 0;
    modelStage.clear();
    hostStage.clear();
    hostStageCount = 0;

    using Direction = ResamplingFilter::Direction;
    if (ratio > 1.0)
    {
        // Down: model sample m answers host samples up to 2m + 1, so it exists once they have
        // arrived. Up: host sample 2m + 1 is the first to need model sample m, so the output side
        // leads with one silent host sample and always has what the host asks for.
        for (auto& f : inputFilters)
            f.reset (Direction::down, false);
        for (auto& f : outputFilters)
            f.reset (Direction::up, false);
        hostStageCount = 1;
    }
    else
    {
        // Up: two model samples per host sample. Down: host sample n answers model samples up to
        // 2n, which the same host sample made; the filters' two delays of 63 model samples add
        // up to a whole 63 host samples.
        for (auto& f : inputFilters)
            f.reset (Direction::up, false);
        for (auto& f : outputFilters)
            f.reset (Direction::down, true);
    }
}

juce::AudioBuffer<float> ResampledPath::toModelRate (const juce::AudioBuffer<float>& hostChunk) noexcept
{
    const int numChannels = std::min (hostChunk.getNumChannels(), 2);
    const int numSamples = std::min (hostChunk.getNumSamples(), chunkLength());
    pendingModelSamples = 0;
    if (numChannels <= 0)
        return {};

    // The filters of both channels move in step; a channel that joins later would not.
    if (numChannels != channels)
    {
        channels = numChannels;
        reset (ratio);
    }

    int modelSamples = 0;
    for (int c = 0; c < numChannels; ++c)
        modelSamples = inputFilters[(size_t) c].process (hostChunk.getReadPointer (c), numSamples, modelStage.getWritePointer (c));

    pendingModelSamples = modelSamples;
    chunkOpen = true;
    float* modelChannels[2] = { modelStage.getWritePointer (0), modelStage.getWritePointer (numChannels > 1 ? 1 : 0) };
    return juce::AudioBuffer<float> (modelChannels, numChannels, modelSamples);
}

void ResampledPath::fromModelRate (juce::AudioBuffer<float>& hostChunk) noexcept
{
    const int numChannels = std::min (hostChunk.getNumChannels(), 2);
    const int numSamples = std::min (hostChunk.getNumSamples(), chunkLength());
    if (numChannels <= 0)
        return;
    chunkOpen = false;
    if (discardChunk)
    {
        discardChunk = false;
        for (int c = 0; c < numChannels; ++c)
            std::fill (hostChunk.getWritePointer (c), hostChunk.getWritePointer (c) + numSamples, 0.0f);
        return;
    }

    int made = hostStageCount;
    for (int c = 0; c < numChannels; ++c)
        made = hostStageCount
               + outputFilters[(size_t) c].process (modelStage.getReadPointer (c), pendingModelSamples,
                                                    hostStage.getWritePointer (c) + hostStageCount);
    pendingModelSamples = 0;

    // The two sides always agree on the count; should the output side ever be short, the host
    // hears silence, never stale memory.
    const int handed = std::min (made, numSamples);
    const int left = made - handed;
    for (int c = 0; c < numChannels; ++c)
    {
        float* stage = hostStage.getWritePointer (c);
        float* out = hostChunk.getWritePointer (c);
        std::copy (stage, stage + handed, out);
        std::fill (out + handed, out + numSamples, 0.0f);
        std::memmove (stage, stage + handed, (size_t) left * sizeof (float));
    }
    hostStageCount = left;
}

} // namespace aureline
