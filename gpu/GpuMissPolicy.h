#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/engine/GpuEngine.h"

namespace quillfen::gpu
{

namespace test
{
    struct GpuEngineClientTestView;
}

/** When the GPU path has missed too often to be trusted, and when to try it again: the miss
    policy of `GpuEngineClient`, which owns one.

    The first 16 calls after any restart are grace: their misses are not counted. After that every
    call enters a window of the last 64, and when 32 of them missed the policy degrades: the engine
    computes on the CPU until the back-off has passed, then the client retries. The back-off is 1 s
    and doubles with every retry up to 16 s; a degrade that comes more than 30 s after the previous
    one starts again at 1 s. Calls in synchronous mode (offline, or faster than real time) are never
    counted: they wait for their results, so a miss there says nothing about the GPU keeping up.

    Times come from the clock it is given. Threads: its owner's rule, no two of its calls at once;
    `isDegraded` may be read from any thread. */
class GpuMissPolicy
{
public:
    static constexpr int32_t graceCalls = 16;
    static constexpr int32_t windowCalls = 64;
    static constexpr int32_t degradeMisses = 32;
    static constexpr double initialBackoffMs = 1000.0;
    static constexpr double longestBackoffMs = 16000.0;
    static constexpr double backoffRestartMs = 30000.0;

    /** Timed by `clock`; by the steady clock when it is empty. */
    explicit GpuMissPolicy (NanoClock clock);

    /** What one call meant to the policy. */
    enum class Verdict
    {
        hit,
        graceMiss,       // a miss in the grace period: not counted
        countedMiss,     // counted, the window still below the limit
        degraded,        // counted, and the window reached the limit: the policy has degraded
        synchronousMiss  // a miss in synchronous mode: never counted
    };

    struct CallRecord
    {
        Verdict verdict;
        int32_t graceLeft;      // the grace before this call spent one
        int32_t missesInWindow; // after this call was counted
    };

    /** Records the outcome of one call and spends one call of the grace (audio thread: no lock,
        no allocation). */
    CallRecord record (bool ok, bool synchronous) noexcept;

    /** Degraded: the GPU path is not used until the back-off has passed. Any thread. */
    bool isDegraded() const noexcept { return degraded.load (std::memory_order_relaxed); }
    /** The back-off since the latest degrade has passed (reads the clock). */
    bool backoffElapsed() const;
    /** A retry: the back-off doubles, up to 16 s. The caller restarts the policy with its reset. */
    void advanceBackoff() noexcept;
    /** Not degraded, no misses in the window, a full grace: after a configuration, any reset, and
        an idle gap while not degraded. */
    void restart() noexcept;
    /** The client released its instance: nothing is degraded; the rest waits for the next restart. */
    void clearDegraded() noexcept { degraded.store (false, std::memory_order_relaxed); }
    /** The back-off starts again at 1 s (the user switched the GPU back on). */
    void resetBackoff() noexcept { backoffMs = initialBackoffMs; }

    int32_t graceLeft() const noexcept { return grace; }
    int32_t missesCounted() const noexcept { return missesInWindow; }
    /** The wait before the next retry. */
    double currentBackoffMs() const noexcept { return backoffMs; }

private:
    friend struct test::GpuEngineClientTestView;

    const NanoClock clock;
    // Read by the client's `status` on the message thread: relaxed, a single flag with nothing behind it.
    std::atomic<bool> degraded { false };
    int32_t grace = 0;
    uint64_t missHistory = 0; // one bit per counted call, newest in bit 0, 1 = miss
    static_assert (windowCalls >= 1 && windowCalls <= 64, "the window is one bit per call of missHistory");
    int32_t missesInWindow = 0;
    uint64_t degradeTimeNs = 0; // the latest degrade; 0 = never
    double backoffMs = initialBackoffMs;
};

} // namespace quillfen::gpu
