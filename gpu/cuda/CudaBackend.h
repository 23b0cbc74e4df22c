#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/backend/Backend.h"
#include "gpu/backend/BackendRecords.h"
#include "gpu/backend/FixedWeightOffsets.h"
#include "gpu/backend/InstanceRecord.h"
#include "gpu/cuda/CudaDevice.h"
#include "gpu/kernels/NetworkPlan.h"

namespace quillfen::gpu
{

/** The back end on NVIDIA GPUs through the CUDA runtime.

    It runs the network of each batch stage by stage on one compute stream (the shared stage plan
    of NetworkPlan.h), with the tiling and scratch sizing of the shared plan, and keeps every
    instance's state ring and double-buffered weights in device memory. Weight uploads and
    instance set-up use an upload stream, state read-backs a read-back stream and event, so a
    read-back never waits behind a batch.

    All CUDA calls go through a `CudaDevice`: the runtime in the plug-in (createCudaBackend), an
    emulation on the CPU in the tests. */
class CudaBackend final : public Backend
{
public:
    /** Starts the device (runCudaStartup's steps and texts) and returns a ready back end, or null
        with the failed step's text in `reason`. */
    static std::unique_ptr<Backend> create (std::unique_ptr<CudaDevice> device, std::string& reason) noexcept;

    ~CudaBackend() override;

    std::string name() const noexcept override;
    /** Host: a state on the device is read only by a copy that takes time. */
    StateCopyMode stateCopyMode() const noexcept override { return StateCopyMode::host; }
    int32_t loadModel (const ModelConfig& config, const uint8_t* onnxBytes, size_t length) noexcept override;
    void releaseModel (int32_t modelIndex) noexcept override;
    int32_t createInstance (int32_t modelIndex, int32_t streams) noexcept override;
    void destroyInstance (int32_t id) noexcept override;
    void resetInstance (int32_t id) noexcept override;
    bool readState (int32_t id, float* dst, int32_t age, WaitLimit wait, double* micros) noexcept override;
    uint64_t completedBatches (int32_t id) const noexcept override;
    bool finishPendingRead (WaitLimit wait) noexcept override;
    bool restoreState (int32_t id, const float* src) noexcept override;
    bool updateWeights (int32_t id, const float* floats, uint64_t count) noexcept override;
    bool runBatch (const BatchItem* items, int32_t count, int32_t length) noexcept override;
    float* allocHost (uint64_t floatCount) noexcept override;
    void freeHost (float* p) noexcept override;
    std::string deviceDescription() const noexcept override;

    /** The shared-memory budget of a tiled convolution's block on every supported GPU. */
    static constexpr int32_t kSharedMemoryBudget = kConvTileBudgetBytes;

private:
    /** An activation as the kernels see it: the batch's streams one after another. */
    struct TensorView
    {
        float* data = nullptr;
        int32_t channels = 0;
        int32_t length = 0;
    };

    struct CudaModel
    {
        ModelConfig config;
        OffsetTables offsets;
        ActivationPlan plan;
        StagePlan stages;
        float* fixedWeights = nullptr;
        FixedWeightOffsets fixedOffsets; // where each fixed tensor starts in fixedWeights
        float* defaultWeights = nullptr;
        // Activation buffers and scratch: they only grow, and their capacities are raised only
        // once the larger buffers exist.
        int32_t capacityStreams = 0;
        int32_t capacityLength = 0;
        int32_t currentStreams = 0;
        int32_t currentLength = 0;
        float* activations[kActivationBufferCount] {};
        TensorView views[kActivationBufferCount] {};
        float* scratch = nullptr;
        uint64_t scratchFloats = 0;
    };

    /** Model, streams, n and the two weight buffers (InstanceRecord), and the state ring. */
    struct CudaInstance : InstanceRecord<float*>
    {
        float* stateRing[2][kStateRingEntries] {};
    };

    explicit CudaBackend (std::unique_ptr<CudaDevice> device);

    void freeModelBuffers (CudaModel& model);
    void freeInstanceBuffers (CudaInstance& instance);
    bool ensureScratch (CudaModel& model, int32_t streams, int32_t length);
    void layoutActivations (CudaModel& model, int32_t streams, int32_t length);
    /** The batch's stages, after its items passed `checkBatch` into `batchInstances`. */
    bool runModel (CudaModel& model, const BatchItem* items, int32_t count, int32_t length, int32_t streams);
    bool growPointerTable (int32_t streams);
    bool launch (const KernelLaunch& kernel);
    bool launchLayer (const CudaModel& model, const NetworkStage& stage, int32_t streams);
    bool launchConvolution (const CudaModel& model, GA0 args, bool depthwise, int32_t streams);
    bool launchDownsample (const CudaModel& model, const NetworkStage& stage, int32_t streams);
    bool launchSkipGate (const CudaModel& model, const NetworkStage& stage, int32_t streams);
    bool launchHead (const CudaModel& model, const NetworkStage& stage, int32_t streams);
    InputView inputView (const CudaModel& model, const StageInput& input) const;
    bool waitReadback (WaitLimit wait, int64_t sinceNanos);

    std::unique_ptr<CudaDevice> device;
    std::mutex mutex;
    BackendRecords<CudaModel, CudaInstance> records;
    std::vector<CudaInstance*> batchInstances; // the current batch's instances, under `mutex`
    std::vector<float*> readPointers, weightPointers, writePointers, hostPointerTable;
    float** pointerTable = nullptr;
    int32_t pointerTableCapacity = 0;
    std::mutex readbackMutex;
    bool readPending = false;
    std::string deviceName;
    int32_t smCount = 1;
};

} // namespace quillfen::gpu
