#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/ModelPairHost.h"
#include "gpu/GpuEngineClient.h"

namespace aureline
{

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

/** Where the engine meets the GPU path: the GPU client, whether the GPU may be used (eligibility
    at preparation, the host block-size watcher and the lockouts against hosts that keep changing
    their block size or preparing again), the user's switch, the start-up gate, and the history of
    model input blocks that keeps CPU computation aligned with the GPU pipeline's delay.

    Threads: `prepare` and `setSynchronous` on the host thread between audio callbacks; the
    watcher and the GPU branch on the audio thread; `setEnabled` and the status queries on the
    message thread. Methods named ...Locked need the engine's mutex (ModelPairHost) held. */
class GpuArbiter
{
public:
    /** 256 to 4096 samples, a multiple of 256. */
    static bool isValidGpuBlockSize (int block) noexcept;
    static uint64_t monotonicNanos() noexcept;

    // ---- set-up and host thread ---------------------------------------------------------------------
    /** Pipeline depth 2, passed on to the client. Caller holds the engine mutex. */
    void resetPipelineDepthLocked();
    void setSynchronous (bool on);
    bool isSynchronous() const noexcept { return synchronous; }

    struct PrepareResult
    {
        bool eligible = false;
        /** A GPU block adopted from the host before a quick re-preparation stays in force. */
        int keepBlock = 0;
    };
    /** Eligibility, lockouts and buffers for a preparation (engine mutex taken inside where needed). */
    PrepareResult prepare (double rate, int maximumBlockSize, int channels, bool resampling, std::mutex& engineMutex);
    /** Adopts `b` as the GPU block; caller sets the engine's block sizes to it. The client's
        reset is left as a request that the next GPU block serves under the engine mutex, since
        the watcher calls this on the audio thread without it. */
    void applyModelBlockSize (int b);
    /** After a preparation: reset client, arm the start-up gate. Takes the engine mutex. */
    void restartAfterPrepare (std::mutex& engineMutex);
    /** After an idle period (audio thread): re-arm the GPU side when the mutex is free at once. */
    void restartLocked() noexcept;

    /** Configures the client for the loaded pair, or releases it when the GPU may not be used.
        Weights the client refuses release it too. `weightsGeneration` tells later GPU blocks
        whether the weights they find are still these. */
    void configureLocked (int streams, double modelRate, int modelKey, const uint8_t* audioNetBytes, size_t audioNetLength,
                          const std::vector<float*>& weights, const std::vector<uint64_t>& weightCounts,
                          uint64_t weightsGeneration, bool havePair);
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
    int getLatencySamples (int modelBlockSize, int baseLatency) const noexcept;
    int getMaxLatencySamples (int baseLatency) const noexcept;
    bool isStartupActive() const noexcept;
    EngineStatus getEngineStatus() const noexcept;
    /** The user's switch, as last set. */
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed) != 0; }
    /** The user's switch differs from the path the audio runs on: it waits for `adoptSwitch`. */
    bool isSwitchPending() const noexcept
    {
        return enabled.load (std::memory_order_relaxed) != active.load (std::memory_order_relaxed);
    }
    bool isEligible() const noexcept { return eligible.load (std::memory_order_relaxed); }
    int getPipelineDepth() const noexcept { return pipelineDepth.load (std::memory_order_relaxed); }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize; }

    // ---- message thread -----------------------------------------------------------------------------
    /** The user's switch; returns the previous value. Switching from off to on resets the client
        under the engine mutex and lifts a re-preparation lockout; on while on changes nothing.
        With `adoptNow` the audio path follows at once, else at `adoptSwitch`. Never waits: when
        the mutex is taken, the reset is left to the next GPU block. */
    int setEnabled (bool on, std::mutex& engineMutex, bool adoptNow);

    // ---- audio thread, or the host thread while no audio runs ---------------------------------
    /** The audio path follows the user's switch. Back on, the next GPU block starts the instance
        from the CPU session's state behind the start-up gate; off, the next CPU block takes the
        network's state over from the GPU (`enterCpuPath`). */
    void adoptSwitch() noexcept;

