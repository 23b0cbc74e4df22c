#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/EngineLimits.h"
#include "core/engine/EngineMutex.h"
#include "core/engine/WeightExchange.h"
#include "core/engine/models/ModelPairLoader.h"
#include "core/engine/models/WeightFade.h"

namespace aureline
{

class HypernetSession;
class AudioNetSession;

namespace test
{
    struct EngineTestView;
}

/** The loaded model pair: the two ONNX Runtime sessions, the deciphered model bytes, the run
    plan, and the CPU network's runs. The weights for the current gain go through the engine's
    `WeightExchange`, and the engine's mutex (`EngineMutex`) guards the sessions; the engine owns
    both and hands them to this host and to the GPU arbiter. Its own parts: the
    `ModelPairLoader` and the `WeightFade` (core/engine/models/).

    Everything slow (reading and deciphering the files, building sessions, warm-up runs, the
    hypernetwork run: the loader's) happens on the housekeeping thread on sessions that nobody
    else sees yet; only the swap into place is done under the mutex (the exceptions are named
    at `EngineMutex`). The audio thread only ever
    *tries* the mutex (`tryRun`): when another thread holds it, the model block is reported busy
    and the engine treats it as not ready, never waiting. */
class ModelPairHost
{
public:
    /** What became of a model block handed to `tryRun`. */
    enum class RunOutcome
    {
        ran,        // the output buffers hold the network's response
        busy,       // another thread holds the mutex: nothing ran
        unavailable // no pair, a failed pair, or a session with another stream count
    };

    /** Whether a model block's output is played. Played blocks cross-fade from the previous
        weights' output to the new weights' over the weight fade (`setWeightFadeLength`), however
        many blocks that takes; a block that plays alone (the next one may be played from
        elsewhere, the GPU) completes any fade within itself. A block run only to move the
        network's state on (output thrown away) uses the newest weights, ends a fade in progress
        and leaves the cross-fade to the next played block. */
    enum class BlockUse
    {
        played,
        playedAlone,
        stateOnly
    };

    using RunPlan = ModelPairLoader::RunPlan;

    /** The audio network as the GPU path builds it: the pair's model key, the audio network's
        bytes and their length. Null bytes when no usable pair is loaded. */
    struct GpuModel
    {
        int key = 0;
        const uint8_t* bytes = nullptr;
        size_t length = 0;
    };

    ModelPairHost (EngineMutex& engineMutex, WeightExchange& weightExchange);
    ~ModelPairHost();

    ModelPairHost (const ModelPairHost&) = delete;
    ModelPairHost& operator= (const ModelPairHost&) = delete;

    // ---- set-up (message thread, before the housekeeping thread starts) ----------------------
    void setModuleFolder (const std::string& moduleFolder);

    // ---- host thread, between audio callbacks (the engine's prepare) -------------------------------
    /** Takes the plan for every session from now on and makes the current one ready for it:
        its new lengths run on silence and are rewound, so the runtime's own first runs of a
        length happen here too. Blocks on the mutex. */
    void setRunPlan (RunPlan plan);

    // ---- housekeeping thread ------------------------------------------------------------------
    /** Reads the pair for a host rate and quality, builds and warms up its sessions (one stream,
        `warmupBlock` frames) with the weights of `gain`, then swaps them in. False (and the old
        pair kept) when the files are missing or damaged; false (and no pair) when the sessions
        could not be built or do not fit together. */
    bool load (int hostRate, float quality, float gain, int warmupBlock);
    /** A new audio-network session with `streams` streams and a settled state replaces the
        current one. True without a pair (nothing to re-prime); false when the session could not
        be built (the pair is dropped then). */
    bool reprime (int streams, int warmupBlock);
    /** Runs the hypernetwork for `gain` into a weight set nobody reads and publishes it without
        the mutex; the next holder of the mutex that runs a block
        (`WeightExchange::adoptPublishedLocked`) makes it the next one to play, so a weight update
        never makes a block find the mutex busy. The next played block starts a cross-fade from the weights that are playing to
        them; an update while a fade runs waits for it to end, and one that arrives before its
        fade started replaces the waiting weights (the fade goes from what was heard to the
        latest). Weights no block played since a load or re-prime are not faded from: the
        network settles on the new ones instead, under the mutex, as a load would have (nothing
        plays then). Returns false when the run failed (the pair is dropped then). */
    bool recomputeWeights (float gain);
    /** Releases both sessions (after a runtime error). */
    void drop();

