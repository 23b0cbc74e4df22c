#pragma once

// Any GPU back end with batches the test can hold (BatchHold): every call goes through to the
// back end it wraps, and `runJobs` waits in the hold before the wrapped back end runs the pass
// or after it has run it, before the scheduler gets it back. It makes a real device's batch
// late at the moment a test chooses.

#include <memory>

#include "gpu/backend/Backend.h"
#include "tests/support/BatchHold.h"

namespace aureline::test
{

class HoldingBackend final : public quillfen::gpu::Backend
{
public:
    explicit HoldingBackend (std::unique_ptr<quillfen::gpu::Backend> wrapped) : inner (std::move (wrapped)) {}

    BatchHold& batchHold() noexcept { return hold; }
    quillfen::gpu::Backend& wrapped() noexcept { return *inner; }

    std::string name() const noexcept override { return inner->name(); }
    quillfen::gpu::StateCopyMode stateCopyMode() const noexcept override { return inner->stateCopyMode(); }
    int32_t loadModel (const quillfen::gpu::ModelConfig& config, const uint8_t* bytes, size_t length) noexcept override
    {
        return inner->loadModel (config, bytes, length);
    }
    void releaseModel (int32_t modelIndex) noexcept override { inner->releaseModel (modelIndex); }
    int32_t createInstance (int32_t modelIndex, int32_t streams) noexcept override { return inner->createInstance (modelIndex, streams); }
    void destroyInstance (int32_t id) noexcept override { inner->destroyInstance (id); }
    void resetInstance (int32_t id) noexcept override { inner->resetInstance (id); }
    bool readState (int32_t id, float* dst, int32_t age, quillfen::gpu::WaitLimit wait, double* micros) noexcept override
    {
        return inner->readState (id, dst, age, wait, micros);
    }
    uint64_t completedBatches (int32_t id) const noexcept override { return inner->completedBatches (id); }
    bool finishPendingRead (quillfen::gpu::WaitLimit wait) noexcept override { return inner->finishPendingRead (wait); }
    int32_t stateHistoryDepth() const noexcept override { return inner->stateHistoryDepth(); }
    bool restoreState (int32_t id, const float* src) noexcept override { return inner->restoreState (id, src); }
    void setMaxBlock (int32_t id, int32_t maxBlock) noexcept override { inner->setMaxBlock (id, maxBlock); }
    bool updateWeights (int32_t id, const float* floats, uint64_t count) noexcept override
    {
        return inner->updateWeights (id, floats, count);
    }
    bool runBatch (const quillfen::gpu::BatchItem* items, int32_t count, int32_t length) noexcept override
    {
        return inner->runBatch (items, count, length);
    }
    void runJobs (quillfen::gpu::BatchJob* jobs, int32_t count) noexcept override
    {
        hold.waitAt (BatchHold::Point::beforeComputing);
        inner->runJobs (jobs, count);
        hold.waitAt (BatchHold::Point::afterComputing);
    }
    float* allocHost (uint64_t floatCount) noexcept override { return inner->allocHost (floatCount); }
    void freeHost (float* p) noexcept override { inner->freeHost (p); }
    std::string deviceDescription() const noexcept override { return inner->deviceDescription(); }

private:
    std::unique_ptr<quillfen::gpu::Backend> inner;
    BatchHold hold;
};

} // namespace aureline::test
