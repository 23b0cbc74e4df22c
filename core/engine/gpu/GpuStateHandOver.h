#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/engine/ModelPairHost.h"
#include "gpu/GpuEngineClient.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

class GpuInputHistory;

/** The network's state between the CPU session and the GPU instance. The network is stateful,
    so whenever the CPU stands in for the GPU it must compute the same delayed block from the
    state the GPU had: from a fetched GPU snapshot when one is at hand (never waited for), else
    caught up over the input history and its output held for a while (`cpuHoldAfterMiss`
    delivered blocks), since a caught-up state is only close. The other way, after an automatic
    retry or a switch back on, the GPU instance is seeded from the CPU session's state advanced
    to the newest block; and when the path leaves the GPU the CPU session takes the GPU's state
    over.

    `cpuStateStale`: the CPU session's state is not the one after the aligned block's
    predecessor (it must be fetched or caught up before the CPU computes that block).
    `stateUntrusted`: the GPU's state is not known to follow the network's timeline (after a
    reset, a failed hand-over or a discontinuity the client reports).

    Threads: everything on the audio thread under the engine mutex, except `allocate` (host
    thread, between callbacks), `configureLocked` (under the mutex, any thread; allocates) and
    `markUntrusted` (audio thread; the watcher calls it without the mutex). */
class GpuStateHandOver
{
public:
    using Client = quillfen::gpu::GpuEngineClient;

    /** Delivered blocks replaced by CPU output after a miss without an exact state transfer. */
    static constexpr int cpuHoldAfterMiss = 12;

    explicit GpuStateHandOver (GpuInputHistory& inputHistory) : history (inputHistory) {}

    /** Scratch for CPU runs whose output is thrown away. */
    void allocate();
    /** State buffers sized for the client's configured model. */
    void configureLocked (const Client& client);

    void markUntrusted() noexcept { stateUntrusted = true; }
    bool isUntrusted() const noexcept { return stateUntrusted.load (std::memory_order_relaxed); }
    /** After a client reset: nothing known about either state, no hold, no discontinuity owed. */
    void restartLocked (Client& client) noexcept;

    /** Starts the instance from the CPU session's state (back on after the CPU path), or resets
        it when that state cannot be packed. */
    void seedGpuFromCpuLocked (Client& client, ModelPairHost& models) noexcept;
    /** The degraded client retried: seed it from the CPU, and do not reset the CPU session for
        the idle gap the retry reports. */
    void afterAutoRetryLocked (Client& client, ModelPairHost& models, int n, bool stereo, int depth) noexcept;

    /** The start-up gate opened: the GPU's state follows the timeline. */
    void startupPassedLocked (Client& client) noexcept;
    /** The start-up gate holds: the CPU session's state says nothing of the GPU's. */
    void startupHoldingLocked (Client& client) noexcept;

    /** An idle gap the client reported resets the CPU session (unless a retry just seeded it). */
    void serveIdleGapLocked (Client& client, ModelPairHost& models) noexcept;
    /** After a submission past the start-up gate: keeps a delivered block, unless the hold
        after a miss still runs, and computes a missed one on the CPU from the GPU's state when
        one is at hand. False when a CPU computation failed. */
    bool resolveGpuResultLocked (Client& client, ModelPairHost& models, bool delivered, int n, bool stereo, int depth,
                                 float* outLeft, float* outRight) noexcept;
    /** The aligned block computed on the CPU (degraded, refused weights, misses). */
    bool runCpuBlockLocked (ModelPairHost& models, int n, bool stereo, int depth, float* outLeft, float* outRight) noexcept;
    /** The path left the GPU: the CPU session takes the GPU's state over, advanced over the
        blocks the GPU was given after the aligned one. Needs a ready history for `n`. */
    void takeStateFromGpuLocked (Client& client, ModelPairHost& models, int n, int depth) noexcept;

private:
    friend struct test::EngineTestView;

    bool catchUpCpuStateLocked (ModelPairHost& models, int n, bool stereo, int depth) noexcept;
    bool runCpuOnHistoryLocked (ModelPairHost& models, int n, bool stereo, int depth, float* outLeft, float* outRight) noexcept;
    void handOverStateToGpuLocked (Client& client, ModelPairHost& models, int n, bool stereo, int depth) noexcept;
    bool packCpuStateLocked (Client& client, ModelPairHost& models, std::vector<float>& destination) noexcept;
    bool unpackCpuStateLocked (Client& client, ModelPairHost& models, const std::vector<float>& source) noexcept;
    /** Runs the CPU session on the block `back` pushes ago with its output thrown away. */
    bool advanceCpuOnHistoryLocked (ModelPairHost& models, int back, int n, bool stereo) noexcept;

    GpuInputHistory& history;
    bool cpuStateStale = true;
    std::vector<float> gpuStateBuffer, savedCpuState, stateScratch;
    std::atomic<bool> stateUntrusted { true };
    bool skipIdleReset = false;
    uint64_t lastDiscontinuitySeq = 0;
    int cpuHoldBlocks = 0;
    std::vector<float> discardL, discardR;
    // Accounting that only tests read: state hand-overs, fetches, and the CPU path's take-overs
    // from the GPU.
    int handOvers = 0, handOverFailures = 0, stateFetches = 0, stateFetchFailures = 0;
    int cpuTakeOvers = 0;
};

} // namespace aureline