    // ---- any thread ------------------------------------------------------------------------------
    /** Samples a cross-fade to new weights lasts, in model samples (0: one model block). Read
        when a fade starts. */
    void setWeightFadeLength (int samples) noexcept { fade.setLength (samples); }
    bool isLoaded() const noexcept { return pairLoaded.load(); }
    bool hasFailed() const noexcept { return runtimeFailed.load(); }
    /** Streams of the CPU session (0 without one). */
    int getStreamCount() const noexcept { return cpuStreamCount.load (std::memory_order_relaxed); }
    float getLoadedQuality() const noexcept { return loadedQuality.load (std::memory_order_relaxed); }
    /** Host rate x 10 + quality of the loaded pair. */
    int getModelKey() const noexcept { return modelKey.load (std::memory_order_relaxed); }
    /** The gain of the last hypernetwork run. */
    float getLastConditioning() const noexcept { return lastConditioning.load (std::memory_order_relaxed); }

    // ---- with the mutex held -----------------------------------------------------------------------
    /** What the GPU path builds its instance of. */
    GpuModel gpuModelLocked() const noexcept;
    /** The CPU session of the audio network (null without a pair). */
    AudioNetSession* audioNetLocked() const noexcept { return audioNetSession.get(); }

    // ---- audio thread: never waits, never allocates beyond the runtime's own run ----------------
    /** Runs one model block of `n` frames (`streams` x n planar input) when the mutex is free at
        once, copying the output into `outLeft` (and `outRight` for two streams). After a weight
        update the played blocks run the network twice, the previous weights from their own
        state and the new ones from theirs (both starting from the same state at the first
        block), and cross-fade from the first output to the second along a raised cosine over
        the weight fade; the network keeps the state the new weights leave. */
    RunOutcome tryRun (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept;
    /** As `tryRun`, but waits for the mutex: offline rendering only, where a block may wait. */
    RunOutcome runWaiting (const float* input, int n, int streams, float* outLeft, float* outRight) noexcept;
    /** As `tryRun`, the caller already holding the lock. */
    RunOutcome runLocked (const float* input, int n, int streams, float* outLeft, float* outRight,
                          BlockUse use = BlockUse::played) noexcept;

private:
    friend struct test::EngineTestView;

    void dropLocked() noexcept;
    bool hasPairLocked() const noexcept;
    // Before a session built outside the lock is swapped in: the plan as it is now, when
    // prepare changed it meanwhile.
    void adoptNewerRunPlanLocked (AudioNetSession& session, uint64_t versionUsed) noexcept;

    // Housekeeping thread only (and set-up before it starts).
    ModelPairLoader loader;

    // The engine's, shared with the GPU arbiter.
    EngineMutex& mutex;
    WeightExchange& weights;
    // Written under `mutex`; `runPlanVersion` counts the writes, so a session built outside the
    // lock can tell whether the plan moved on while it was built.
    RunPlan runPlan;
    uint64_t runPlanVersion = 0;
    // Replaced only under `mutex`.
    std::unique_ptr<HypernetSession> hypernetSession;
    std::unique_ptr<AudioNetSession> audioNetSession;
    std::unique_ptr<uint8_t[]> audioNetBytes;
    size_t audioNetLength = 0;
    // Under `mutex`, with the session it was sized for.
    WeightFade fade;
    // The block length the network was last settled with (housekeeping thread).
    int settleBlock = 256;

    // For readers outside the lock: both sessions exist and may run.
    std::atomic<bool> pairLoaded { false };
    std::atomic<int> cpuStreamCount { 0 };
    // A runtime error outside session creation; the engine drops the pair on its next tick.
    std::atomic<bool> runtimeFailed { false };
    std::atomic<float> loadedQuality { 0.0f };
    std::atomic<int> modelKey { 0 };
    std::atomic<float> lastConditioning { 0.0f };

    // Diagnostics for tests. Relaxed: counters with nothing behind them.
    std::atomic<int64_t> cpuBlockRuns { 0 };
    // Audio-network runs of model blocks by length: index n / 256 for the multiples of 256,
    // index 0 for any other length.
    std::array<std::atomic<int64_t>, maxModelBlock / 256 + 1> networkRunsByLength {};
    void countNetworkRuns (int n, int64_t runs) noexcept;
};

} // namespace aureline
