#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The engine's lock. It guards the CPU network (the sessions and which weight set plays), the
    GPU client's configuration and use, and the network state moving between the two. The engine
    owns it and hands it to both sides: the model-pair host and the GPU arbiter.

    The audio thread only ever tries it (once per model block; a block that finds it taken is not
    run), except offline, where a block may wait. Whoever holds it does no slow work under it:
    anything slow is done on objects nobody else sees yet, and only the swap happens under it.
    Two exceptions run the network under it, each when no block plays what it changes: settling
    the network on weights no block has played yet (`ModelPairHost::recomputeWeights`), and the
    runtime's first runs of new block lengths after a new preparation (`ModelPairHost::setRunPlan`,
    host thread; rarely `adoptNewerRunPlanLocked`).

    Threads: `lock` on the housekeeping, host and message threads (and the audio thread offline);
    `tryLock` and `tryLockForBlock` on any thread, never waiting. */
class EngineMutex
{
public:
    /** Blocking. */
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex> (mutex); }
    /** The lock when it is free at once, else an empty lock. */
    std::unique_lock<std::mutex> tryLock() noexcept { return std::unique_lock<std::mutex> (mutex, std::try_to_lock); }
    /** Audio thread, for a model block: as `tryLock`, and a block that finds the mutex taken
        (and is not run) is counted. */
    std::unique_lock<std::mutex> tryLockForBlock() noexcept;

private:
    friend struct test::EngineTestView;

    std::mutex mutex;
    // Diagnostics for tests. Relaxed: a counter with nothing behind it.
    std::atomic<int64_t> busyBlocks { 0 };
};

} // namespace aureline
