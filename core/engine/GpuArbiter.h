#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/EngineMutex.h"
#include "core/engine/ModelPairHost.h"
#include "core/engine/WeightExchange.h"
#include "core/engine/gpu/GpuBlockSizeWatcher.h"
#include "core/engine/gpu/GpuEligibility.h"
#include "core/engine/gpu/GpuInputHistory.h"
#include "core/engine/gpu/GpuStartupGate.h"
#include "core/engine/gpu/GpuStateHandOver.h"
#include "core/engine/gpu/GpuUserSwitch.h"
#include "gpu/GpuEngineClient.h"

namespace quillfen::gpu
{
class GpuEngine;
}

namespace aureline
{

/** Where the GPU path runs: the process-wide GPU engine timed by the steady clock, or a given
    engine (a test's, with a test back end) timed by a given clock. */
struct GpuPath
{
    /** Null: the process-wide engine. */
    quillfen::gpu::GpuEngine* engine = nullptr;
    /** Empty: the steady clock. */
    std::function<uint64_t()> clock;
};

namespace test
{
    struct EngineTestView;
}

/** What the editor shows about where the network runs. */
enum EngineStatus : int
{
    engineStatusNoBackend = 0,
    engineStatusGpuUnavailable = 1,
    engineStatusGpu = 2,
    engineStatusDegraded = 3,
    engineStatusGpuSwitchedOff = 4
};

/** Where the engine meets the GPU path: it owns the GPU client and coordinates the parts that
    decide when and how the GPU is used, each with its own state (core/engine/gpu/):
    `GpuEligibility` (may a preparation use the GPU at all), `GpuBlockSizeWatcher` (the host's
    block size and the lockouts against hosts that keep changing it or preparing again),
    `GpuUserSwitch` (the user's switch and the path the audio follows), `GpuStartupGate`,
    `GpuInputHistory` (the model input blocks that keep CPU computation aligned with the GPU
    pipeline's delay) and `GpuStateHandOver` (the network's state between the CPU session and
    the GPU instance). It also stages new weights in the client (from the engine's
    `WeightExchange`) and passes the offline flag on. It shares the engine's mutex and weight
    exchange with the model-pair host, whose CPU network it runs when the CPU stands in for the
    GPU (`runBlock`, `enterCpuPath`).

    Threads: `prepare` on the host thread between audio callbacks; `setSynchronous`, the watcher
    and the GPU branch on the audio thread (`setSynchronous` also on the host thread before a
    preparation); `setEnabled` and the status queries on the message thread. Methods named
    ...Locked need the engine's mutex (`EngineMutex`) held. */
class GpuArbiter
{
public:
    GpuArbiter (EngineMutex& engineMutex, WeightExchange& weightExchange, GpuPath path = {});

    /** 256 to 4096 samples, a multiple of 256. */
    static bool isValidGpuBlockSize (int block) noexcept { return GpuEligibility::isValidGpuBlockSize (block); }
    static uint64_t monotonicNanos() noexcept { return GpuBlockSizeWatcher::monotonicNanos(); }

    // ---- set-up and host thread ---------------------------------------------------------------------
    /** Pipeline depth 2, passed on to the client. Caller holds the engine mutex. */
    void resetPipelineDepthLocked();
    /** Offline or real time (audio thread, or the host thread before a preparation): no lock, no
        allocation. Offline closes the start-up gate at once; the client is told under the
        engine mutex (`passSynchronousLocked`). */
    void setSynchronous (bool on) noexcept;

    struct PrepareResult
    {
        bool eligible = false;
        /** A GPU block adopted from the host before a quick re-preparation stays in force. */
        int keepBlock = 0;
    };
    /** Eligibility, lockouts and buffers for a preparation (engine mutex taken inside where needed). */
    PrepareResult prepare (double rate, int maximumBlockSize, int channels, bool resampling);
    /** Adopts `b` as the GPU block; caller sets the engine's block sizes to it. The client's
        reset is left as a request that the next GPU block serves under the engine mutex, since
        the watcher calls this on the audio thread without it. */
    void applyModelBlockSize (int b);
    /** After a preparation: reset client, arm the start-up gate. Takes the engine mutex. */
    void restartAfterPrepare();
    /** After an idle period (audio thread): re-arm the GPU side when the mutex is free at once. */
    void restartLocked() noexcept;

    /** Configures the client for the loaded pair's audio network with the newest weights, or
        releases it when the GPU may not be used or there is no pair. Weights the client refuses
        release it too. */
    void configureLocked (int streams, double modelRate, const ModelPairHost::GpuModel& model);
    /** A GPU block found new weights refused (by the client or the back end): its blocks are
        computed on the CPU at the GPU path's delay until the client is released. */
    bool isClientReleaseRequested() const noexcept { return clientReleaseRequested.load(); }
    /** Releases the client after refused weights (CPU path), so the GPU never runs on with the
        previous gain's weights. */
    void releaseClientAfterRefusedWeightsLocked();

