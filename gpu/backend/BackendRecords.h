#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/backend/Backend.h"
#include "gpu/backend/HandleTable.h"

namespace quillfen::gpu
{

/** A back end's models and instances by handle, and the bookkeeping every back end does with them
    alike: an instance's model, n, the weights staged for an instance's next batch, and the checks
    a batch passes before anything of it runs.

    `Model` is the back end's model record, with the `ModelConfig` it was loaded with as `config`;
    `Instance` its instance record, derived from `InstanceRecord`. Everything here happens under
    the back end's mutex, except `findModel`, `findInstance`, `modelOf` and `completedBatches`,
    which may also run without it (`readState`; the tables never move an entry, HandleTable.h). */
template <typename Model, typename Instance>
class BackendRecords
{
public:
    /** Stores the model at the lowest free index and returns it; -1 when the table is full, and
        `model` keeps the record so that the back end can free its buffers. */
    int32_t addModel (std::unique_ptr<Model>& model) noexcept { return models.tryAdd (model); }
    /** The same for an instance: its id, or -1 with `instance` kept. */
    int32_t addInstance (std::unique_ptr<Instance>& instance) noexcept { return instances.tryAdd (instance); }

    /** Takes the record out; null for an index or id in no use. */
    std::unique_ptr<Model> removeModel (int32_t index) noexcept { return models.remove (index); }
    std::unique_ptr<Instance> removeInstance (int32_t id) noexcept { return instances.remove (id); }

    Model* findModel (int32_t index) const noexcept { return models.find (index); }
    Instance* findInstance (int32_t id) const noexcept { return instances.find (id); }
    /** The model of an instance; null for a null instance. */
    Model* modelOf (const Instance* instance) const noexcept
    {
        return instance != nullptr ? models.find (instance->modelIndex) : nullptr;
    }

    /** f (handle, record) for every model, lowest index first (the back end's teardown). */
    template <typename F>
    void forEachModel (F&& f) const
    {
        models.forEach (f);
    }

    /** f (handle, record) for every instance, lowest id first. */
    template <typename F>
    void forEachInstance (F&& f) const
    {
        instances.forEach (f);
    }

    /** n of the instance; 0 for an id in no use. Lock-free. */
    uint64_t completedBatches (int32_t id) const noexcept
    {
        const Instance* instance = instances.find (id);
        return instance != nullptr ? instance->blocksDone.load() : uint64_t { 0 };
    }

    /** `Backend::updateWeights` but for the upload itself: a static model takes nothing and
        answers true; for a hypernet model `upload (buffer, floats, count)` writes the instance's
        inactive buffer, which its next batch takes. False for an id in no use, null floats or a
        count other than the model's layer-weight float count: nothing changes. False for a failed
        upload, which may have written part of the inactive buffer: the instance's next batch runs
        with the latest upload that succeeded. */
    template <typename Upload>
    bool stageWeights (int32_t id, const float* floats, uint64_t count, Upload&& upload)
    {
        Instance* instance = instances.find (id);
        const Model* model = modelOf (instance);
        if (model == nullptr)
            return false;
        if (model->config.isStatic)
            return true;
        if (floats == nullptr || count != (uint64_t) model->config.layerWeightFloats())
            return false;
        // An upload staged before is the latest that succeeded: it becomes the weights in use
        // (no batch runs meanwhile), so that this upload writes the buffer of the weights it
        // replaces, never those the next batch needs when it fails part-way.
        instance->useStagedWeights();
        if (! upload (instance->inactiveWeights(), floats, count))
            return false;
        instance->weightSwapPending = true;
        return true;
    }

    /** The model of a batch whose items meet `Backend::runBatch`'s requirements: count >= 1,
        every instance in use and of the first item's model, none twice, a pointer for every
        stream's input and output, length a positive multiple of the model's minBlock. Fills
        `batch` with the items' instances in order and `streams` with their streams in all. Null
        for a batch to refuse: no record has changed, and `batch` and `streams` mean nothing. */
    Model* checkBatch (const BatchItem* items, int32_t count, int32_t length, std::vector<Instance*>& batch,
                       int32_t& streams) const
    {
        if (items == nullptr || count < 1)
            return nullptr;
        const Instance* first = instances.find (items[0].instanceId);
        Model* model = modelOf (first);
        if (model == nullptr)
            return nullptr;
        const int32_t minBlock = model->config.minBlock();
        if (minBlock < 1 || length < minBlock || length % minBlock != 0)
            return nullptr;

        // Reused from batch to batch: a steady stream of batches allocates nothing.
        batch.assign ((size_t) count, nullptr);
        streams = 0;
        for (int32_t k = 0; k < count; ++k)
        {
            Instance* instance = instances.find (items[k].instanceId);
            if (instance == nullptr || instance->modelIndex != first->modelIndex || items[k].inputs == nullptr
                || items[k].outputs == nullptr)
                return nullptr;
            // An instance twice in one batch would read and write one ring entry twice at once.
            for (int32_t j = 0; j < k; ++j)
                if (batch[(size_t) j] == instance)
                    return nullptr;
            for (int32_t s = 0; s < instance->streams; ++s)
                if (items[k].inputs[s] == nullptr || items[k].outputs[s] == nullptr)
                    return nullptr;
            batch[(size_t) k] = instance;
            streams += instance->streams;
        }
        return model;
    }

private:
    HandleTable<Model> models;
    HandleTable<Instance> instances;
};

} // namespace quillfen::gpu
