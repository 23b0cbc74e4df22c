#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

class GpuInstance;

/** The process-wide diagnostic log of the GPU path. Off unless `path` names a file before the
    first line is written; nothing in the plug-in sets it. */
struct GpuLog
{
    static std::string path;

    /** The log file, opened in append mode on first use; null when logging is off. */
    static std::FILE* file();
    static bool isEnabled();

    /** One line (a newline is added), written and flushed under the process-wide log mutex. */
    static void write (const char* format, ...)
#if defined(__GNUC__)
        __attribute__ ((format (printf, 1, 2)))
#endif
        ;
};

/** The plug-in side of the process-wide GPU engine: one per processing engine.

    It registers the audio network with the GPU engine (`configure`), hands it one model block
    per call and takes back the block submitted `depth` calls earlier (`process`), and decides
    from the pattern of misses when the GPU path is unreliable.

    In this build no GPU back end exists in the process: `isEngineAvailable` is false, `status`
    is 0, `configure` fails with its "engine unavailable" log line, and every per-block call
    reports that the engine must compute the block on the CPU. The engine's calls stay the same
    when a back end arrives.

    Threads: the client has no lock of its own. `configure`, `release`, `updateWeights` and the
    resets run under the engine's mutex; `process`, `tryAutoRetry` and `setSynchronous` on the
    audio thread; only `status` is read concurrently (message thread). */
class GpuEngineClient
{
public:
    GpuEngineClient();
    ~GpuEngineClient();

    GpuEngineClient (const GpuEngineClient&) = delete;
    GpuEngineClient& operator= (const GpuEngineClient&) = delete;

    // Configuration (under the engine's mutex).
    bool configure (uint32_t modelKey, const uint8_t* modelBytes, size_t length, int streamCount, int maxBlock);
    void release();
    bool updateWeights (const float* const* tensors, int count);
    void setPipelineDepth (int depthToUse);
    void setSampleRate (double rate);
    void setSynchronous (bool hostIsOffline);

    // Audio thread: no allocation, no lock.
    bool process (float* const* inputs, float* const* outputs, int numSamples);
    bool tryAutoRetry();

    // State hand-over and resets.
    bool copyStateAfter (uint64_t sequence, float* destination, uint64_t waitMs, double* microsOut);
    void resetFromCpuState (const float* state);
    void reset();
    void resetBackoffAndState();

    // Queries.
    /** 0: no back end in the process; 1: not configured; 2: running; 3: degraded. Any thread. */
    int status() const noexcept;
    /** Whether the process-wide GPU engine has a back end. */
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

    // ---- fields the engine reads directly ------------------------------------------------------
    int32_t streams = 0;
    int32_t ioChannels = 0;
    int32_t depth = 1;
    // Read by `status` on the message thread: relaxed, a single flag with nothing behind it.
    std::atomic<bool> degraded { false };
    bool hostSynchronous = false;
    bool effectiveSync = false;
    bool idleGap = false;

    uint32_t key = 0;
    uint64_t callCount = 0;
    int32_t instanceNumber = 0;
    int32_t grace = 0;
    uint64_t missHistory = 0;
    int32_t missesInWindow = 0;
    uint64_t degradeTimeNs = 0;
    double backoffMs = 1000.0;
    double sampleRate = 48000.0;
    uint64_t lastCallNs = 0;
    bool autoSync = false;
    uint64_t callTimes[8] {};
    int32_t callTimeIndex = 0;
    int32_t callTimeCount = 0;
    uint64_t timeInProcessNs = 0;
    std::vector<float> packedWeights;
    std::vector<uint64_t> tensorFloatCounts;

private:
    struct InstanceDeleter
    {
        void operator() (GpuInstance* instance) const noexcept;
    };

    struct ConfiguredModel
    {
        ModelConfig config;
        int32_t modelIndex = -1;
        std::unique_ptr<GpuInstance, InstanceDeleter> instance;
    };

    void resetBookkeeping() noexcept;

    std::unique_ptr<ConfiguredModel> configured;
    std::atomic<bool> configuredFlag { false };
};

} // namespace quillfen::gpu