    // ---- audio thread -----------------------------------------------------------------------------------
    /** The host block-size watcher; returns a block size to adopt now, or 0. */
    int watchHostBlockSize (int n, double modelRate);
    bool isBranchUsable (bool stereo) const noexcept;
    /** The GPU part of one model block of `n` frames: auto-retry with hand-over, history,
        submission, start-up gate and the choice between the GPU's result and a CPU computation
        of the same (delayed) block. Tries the engine mutex once and makes every call into the
        client and the CPU session under it; `busy` when it was taken (nothing ran, the block is
        not recorded). On `ran`, `outLeft` / `outRight` hold the block's output and the activity
        pointers the aligned input block, so the silence gate follows the delayed output. */
    ModelPairHost::RunOutcome runBlock (ModelPairHost& models, const float* inLeft, const float* inRight, int n, bool stereo,
                                        float* outLeft, float* outRight, const float*& activityLeft,
                                        const float*& activityRight) noexcept;
    /** Before a model block on the CPU path. After the user's switch took the path off the GPU,
        the first such block brings the CPU session to the state after the newest block the GPU
        was given (its fetched state, advanced over the blocks since), so the network's timeline
        goes on where the GPU left it. Takes the engine mutex only for that, waiting for it
        when `wait` (offline), else trying it and leaving the work to a later block. */
    void enterCpuPath (ModelPairHost& models, bool wait) noexcept;
    bool isHistoryReady (int n) const noexcept;

    // ---- queries, any thread -------------------------------------------------------------------------
    /** The model block the GPU pipeline holds back `getPipelineDepth` of (`LatencyPlan::latency`):
        `modelBlockSize` while the audio follows the GPU path, else 0. */
    int pipelineBlock (int modelBlockSize) const noexcept;
    /** The largest `pipelineBlock` until the next preparation: the prepared block when the GPU
        may be used, else 0. */
    int maxPipelineBlock() const noexcept;
    bool isStartupActive() const noexcept;
    EngineStatus getEngineStatus() const noexcept;
    /** The user's switch, as last set. */
    bool isEnabled() const noexcept { return userSwitch.isEnabled(); }
    /** The user's switch differs from the path the audio runs on: it waits for `adoptSwitch`. */
    bool isSwitchPending() const noexcept { return userSwitch.isSwitchPending(); }
    bool isEligible() const noexcept { return eligibility.isEligible(); }
    int getPipelineDepth() const noexcept { return depth(); }
    int getPreparedBlockSize() const noexcept { return eligibility.getPreparedBlockSize(); }

    // ---- message thread -----------------------------------------------------------------------------
    /** The user's switch; returns the previous value. Switching from off to on resets the client
        under the engine mutex and lifts a re-preparation lockout; on while on changes nothing.
        With `adoptNow` the audio path follows at once, else at `adoptSwitch`. Never waits: when
        the mutex is taken, the reset is left to the next GPU block. */
    int setEnabled (bool on, bool adoptNow);

    // ---- audio thread, or the host thread while no audio runs ---------------------------------
    /** The audio path follows the user's switch. Back on, the next GPU block starts the instance
        from the CPU session's state behind the start-up gate; off, the next CPU block takes the
        network's state over from the GPU (`enterCpuPath`). */
    void adoptSwitch() noexcept;

private:
    friend struct test::EngineTestView;

    /** The client reset of a switch to on: back-off, bookkeeping, state not to be trusted. */
    void resetClientForSwitchOnLocked() noexcept;
    /** Hands a change of `synchronous` to the client. */
    void passSynchronousLocked() noexcept;
    /** The start-up gate for a GPU pipeline that starts empty (none offline). */
    void armStartupGateLocked() noexcept;
    /** Hands the newest weights to the client when they changed since it last had them (no
        wait: the instance takes them at its next batch). False when they were refused. */
    bool stageWeightsLocked() noexcept;
    int depth() const noexcept { return pipelineDepth.load (std::memory_order_relaxed); }

    // The engine's, shared with the model-pair host.
    EngineMutex& mutex;
    WeightExchange& weights;
    // The process-wide engine's client, or a test's client of an engine with a test back end.
    std::unique_ptr<quillfen::gpu::GpuEngineClient> client;
    const bool backendInjected;

    GpuEligibility eligibility;
    GpuBlockSizeWatcher watcher;
    GpuUserSwitch userSwitch;
    GpuStartupGate startupGate;
    GpuInputHistory history;
    GpuStateHandOver handOver { history };

    // A client reset asked for without the engine mutex (watcher); served by the next GPU block.
    std::atomic<bool> clientResetRequested { false };
    std::atomic<int> pipelineDepth { 2 };
    // The audio thread's, and the host thread's that prepares (never beside it).
    bool synchronous = false;
    std::atomic<bool> synchronousChanged { false };

    // The weights the client was last given, by the exchange's generation, and the
    // tensors' float counts (taken at configuration, so a GPU block never allocates for them).
    uint64_t stagedWeightsGeneration = 0;
    std::vector<uint64_t> stagedWeightCounts;
    // New weights were refused: GPU blocks are computed on the CPU until the housekeeping thread
    // releases the client.
    bool weightsRefused = false;
    std::atomic<bool> clientReleaseRequested { false };
};

} // namespace aureline
