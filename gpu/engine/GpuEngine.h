#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/backend/Backend.h"
#include "gpu/engine/GatherRules.h"
#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

class GpuInstance;

/** Monotonic nanoseconds; the engine's and the clients' only time source. */
using NanoClock = std::function<uint64_t()>;

/** The steady clock in nanoseconds. */
uint64_t steadyNanos() noexcept;

/** The one process-wide GPU engine: the selected back end, the cache of loaded models, the
    registered instances and the scheduler thread that batches their blocks.

    The plug-in reaches it only through `instance()`, which decides once per process whether a
    back end exists (two user switches can turn the GPU path off). Tests construct engines of
    their own around a back end of their choosing and a clock.

    Threads: `acquireModel`, `releaseModel`, `createInstance` and instance removal take `mutex`,
    which the scheduler holds for each whole pass. Audio threads reach the engine only through
    their `GpuInstance` (lock-free outside synchronous mode). */
class GpuEngine
{
public:
    /** Starts a thread running the given function; throws std::system_error when it cannot. */
    using ThreadStarter = std::function<std::thread (std::function<void()>)>;

    /** The process-wide engine, made on first use (any thread). */
    static GpuEngine& instance();

    /** An engine around `backend` (null: none, with `noBackendReason`), timed by `clock` (empty:
        the steady clock). With a back end the scheduler thread starts, through `starter` when
        given; a thread that cannot start leaves the engine without a back end. */
    GpuEngine (std::unique_ptr<Backend> backend, std::string noBackendReason, NanoClock clock = {},
               ThreadStarter starter = {});
    ~GpuEngine();

    GpuEngine (const GpuEngine&) = delete;
    GpuEngine& operator= (const GpuEngine&) = delete;

    /** The user's switches: the environment variable, then the marker file in the profile
        folder. True (with the reason) when the GPU path is off. */
    static bool disabledByUser (std::string& reason);

    /** CUDA first, then Vulkan; null with both reasons joined when neither starts. */
    static std::unique_ptr<Backend> selectBackend (std::string& reason);

    bool hasBackend() const noexcept { return backend != nullptr; }
    /** Why there is no back end; empty when there is one. */
    const std::string& reason() const noexcept { return noBackendReason; }
    /** The back end's device, or empty without one. */
    std::string deviceDescription() const;
    /** Host copy mode (state snapshots kept in host memory after every batch): a back end whose
        states are read only by copies that take time (StateCopyMode::host). */
    bool hostCopyMode() const noexcept { return copyMode.load() == 1; }

    /** The model for `key`, loaded once and shared; -1 without a back end or when the load fails. */
    int32_t acquireModel (int32_t key, const ModelConfig& config, const uint8_t* onnxBytes, size_t length);
    /** Gives back one acquisition; the last one unloads the model. */
    void releaseModel (int32_t modelIndex);
    /** A new instance of a loaded model; null on any failure. maxBlock must lie in 1..16383. */
    std::unique_ptr<GpuInstance> createInstance (int32_t modelIndex, int32_t streams, int32_t maxBlock);

    /** The rate that block periods are measured at: the latest any client set. */
    void setSampleRate (double rate) noexcept { sampleRate.store (rate); }
    double getSampleRate() const noexcept { return sampleRate.load(); }

    uint64_t now() const noexcept { return clock(); }

    // Counters, any thread.
    uint64_t passes() const noexcept { return passCounter.load(); }
    uint64_t overwrittenSubmitCount() const noexcept { return overwrittenSubmits.load(); }
    uint64_t syncTimeoutCount() const noexcept { return syncTimeouts.load(); }
    double lastRunMillis() const noexcept { return lastRunMs.load(); }
    /** The run phases of all passes (claim to publication), nanoseconds. */
    uint64_t totalRunNanos() const noexcept { return totalRunNs.load(); }
    /** The longest time a pending block waited for its pass while the scheduler was free to
        run it (from its submit, or from the end of the pass before, to its claim). */
    uint64_t longestGatherWaitNs() const noexcept { return longestGatherWait.load(); }
    int modelCacheSize() const;

private:
    friend class GpuInstance;

    struct ModelEntry
    {
        int32_t modelIndex;
        int32_t refCount;
        int32_t minBlock;
        int32_t ioChannels;
        int64_t stateFloatsPerStream;
        int64_t weightFloats; // per-call weights of a hypernet model; 0 for a static one
    };

    /** The instances of one group of a pass and their back-end job. */
    struct BatchGroup
    {
        size_t first = 0;
        size_t end = 0;
        int32_t length = 0;
    };

    GpuEngine(); // the process-wide engine: switches, selection, worker
    void start (ThreadStarter starter);
    void workerLoop();
    bool sleepUntilSubmit (uint64_t lastSeen);
    bool gather (const char*& why, int& notDue, bool logOn);
    int32_t shortestPendingLength();
    void logDeadline (uint64_t t);
    void runPass (const char* why, int notDue, uint64_t passStart, uint64_t submitAtStart, bool logOn, uint64_t& lastSeen);
    void claimPending (uint64_t& firstLength, int& firstBlocks);
    bool takeRequestsAndWeights();
    void buildJobs();
    void publish (bool hostCopy);
    void notifyResults();
    void registerInstance (GpuInstance* instance);
    void unregisterInstance (GpuInstance* instance);
    void wakeWorker (bool fromSynchronousSubmitter) noexcept;

    std::unique_ptr<Backend> backend;
    std::string noBackendReason;
    NanoClock clock;

    mutable std::mutex mutex;
    std::mutex wakeMutex; // the worker's sleeps; held only around their checks
    std::condition_variable workCondition;
    std::thread worker;
    std::atomic<bool> running { false };
    std::atomic<uint64_t> submitCounter { 0 };
    std::vector<GpuInstance*> instances;
    std::map<int32_t, ModelEntry> modelCache;
    std::atomic<int32_t> copyMode { 0 };
    std::atomic<uint64_t> passCounter { 0 };
    std::atomic<uint64_t> overwrittenSubmits { 0 };
    std::atomic<uint64_t> syncTimeouts { 0 };
    std::atomic<double> lastRunMs { 0.0 };
    double gatherFraction = 0.35;
    int32_t quietTimeUs = 400;
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<uint64_t> lastSubmitAnyNs { 0 };
    std::mutex resultMutex;
    std::condition_variable resultCondition;

    // The scheduler's own lists, kept across passes so that a steady pass allocates nothing.
    std::vector<GpuInstance*> claimed;
    std::vector<GatherView> views;
    std::vector<BatchGroup> groups;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    std::vector<BatchItem> items;
    std::vector<BatchJob> jobs;
    uint64_t lastPassEndNs = 0;
    uint64_t activeSleepNs = 2000000;
    std::atomic<uint64_t> longestGatherWait { 0 };
    std::atomic<uint64_t> totalRunNs { 0 };
};

} // namespace quillfen::gpu
