#pragma once

#include <vector>

namespace aureline
{

/** One channel of one direction of the 2:1 resampling: a linear-phase low-pass FIR running at
    the higher of the two rates, either taking every other sample of its output (down) or filling
    the gaps between zero-stuffed samples (up, as two polyphase branches).

    The filter passes the band up to 0.2 of the higher rate within 0.01 dB and stops everything
    from a quarter of it (the lower rate's Nyquist frequency) by at least 100 dB, so neither
    direction folds anything into the lower rate's band: down, what lies above the lower rate's
    Nyquist frequency never aliases; up, the images of the lower rate's spectrum are gone before
    the network (which would mix them back into the audible band) or the host sees them. Being
    symmetric, it delays by exactly `delay` samples of the higher rate in either direction. */
class ResamplingFilter
{
public:
    static constexpr int taps = 127;
    static constexpr int delay = (taps - 1) / 2;

    enum class Direction
    {
        down,
        up
    };

    /** Host thread, between audio callbacks: room for `maximumInputs` samples per `process`. */
    void allocate (int maximumInputs);

    // ---- audio thread: no allocation, no locks ---------------------------------------------------
    /** Silent history. Down, `emitOnFirst` chooses which input of each pair completes an output:
        the first (outputs answer inputs 0, 2, 4, ...) or the second (1, 3, 5, ...). */
    void reset (Direction direction, bool emitOnFirst) noexcept;
    /** Filters `count` inputs (at most the allocated number) into `out`: down, one output per
        pair of inputs, up, two per input. Returns the number of outputs written. */
    int process (const float* in, int count, float* out) noexcept;

    /** The filter's magnitude at `frequency` (a fraction of the higher rate), for measurements. */
    static double magnitudeAt (double frequency);

private:
    Direction direction = Direction::down;
    // The newest inputs, oldest first: the filter's history, then the block being processed.
    std::vector<float> line;
    int historyLength = taps - 1;
    bool emitNext = false;
};

} // namespace aureline
