#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** Whether the GPU path may run on the host's current block size, and the two lockouts against
    hosts that would otherwise keep switching it on and off: one that changes its block size
    within 10 s of the GPU path starting on one (the path stays off until the next preparation),
    and one that prepares again with the same settings three times right after the path was
    switched off (the path stays off until the user switches the GPU on again).

    The GPU path runs at one block size. When the host's blocks change the path goes off at once;
    a new size the GPU can take that comes four times in a row (and is no larger than the
    prepared maximum) is adopted. A quick re-preparation keeps a size adopted before it.

    Threads: `prepare` and `settleAfterKeptBlock` on the host thread between audio callbacks;
    `watch` and `adopt` on the audio thread (no lock needed: nothing else writes the counters);
    `liftPrepareLockout` on the message thread; `isAllowed` and the lockout queries from any
    thread. */
class GpuBlockSizeWatcher
{
public:
    /** Timed by `clockToUse`, or by the steady clock when it is empty. */
    explicit GpuBlockSizeWatcher (std::function<uint64_t()> clockToUse = {}) : clock (std::move (clockToUse)) {}

    /** Steady-clock nanoseconds. */
    static uint64_t monotonicNanos() noexcept;

    struct PrepareVerdict
    {
        /** The same settings again within 1 s of the path being switched: a quick re-preparation. */
        bool quick = false;
        /** The GPU block adopted before this quick re-preparation, to be kept (0: none). */
        int keepBlock = 0;
    };
    /** Counts quick re-preparations, sets or lifts the re-preparation lockout, and leaves the
        path allowed for an eligible preparation unless a lockout or a quick re-preparation
        after the path went off says otherwise. `wasEligible` is the previous preparation's. */
    PrepareVerdict prepare (double rate, int block, int channels, bool wasEligible, bool eligible);
    /** After the arbiter adopted a kept block: the adoption does not count as a switch. */
    void settleAfterKeptBlock() noexcept;

    struct Verdict
    {
        /** A block size the caller adopts now (through `adopt`), or 0. */
        int adopt = 0;
        /** The host left the GPU block size while the path ran: the path just went off. */
        bool leftGpuPath = false;
    };
    /** One host block of `n` samples on an eligible preparation. `clientConfigured`: a GPU
        instance exists, without which no new size is adopted. */
    Verdict watch (int n, double modelRate, bool clientConfigured, int preparedBlockSize);
    /** Makes `b` the GPU block size and allows the path. */
    void adopt (int b);

    /** The user switched the GPU on again: a re-preparation lockout (and the block-size lockout
        it set) is lifted. */
    void liftPrepareLockout() noexcept;

    bool isAllowed() const noexcept { return allowed.load (std::memory_order_relaxed); }
    bool isBlockSizeLockedOut() const noexcept { return blockSizeLockout.load (std::memory_order_relaxed); }
    int getGpuBlockSize() const noexcept { return gpuBlockSize; }
    /** The sample rate of the last preparation. */
    double getPreparedRate() const noexcept { return lastPrepareRate; }

private:
    friend struct test::EngineTestView;

    uint64_t now() const { return clock ? clock() : monotonicNanos(); }

    // The steady clock when empty.
    const std::function<uint64_t()> clock;
    std::atomic<bool> allowed { false };
    int gpuBlockSize = 0;
    int candidateBlockSize = 0, candidateRepeats = 0;
    std::atomic<bool> blockSizeLockout { false };
    double samplesAtGpuBlock = 0.0;
    uint64_t switchTimeNs = 0;
    double lastPrepareRate = 0.0;
    int lastPrepareBlock = 0, lastPrepareChannels = 0;
    std::atomic<int> repeatedPrepares { 0 };
    std::atomic<bool> prepareLockout { false };
};

} // namespace aureline
