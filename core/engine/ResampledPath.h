#pragma once

#include <array>

#include <juce_audio_basics/juce_audio_basics.h>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The families that run the network at twice or half the host rate (22.05, 24, 176.4 and
    192 kHz): host blocks go through Lagrange interpolators to the model rate and back.

    The interpolators run as continuous streams: host samples the input side could not use yet,
    and network output the output side has not read yet, wait in staging buffers for the next
    block, so every sample is used exactly once whatever the host block lengths. A host block is
    taken in chunks of at most `chunkLength` samples; for each, `toModelRate` gives the model-rate
    samples (the network then processes them in place) and `fromModelRate` writes the host-rate
    result back into the chunk. */
class ResampledPath
{
public:
    ResampledPath();

    /** Host thread, between audio callbacks: sizes the staging for blocks of this length. */
    void allocate (int maximumBlockSize);

    // ---- audio thread: no allocation, no locks ---------------------------------------------------
    /** Fresh interpolators for host rate / model rate = `ratio`, aligned so the path adds exactly
        the delay the engine reports; empties the staging. */
    void reset (double ratio) noexcept;
    int chunkLength() const noexcept;
    /** Resamples a host chunk (at most `chunkLength` samples) to the model rate; returns a view
        of the new model-rate samples, which the caller may process in place. */
    juce::AudioBuffer<float> toModelRate (const juce::AudioBuffer<float>& hostChunk) noexcept;
    /** After `toModelRate` on the same chunk: overwrites the chunk with host-rate output. */
    void fromModelRate (juce::AudioBuffer<float>& hostChunk) noexcept;

private:
    friend struct test::EngineTestView;

    int stageCapacity() const noexcept;

    double ratio = 1.0;
    std::array<juce::LagrangeInterpolator, 2> inputResamplers, outputResamplers;
    // Host samples waiting for the input side, and model-rate samples (the network runs in
    // place on the newest of them) waiting for the output side.
    juce::AudioBuffer<float> hostStage, modelStage;
    int hostStageCount = 0, modelStageCount = 0;
    int pendingModelSamples = 0;
    // Mirrors of the interpolators' read positions: how many inputs the next outputs need.
    double inputPosition = 1.0, outputPosition = 1.0;
    int chunk = 0;
    int channels = 0;
};

} // namespace aureline
