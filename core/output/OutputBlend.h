#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace aureline
{

/** What the listener hears of a processor: the engine's output (the wet signal) blended with the
    dry path, the input delayed by the latency the host was told.

    - The dry path: a delay line read back at the reported latency. When the latency moved
      before a block, that block cross-fades from the old delay to the new one.
    - The wet/dry mix: a linear ramp of 50 ms, one step per sample whatever the blocks, whose
      value p gives the wet gain 3p² − 2p³, so the output leaves and reaches either signal
      without a corner.
    - The bridge: from the first sample that is not the network's in the middle of the wet
      signal (a model block that could not run, a load), the output is the dry path plus the
      difference output − dry continued from its last value and slope, dying away within a few
      milliseconds and never further from the dry path than the output went in the last 50 to
      100 ms. The wet share is then 0 and the wet signal returns by the ordinary fade.
    - The path fade: when the engine moved to another path within a block with no fade before it
      (the host's new block size switches the GPU path at once), the wet share leaves over the
      output the old path had computed and is none from its last sample on.

    The blend decides nothing: the processor says when it wants the wet signal, where the
    network's output stops and when the path changed.

    Threads: `prepare` on the host thread that prepares; everything else on the audio thread,
    where nothing here allocates, locks or waits. */
class OutputBlend
{
public:
    /** Host thread: room for delays up to `longestDelay` samples and blocks up to `longestBlock`
        (at least one of each), a ramp of 50 ms at `sampleRate`; the dry path silent, no bridge,
        no path fade. Buffers of the same size keep their memory. The wet share is set by
        `jumpTo` after it. */
    void prepare (double sampleRate, int longestDelay, int longestBlock);

    /** The longest block `prepare` made room for (0 before the first): longer ones go through
        in slices of this length. */
    int getPreparedLength() const noexcept { return dryBuffer.getNumSamples(); }

    // ---- audio thread: no allocation, no lock --------------------------------------------------
    /** The wet share at once, without a fade: 1 the wet signal, 0 the dry path. */
    void jumpTo (float wetShare) noexcept { ramp.setCurrentAndTargetValue (wetShare); }
    /** Nothing of the engine's output is heard any more. */
    bool isDry() const noexcept { return ramp.getCurrentValue() <= 1.0e-4f; }

    /** The block's first `n` input samples into the dry delay line, and the block's dry path read
        back `delay` samples behind them; cross-faded over the block from `previousDelay` when
        that is not negative and differs (the latency moved before this block). */
    void writeDryPath (const juce::AudioBuffer<float>& input, int n, int delay, int previousDelay) noexcept;

    /** The engine did not run: the first `n` samples of `output` become the dry path (with what
        is left of a bridge). */
    void playDryPath (juce::AudioBuffer<float>& output, int n) noexcept;

    /** The engine moved to another path within the block it just processed, with no fade before
        it: the wet share leaves over the first `oldPathSamples` samples of the output, this
        block's and the next ones', and is none from the last of them on. Before that block's
        `mix`. */
    void fadeOutBeforePathChange (int oldPathSamples) noexcept;

    /** The engine's output in the first `n` samples of `output`, blended with the block's dry
        path. `firstMissing` is the engine's first sample that is not the network's (`n` when all
        are); from there on (past samples that equal the dry path anyway) the output is the dry
        path with a bridge. The wet share moves towards 1 when `wetWanted` and the whole block is
        the network's, else towards 0. */
    void mix (juce::AudioBuffer<float>& output, int n, int firstMissing, bool wetWanted) noexcept;

private:
    int dryChannels (const juce::AudioBuffer<float>& buffer) const noexcept;
    // The first `n` samples of the engine's output faded against the dry path, the ramp moving
    // one step per sample.
    void mixWetAndDry (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept;
    // A bridge from the differences remembered last; adding it to the output over [from, to);
    // remembering the differences of the output over [from, to).
    void startBridge (int channels) noexcept;
    void addBridge (juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept;
    void rememberDifferences (const juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept;
    // The wet share of the mixed output fades to none at the old path's last sample, over this
    // block and the next ones as far as it reaches.
    void applyPathFade (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept;

    juce::AudioBuffer<float> dryDelayLine;
    juce::AudioBuffer<float> dryBuffer;
    int dryWritePos = 0;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> ramp { 1.0f };

    // The path fade: its length and how far it has gone.
    int pathFadeLength = 0, pathFadeDone = 0;

    // The bridge: (e0 + rise t) exp (-t / T), with rise = s0 + e0 / T, e0 and s0 the difference's
    // last value and slope. Its T is the longest up to `bridgeTimeConstant` (5 ms) that keeps it
    // within the largest difference of the last 50 to 100 ms.
    struct DryBridge
    {
        float offset[2] {}, rise[2] {};
        double weight = 0.0;       // exp (-t / T)
        double decay = 0.0;        // exp (-1 / T)
        double timeConstant = 1.0; // T, in samples
        int age = 0;               // t, in samples since the last real one
        bool active = false;
    };
    DryBridge bridge;
    double bridgeTimeConstant = 240.0;
    // Output minus dry path at the latest two samples, newest first, per channel; and the largest
    // size it had in the window of `differenceWindow` samples under way and in the one before.
    float lastDifference[2][2] {};
    float differencePeak[2][2] {};
    int differenceWindow = 2400, differenceWindowDone = 0;
};

} // namespace aureline
