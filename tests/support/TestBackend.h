#pragma once

// A complete GPU back end that computes on the CPU with the reference network, for the engine,
// scheduler and client tests and the scheduler benchmark. It keeps the interface's state ring,
// double-buffered weights and asynchronous reads exactly as a device back end does, and on
// demand stalls its batches or fails chosen operations. It declares either state copy mode: in
// `device` mode its states are at hand at once, as a host-visible mirror's are; in `host` mode a
// read that may not wait finds nothing, as with a device copy. Tests only: back-end selection
// never offers it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gpu/backend/Backend.h"
#include "gpu/backend/BackendRecords.h"
#include "gpu/reference/ReferenceNetwork.h"
#include "tests/support/BatchHold.h"

namespace aureline::test
{

class TestBackend : public quillfen::gpu::Backend
{
public:
    enum class Operation
    {
        loadModel,
        createInstance,
        readState,
        finishPendingRead,
        restoreState,
        updateWeights,
        runBatch,
        allocHost,
        count
    };

    explicit TestBackend (quillfen::gpu::StateCopyMode mode = quillfen::gpu::StateCopyMode::device,
                          std::string reportedName = "Test");
    ~TestBackend() override;

    // ---- fault and timing controls (any thread) ----------------------------------------------
    /** The next `times` calls of `op` fail (-1 for every call until cleared with 0). */
    void failNext (Operation op, int times = 1);
    /** Every batch sleeps this long before it computes. A new setting ends the stalls under way
        (0 lets a stalled batch go on at once). */
    void setStallMicros (int64_t micros);
    /** Every batch sleeps a random time up to this long (seeded), besides the fixed stall. */
    void setRandomStallMicros (int64_t maxMicros, uint32_t seed = 1);
    using HoldPoint = BatchHold::Point;
    /** While on, every batch waits at `point` until it is switched off again: the test decides
        which blocks are late, however slowly it runs. Switch it off before the engine that owns
        this back end is destroyed. */
    void holdBatches (bool on, HoldPoint point = HoldPoint::beforeComputing) { hold.set (on, point); }
    /** Batches waiting in a hold now. */
    int heldBatches() const { return hold.held(); }
    BatchHold& batchHold() noexcept { return hold; }
    /** Outputs are multiplied by this (1 by default), so a test can tell GPU blocks from CPU ones;
        the network state is not touched. */
    void setOutputScale (float scale);

    // ---- what happened (any thread) ----------------------------------------------------------
    uint64_t batchesRun() const noexcept { return batches.load(); }
    uint64_t jobCalls() const noexcept { return runJobsCalls.load(); }
    /** Calls of `readState` that were allowed to wait (a bounded or unlimited limit): a state
        fetch from the audio thread must never make one. */
    uint64_t readsAllowedToWait() const noexcept { return waitingReads.load(); }
    /** Calls of `updateWeights`, and how many batches (all instances) had run at the latest. */
    uint64_t weightUploads() const noexcept { return uploads.load(); }
    uint64_t batchesBeforeLatestUpload() const noexcept { return batchesAtUpload.load(); }
    /** Items of the largest batch so far, and the total of items over all batches. */
    uint64_t itemsRun() const noexcept { return items.load(); }
    /** Job counts and item counts of the latest `runJobs` call. */
    std::vector<int> lastJobSizes() const;
    /** Time spent inside `runJobs`, all calls. */
    uint64_t runJobsNanos() const noexcept { return jobNanos.load(); }
    /** How many `runJobs` calls carried exactly n items in all (index n). */
    std::vector<uint64_t> itemsPerCallHistogram() const;
    int32_t maxBlockOf (int32_t id) const;
    int liveInstances() const;
    /** The ids of the live instances (not while a batch is held: it waits for the batch). */
    std::vector<int32_t> instanceIds() const;
    int liveModels() const;

    // ---- the interface -----------------------------------------------------------------------
    std::string name() const noexcept override;
    quillfen::gpu::StateCopyMode stateCopyMode() const noexcept override { return copyMode; }
    int32_t loadModel (const quillfen::gpu::ModelConfig& config, const uint8_t* onnxBytes, size_t length) noexcept override;
    void releaseModel (int32_t modelIndex) noexcept override;
    int32_t createInstance (int32_t modelIndex, int32_t streams) noexcept override;
    void destroyInstance (int32_t id) noexcept override;
    void resetInstance (int32_t id) noexcept override;
    bool readState (int32_t id, float* dst, int32_t age, quillfen::gpu::WaitLimit wait, double* micros) noexcept override;
    uint64_t completedBatches (int32_t id) const noexcept override;
    bool finishPendingRead (quillfen::gpu::WaitLimit wait) noexcept override;
    bool restoreState (int32_t id, const float* src) noexcept override;
    void setMaxBlock (int32_t id, int32_t maxBlock) noexcept override;
    bool updateWeights (int32_t id, const float* floats, uint64_t count) noexcept override;
    bool runBatch (const quillfen::gpu::BatchItem* items, int32_t count, int32_t length) noexcept override;
    void runJobs (quillfen::gpu::BatchJob* jobs, int32_t count) noexcept override;
    float* allocHost (uint64_t floatCount) noexcept override;
    void freeHost (float* p) noexcept override;
    std::string deviceDescription() const noexcept override;

private:
    struct Model;
    struct Instance;
    struct PendingRead
    {
        float* dst;
        std::vector<float> data;
    };

    bool shouldFail (Operation op) noexcept;
    void stall();
    bool runBatchLocked (const quillfen::gpu::BatchItem* items, int32_t count, int32_t length);

    const quillfen::gpu::StateCopyMode copyMode;
    const std::string reportedName;
    mutable std::mutex mutex;     // every operation that changes models or instances
    mutable std::mutex readMutex; // read-backs only try it; writers of ring entries hold it briefly
    quillfen::gpu::BackendRecords<Model, Instance> records;
    std::vector<PendingRead> pending;

    std::atomic<int> failures[(int) Operation::count] {};
    std::atomic<int64_t> stallMicros { 0 };
    std::atomic<int64_t> randomStallMicros { 0 };
    std::mutex stallMutex;
    std::condition_variable stallChanged;
    uint64_t stallSettings = 0; // guarded by stallMutex
    BatchHold hold;
    std::atomic<float> outputScale { 1.0f };
    std::mt19937 random;
    std::atomic<uint64_t> batches { 0 }, runJobsCalls { 0 }, items { 0 };
    std::atomic<uint64_t> uploads { 0 }, batchesAtUpload { 0 };
    std::atomic<uint64_t> waitingReads { 0 };
    std::vector<int> lastJobs;
    std::vector<uint64_t> itemsPerCall;
    std::atomic<uint64_t> jobNanos { 0 };
};

} // namespace aureline::test
