#pragma once

#include <array>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/engine/ResamplingFilter.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The families that run the network at twice or half the host rate (22.05, 24, 176.4 and
    192 kHz): host blocks go through a linear-phase low-pass at the higher rate on the way to the
    model rate and again on the way back (`ResamplingFilter`), so nothing above the lower rate's
    Nyquist frequency folds into the band and the path's delay is a whole number of host samples.

    The filters run as continuous streams: at twice the model rate an odd host sample waits in
    the input filter for its partner, and the output side keeps the one host sample it made ahead,
    so every sample is used exactly once whatever the host block lengths. A host block is taken in
    chunks of at most `chunkLength` samples; for each, `toModelRate` gives the model-rate samples
    (the network then processes them in place) and `fromModelRate` writes the host-rate result
    back into the chunk. */
class ResampledPath
{
public:
    ResampledPath();

    /** Host thread, between audio callbacks: sizes the staging for blocks of this length. */
    void allocate (int maximumBlockSize);

    // ---- audio thread: no allocation, no locks ---------------------------------------------------
    /** Silent filters for host rate / model rate = `ratio`, aligned so the path adds exactly
        `LatencyPlan::filterLatency` on top of the network's delay; empties the staging. */
    void reset (double ratio) noexcept;
    int chunkLength() const noexcept;
    /** Resamples a host chunk (at most `chunkLength` samples) to the model rate; returns a view
        of the new model-rate samples, which the caller may process in place. */
    juce::AudioBuffer<float> toModelRate (const juce::AudioBuffer<float>& hostChunk) noexcept;
    /** After `toModelRate` on the same chunk: overwrites the chunk with host-rate output. */
    void fromModelRate (juce::AudioBuffer<float>& hostChunk) noexcept;

private:
    friend struct test::EngineTestView;

    double ratio = 1.0;
    std::array<ResamplingFilter, 2> inputFilters, outputFilters;
    // Model-rate samples of the current chunk (the network runs on them in place), and host
    // samples the output side has made but not yet handed out.
    juce::AudioBuffer<float> modelStage, hostStage;
    int hostStageCount = 0;
    int pendingModelSamples = 0;
    // Between `toModelRate` and `fromModelRate`; a reset in that gap drops the chunk's output.
    bool chunkOpen = false, discardChunk = false;
    int chunk = 0;
    int channels = 0;
};

} // namespace aureline
