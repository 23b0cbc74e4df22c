#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace aureline
{

class AudioNetSession;
class WeightExchange;

namespace test
{
    struct EngineTestView;
}

/** The cross-fade from the weights that played to new ones, over a fixed length of model samples
    (`setLength`) whatever the block length: the played blocks of a fade run the network twice,
    the old weights from their own state and the new ones from theirs (both from the block's
    state at the first block), and mix the two outputs along a raised cosine. The network keeps
    the state the new weights leave. A block played alone (the next may come from the GPU) ends
    the fade within itself.

    Which sets are faded from and to is the `WeightExchange`'s (`startFadeLocked`,
    `endFadeLocked`); the fade keeps the curve, the two state chains and the old weights' output.

    Threads: `setLength` from any thread; `statesFor` on the housekeeping thread (allocates);
    everything else under the engine mutex (the audio thread, and the housekeeping thread's swap
    of a new session), without allocation. */
class WeightFade
{
public:
    /** Room for the state of both chains of a session: one run of floats per state tensor. */
    struct States
    {
        std::vector<float> fadeFrom, newChain;
        std::vector<size_t> counts; // floats of each state tensor
    };

    WeightFade();

    /** Samples a fade lasts, in model samples (0: one model block). Read when a fade starts. */
    void setLength (int samples) noexcept { configuredLength.store (samples, std::memory_order_relaxed); }

    /** State buffers for a session about to be swapped in. Allocates. */
    static States statesFor (const AudioNetSession& session);
    /** With the session they were made for (the old ones go to `states`, to be freed outside the
        lock). */
    void swapStatesLocked (States& states) noexcept { std::swap (fadeStates, states); }

    // ---- under the engine mutex ----------------------------------------------------------------------
    /** The exchange's waiting weights start fading in at the next block of `blockLength` samples. */
    void startLocked (WeightExchange& weights, int blockLength) noexcept;
    /** The next `n` samples end the fade (a block played alone): the rest of the curve, from
        where it stands, is compressed into them. */
    void endWithinLocked (int n) noexcept;
    /** One played block of the fade: `streams` x `n` planar input, the mixed output into `outLeft`
        (and `outRight` for two streams). False when it could not run (nothing is mixed then).
        May throw what the session's runs throw. */
    bool runLocked (AudioNetSession& session, WeightExchange& weights, const float* input, int n, int streams,
                    float* outLeft, float* outRight);

private:
    friend struct test::EngineTestView;

    // How far the fade has gone towards the new weights after `position` of its samples.
    double weightAt (int position) const noexcept;
    // The whole network state of the session, out or in (the fade's two chains).
    void saveState (const AudioNetSession& session, std::vector<float>& to) const noexcept;
    void loadState (AudioNetSession& session, const std::vector<float>& from) const noexcept;

    std::atomic<int> configuredLength { 0 };
    // The fade in progress: the samples it lasts and those played so far. While it runs the
    // session holds the new weights' state and `fadeStates.fadeFrom` the old weights' own.
    int length = 0;
    int position = 0;
    // Where the curve starts: 0 and 0, unless a block played alone hastened the rest of it.
    int fromPosition = 0;
    double fromWeight = 0.0;
    States fadeStates;
    // The previous weights' output of a fading block (two streams of the longest block).
    std::vector<float> scratch;

    // Diagnostics for tests. Relaxed: counters with nothing behind them.
    std::atomic<int64_t> fades { 0 };
    // Model blocks that ran the network twice for a fade (a fade may span several).
    std::atomic<int64_t> fadingBlocks { 0 };
};

} // namespace aureline
