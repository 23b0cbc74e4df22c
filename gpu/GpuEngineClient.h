#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/GpuMissPolicy.h"
#include "gpu/engine/GpuEngine.h"
#include "gpu/engine/GpuInstance.h"
#include "gpu/engine/GpuLog.h"
#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

namespace test
{
    struct GpuEngineClientTestView;
}

/** The plug-in side of the process-wide GPU engine: one per processing engine.

    It registers the audio network with the GPU engine (`configure`), hands it one model block
    per call and takes back the block submitted `depth` calls earlier (`process`), and decides
    from the pattern of misses when the GPU path is unreliable: its `GpuMissPolicy` counts them
    (grace after every reset, 32 of the last 64 degrade) and, once degraded, says when the
    back-off has passed; the client then resets itself to try again. In synchronous mode (the
    host's offline flag, or calls much faster than real time) misses are never counted.

    Threads: the client has no lock of its own and its callers never run two of its operations
    at once. `configure`, `release` and the resets run under the engine's mutex; `process`,
    `tryAutoRetry`, `setSynchronous` and `updateWeights` on the audio thread (under the same
    mutex); `status` and `isConfigured` may be read from any thread. */
class GpuEngineClient
{
public:
    /** A client of the process-wide engine, timed by the steady clock. */
    GpuEngineClient();
    /** A client of the given engine, timed by `clock` (tests). */
    GpuEngineClient (GpuEngine& engine, NanoClock clock);
    ~GpuEngineClient();

    GpuEngineClient (const GpuEngineClient&) = delete;
    GpuEngineClient& operator= (const GpuEngineClient&) = delete;

    // Configuration (under the engine's mutex; allocates).
    bool configure (uint32_t modelKey, const uint8_t* modelBytes, size_t length, int streamCount, int maxBlock);
    void release();
    /** One weight tensor per entry of the model's tensor list, each with its float count; any
        count that differs from the model's is refused (logged) and nothing is sent. They are
        staged for the instance's next batch: no allocation, no lock, no wait for a batch in
        flight (audio thread). */
    bool updateWeights (const float* const* tensors, const uint64_t* floatCounts, int count);
    /** The back end refused the weights staged last: the instance's blocks are no longer run. */
    bool weightsRefused() const noexcept;
    void setPipelineDepth (int depthToUse);
    void setSampleRate (double rate);
    void setSynchronous (bool hostIsOffline);

    // Audio thread: no allocation, no lock outside synchronous mode.
    bool process (float* const* inputs, float* const* outputs, int numSamples);
    bool tryAutoRetry();

    // State hand-over and resets.
    /** The network state after block `sequence` (streams x stateFloatsPerStream floats). The
        audio thread passes `WaitLimit::noWait`: it takes only what is at hand. */
    bool copyStateAfter (uint64_t sequence, float* destination, WaitLimit wait, double* microsOut);
    void resetFromCpuState (const float* state);
    void reset();
    void resetBackoffAndState();

    // Queries.
    enum class Status
    {
        noBackend,
        notConfigured,
        running,
        degraded
    };
    /** Any thread. */
    Status status() const;
    /** The miss pattern made the client give up the GPU until its back-off has passed. Any thread. */
    bool isDegraded() const noexcept { return missPolicy.isDegraded(); }
    /** The configured instance's stream count (0 without one), readable without the engine mutex. */
    int configuredStreams() const noexcept { return streams.load (std::memory_order_relaxed); }
    /** Calls stopped for longer than an idle period before the latest `process`: the network's
        state no longer follows the signal. Taking it clears it (engine mutex held). */
    bool takeIdleGap() noexcept
    {
        const bool gap = idleGap;
        idleGap = false;
        return gap;
    }
    /** The caller has restarted the network's timeline itself: an idle gap seen so far is moot. */
    void clearIdleGap() noexcept { idleGap = false; }
    /** Whether the process-wide GPU engine has a back end; creates the engine on first use. */
    static bool isEngineAvailable();
    uint64_t discontinuitySeq() const noexcept;
    uint64_t requestedSeq() const noexcept;
    uint64_t stateFloatsPerStream() const noexcept;
    int streamCount() const noexcept;
    const ModelConfig& modelConfig() const noexcept;
    /** Whether an instance exists. Any thread. */
    bool isConfigured() const noexcept { return configuredFlag.load (std::memory_order_relaxed); }

    /** printf-style; returns before formatting while the log is off. Prefixed "[p<n>] ". */
    void log (const char* format, ...) const
#if defined(__GNUC__)
        __attribute__ ((format (printf, 2, 3)))
#endif
        ;

private:
    friend struct test::GpuEngineClientTestView;

    // Read by the audio thread's branch choice without the engine mutex.
    std::atomic<int32_t> streams { 0 };
    int32_t ioChannels = 0;
    int32_t depth = 1;
    bool hostSynchronous = false;
    bool effectiveSync = false;
    bool idleGap = false;

    uint32_t key = 0;
    uint64_t callCount = 0;
    int32_t instanceNumber = 0;
    double sampleRate = 48000.0;
    uint64_t lastCallNs = 0;
    bool autoSync = false;
    uint64_t callTimes[8] {};
    int32_t callTimeIndex = 0;
    int32_t callTimeCount = 0;
    uint64_t timeInProcessNs = 0;
    std::vector<uint64_t> tensorFloatCounts;

    struct ConfiguredModel
    {
        ModelConfig config;
        int32_t modelIndex = -1;
        std::unique_ptr<GpuInstance> instance;
    };

    GpuEngine& engine() const;
    uint64_t clockNs() const;
    void trackCallTiming (int length);
    void pushSynchronous();
    void retryAfterBackoff();

    GpuEngine* const injectedEngine = nullptr;
    const NanoClock clock;
    GpuMissPolicy missPolicy;
    std::unique_ptr<ConfiguredModel> configured;
    std::atomic<bool> configuredFlag { false };
};

} // namespace quillfen::gpu
