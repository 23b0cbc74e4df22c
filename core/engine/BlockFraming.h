#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/engine/EngineLimits.h"
#include "core/engine/SampleRing.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** Heap storage aligned for vector loads of the FIFOs and planar buffers. */
template <typename T, std::size_t Alignment>
struct AlignedAllocator
{
    using value_type = T;
    template <typename U>
    struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator (const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate (std::size_t n) { return static_cast<T*> (::operator new (n * sizeof (T), std::align_val_t (Alignment))); }
    void deallocate (T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t (Alignment)); }

    template <typename U>
    bool operator== (const AlignedAllocator<U, Alignment>&) const noexcept { return true; }
    template <typename U>
    bool operator!= (const AlignedAllocator<U, Alignment>&) const noexcept { return false; }
};

using AlignedFloats = std::vector<float, AlignedAllocator<float, 32>>;

/** How the host's channels become the network's streams. */
enum class StreamLayout
{
    mono,         // channel 0
    summedStereo, // (L + R) x ln 2 as one stream
    dualMono      // L and R as two streams
};

/** Turns host samples into model blocks and network output back into host samples.

    Input samples gather in one FIFO per stream until a model block is full; the network's output
    goes into one ring per stream, together with one activity value per sample in a third ring.
    The rings start `ringGap` samples apart, so every output sample leaves exactly `ringGap`
    model samples after its input sample entered. The silence gate closes the output after a
    stretch of silent input and opens it when activity reaches the output side.

    Output samples the network did not make (a model block that could not run, or the gap of
    streams started afresh while the host's signal went on) carry a mark in the activity ring:
    the gate takes them as silence, and each host block reports where the first and last of
    them came out, so the processor never fades its wet signal in over them.

    Audio thread only once allocated: no allocation, no locks. `allocate` runs on the thread that
    sets the engine up or prepares it. */
class BlockFraming
{
public:
    /** Sizes the FIFOs, rings and block buffers (once; later calls only reset). */
    void allocate();
    bool isAllocated() const noexcept { return outRingL != nullptr; }

    // ---- audio thread ---------------------------------------------------------------------------
    /** Empties the rings and closes the gate. The FIFOs start with `phase` zeros (the part of the
        model block in progress that went by while nothing was framed) and the rings that much
        closer together, so the model-block grid keeps its place in the stream and every output
        sample still leaves `ringGap` samples after its input. With `gapMissesSignal` the silent
        gap the rings start with stands for input the fresh streams never heard (marked as not
        the network's output); without, for silence before the host's first sample. */
    void reset (int phase = 0, bool gapMissesSignal = false) noexcept;
    /** Gate timings for the model rate: 50 ms hold, 10 ms fade-out (it opens at once). */
    void setModelRate (double rate) noexcept;

    /** Appends one host sample frame to the FIFOs; returns the samples now waiting. */
    int write (StreamLayout layout, float left, float right) noexcept
    {
        if (layout == StreamLayout::dualMono)
        {
            fifoL[(size_t) fifoCount] = finiteOrZero (left);
            fifoR[(size_t) fifoCount] = finiteOrZero (right);
        }
        else if (layout == StreamLayout::summedStereo)
        {
            const float sum = finiteOrZero (left) + finiteOrZero (right);
            fifoL[(size_t) fifoCount] = (float) ((double) sum * ln2);
        }
        else
        {
            fifoL[(size_t) fifoCount] = finiteOrZero (left);
        }
        return ++fifoCount;
    }

    int waiting() const noexcept { return fifoCount; }
    /** The first `n` waiting samples were run as a model block: keeps any beyond them. */
    void consume (int n) noexcept;

    const float* streamInput (int stream) const noexcept { return stream == 0 ? fifoL.data() : fifoR.data(); }
    /** The first `n` samples of both FIFOs, left then right: the input of a two-stream run. */
    const float* planarInput (int n) noexcept;
    /** Where `planarInput` puts them (fixed once allocated), for sessions to wrap ahead of time. */
    const float* planarBuffer() const noexcept { return planarScratch.data(); }

    /** Where a model block's output is assembled before it is pushed, one buffer per stream. */
    float* blockOutput (int stream) noexcept { return stream == 0 ? blockOutL.data() : blockOutR.data(); }
    /** Pushes `n` samples of the block output (both streams when `twoStreams`) into the rings,
        and the block's activity, taken from the input the output answers (`activityLeft`, and
        `activityRight` for two streams), once per sample. Non-finite output becomes 0. */
    void pushBlock (int n, bool twoStreams, const float* activityLeft, const float* activityRight) noexcept;
    /** A model block that could not run: `n` zeros per stream, marked as not the network's. */
    void pushSilence (int n, bool twoStreams) noexcept;

    /** Starts a host block (or a chunk of one): forgets where earlier ones had samples the
        network did not make. */
    void beginHostBlock() noexcept
    {
        firstMissing = -1;
        lastMissing = -1;
    }
    /** Writes output sample `i` of the host block, gated. */
    void emit (juce::AudioBuffer<float>& buffer, int i, StreamLayout layout) noexcept;
    /** Since `beginHostBlock`: the first and last index given to `emit` whose sample the network
        did not make; -1 when there was none. */
    int firstMissingEmitted() const noexcept { return firstMissing; }
    int lastMissingEmitted() const noexcept { return lastMissing; }
    /** Output samples computed and not yet emitted, the rings' initial gap included. */
    int queuedOutput() const noexcept { return outRingL != nullptr ? (int) outRingL->available() : 0; }

    static float finiteOrZero (float v) noexcept { return std::isfinite (v) ? v : 0.0f; }

private:
    friend struct test::EngineTestView;

    static constexpr double ln2 = 0.69314718055994530942;
    // Activity of an output sample the network did not make (real activity is 0 or 1).
    static constexpr float notNetworkOutput = -1.0f;

    // The gate gain for the next output sample, whose activity value is `activity`.
    float stepSilenceGate (float activity) noexcept;
    static constexpr int32_t silentSamplesIdle = 0x40000000;

    AlignedFloats fifoL, fifoR;
    AlignedFloats planarScratch;
    std::vector<float> blockOutL, blockOutR;
    std::unique_ptr<SampleRing> outRingL, outRingR, activityRing;
    int fifoCount = 0;

    int32_t silentSamples = silentSamplesIdle;
    float gateGain = 0.0f;
    int gateHold = 2400;
    float gateFadeOut = 1.0f / 480.0f;
    int firstMissing = -1, lastMissing = -1;
    // Samples at the FIFO's start that stand for input the fresh streams never heard.
    int leadNotHeard = 0;
};

} // namespace aureline
