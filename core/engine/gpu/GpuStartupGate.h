#pragma once

#include <atomic>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The start-up gate of a GPU pipeline that starts empty. The first `depth` blocks only fill
    the pipeline; then the gate holds until two blocks in a row arrive in time (the GPU keeps
    up), or gives up after a quarter of a second of blocks, or at once offline. While it holds,
    the GPU's output plays as it arrives and silence otherwise, instead of a CPU computation
    from a state the GPU never had.

    Threads: `arm`, `armRealtime` and `step` on the audio thread under the engine mutex (and
    `arm` on the host thread, under it, after a preparation); `close` and `closeForOffline` on
    the audio thread without it; `isPending` from any thread. */
class GpuStartupGate
{
public:
    enum class Step
    {
        /** The gate is not armed: the block is resolved as usual. */
        open,
        /** The GPU kept up: the gate opens and the GPU's state counts as known. */
        passed,
        /** The gate gave up (too long, or offline): the block is resolved as usual. */
        gaveUp,
        /** Held, the block's GPU output plays as delivered. */
        holdPlaying,
        /** Held, nothing delivered (or still filling): the block is silent. */
        holdSilent
    };

    /** Armed after a reset; never offline (`synchronous`), where every block is waited for. */
    void arm (bool synchronous, int depth) noexcept;
    /** Armed after an idle period, which only happens in real time. */
    void armRealtime (int depth) noexcept;
    /** One GPU block of `n` frames, `delivered` or not; `preparedRate` bounds the wait. */
    Step step (bool delivered, int n, bool synchronous, double preparedRate) noexcept;
    /** The block leaves the GPU's own output (degraded, CPU path). */
    void close() noexcept { pending.store (false, std::memory_order_relaxed); }
    /** The host went offline: the gate goes, with its fill count. */
    void closeForOffline() noexcept
    {
        pending = false;
        warmupBlocks = 0;
    }
    bool isPending() const noexcept { return pending.load(); }

private:
    friend struct test::EngineTestView;

    std::atomic<bool> pending { false };
    int warmupBlocks = 0, deliveries = 0, blocks = 0;
};

} // namespace aureline