private:
    friend struct test::EngineTestView;

    static constexpr int historySlots = 5;
    /** Delivered blocks replaced by CPU output after a miss without an exact state transfer. */
    static constexpr int cpuHoldAfterMiss = 12;

    /** The client reset of a switch to on: back-off, bookkeeping, state not to be trusted. */
    void resetClientForSwitchOnLocked() noexcept;
    /** Hands a change of `synchronous` to the client. */
    void passSynchronousLocked() noexcept;
    /** The start-up gate for a GPU pipeline that starts empty (none offline). */
    void armStartupGateLocked() noexcept;
    void clearHistory() noexcept;

    // GPU part of a model block, all with the engine mutex held (audio thread).
    bool handleGpuStartupLocked (bool delivered, int n, bool stereo, float* outLeft, float* outRight) noexcept;
    bool resolveGpuResultLocked (ModelPairHost& models, bool delivered, int n, bool stereo, float* outLeft, float* outRight) noexcept;
    void serveIdleGapLocked (ModelPairHost& models) noexcept;
    bool runCpuBlockLocked (ModelPairHost& models, int n, bool stereo, float* outLeft, float* outRight) noexcept;
    bool catchUpCpuStateLocked (ModelPairHost& models, int n, bool stereo) noexcept;
    bool runCpuOnHistoryLocked (ModelPairHost& models, int n, bool stereo, float* outLeft, float* outRight) noexcept;
    void handOverStateToGpuLocked (ModelPairHost& models, int n, bool stereo) noexcept;
    void takeStateFromGpuLocked (ModelPairHost& models) noexcept;
    bool packCpuStateLocked (ModelPairHost& models, std::vector<float>& destination) noexcept;
    bool unpackCpuStateLocked (ModelPairHost& models, const std::vector<float>& source) noexcept;
    /** Hands the current weights to the client when they changed since it last had them (no
        wait: the instance takes them at its next batch). False when they were refused. */
    bool stageWeightsLocked (ModelPairHost& models) noexcept;
    /** Runs the CPU session on one history slot with its output thrown away. */
    bool advanceCpuOnSlotLocked (ModelPairHost& models, int slot, int n, bool stereo) noexcept;
    /** The history slot as the CPU session's input (planar in `historyScratch` for two streams). */
    const float* historyInput (int slot, int n, bool stereo) noexcept;
    int slotBack (int back) const noexcept { return (historyIndex - back + 2 * historySlots) % historySlots; }

    uint64_t now() const { return clock ? clock() : monotonicNanos(); }

    // The process-wide engine's client, or a test's client of an engine with a test back end.
    std::unique_ptr<quillfen::gpu::GpuEngineClient> client = std::make_unique<quillfen::gpu::GpuEngineClient>();
    bool backendInjected = false;
    std::function<uint64_t()> clock;
    // A client reset asked for without the engine mutex (watcher); served by the next GPU block.
    std::atomic<bool> clientResetRequested { false };
    // The switch-on reset, when the user's switch found the engine mutex taken.
    std::atomic<bool> switchOnResetRequested { false };
    std::atomic<int> pipelineDepth { 2 };
    std::atomic<bool> allowed { false };
    std::atomic<int> maxGpuBlock { 4096 };
    int gpuBlockSize = 0;
    std::atomic<bool> eligible { false };
    int preparedBlockSize = 0;
    int candidateBlockSize = 0, candidateRepeats = 0;
    std::atomic<bool> blockSizeLockout { false };
    double samplesAtGpuBlock = 0.0;
    uint64_t switchTimeNs = 0;
    double lastPrepareRate = 0.0;
    int lastPrepareBlock = 0, lastPrepareChannels = 0;
    std::atomic<int> repeatedPrepares { 0 };
    std::atomic<bool> prepareLockout { false };
    // The user's switch, and the one the audio path follows (the processor holds a change until
    // its output is dry, so the jump in latency and timing is never heard).
    std::atomic<int> enabled { 1 };
    std::atomic<int> active { 1 };
    // Raised when the path follows a switch back on; the next GPU block arms the start-up gate.
    std::atomic<bool> startupRearmRequested { false };
    // The latest model block ran on the GPU branch; a switch off then asks the CPU path to take
    // the network's state over from it.
    std::atomic<bool> lastBlockOnGpu { false };
    std::atomic<bool> cpuTakeOverRequested { false };
    int cpuTakeOvers = 0; // only tests read it
    bool synchronous = false;
    std::atomic<bool> synchronousChanged { false };

    // The weights the client was last given, by the model pair's weight generation, and the
    // tensors' float counts (taken at configuration, so a GPU block never allocates for them).
    uint64_t stagedWeightsGeneration = 0;
    std::vector<uint64_t> stagedWeightCounts;
    // New weights were refused: GPU blocks are computed on the CPU until the housekeeping thread
    // releases the client.
    bool weightsRefused = false;
    std::atomic<bool> clientReleaseRequested { false };

    // Network-state hand-over between the CPU session and the GPU instance.
    bool cpuStateStale = true;
    std::vector<float> gpuStateBuffer, savedCpuState, stateScratch;
    std::atomic<bool> stateUntrusted { true };
    bool skipIdleReset = false;
    uint64_t lastDiscontinuitySeq = 0;
    std::vector<float> discardL, discardR;
    // Accounting that only tests read: state hand-overs, fetches, and the longest fetch.
    int handOvers = 0, handOverFailures = 0, stateFetches = 0, stateFetchFailures = 0;
    double longestFetchMicros = 0.0;

    // Start-up gate.
    std::atomic<bool> startupPending { false };
    int warmupBlocks = 0, startupDeliveries = 0, startupBlocks = 0;
    int cpuHoldBlocks = 0;

    std::array<std::vector<float>, historySlots> historyL, historyR;
    int historyIndex = 0;
    std::vector<float> historyScratch;
};

} // namespace aureline
