/*
 * Implements the CUDA back end. Models and instances are kept in `records` under `mutex`: each
 * model owns its fixed tensors, optional static weights, activation buffers and scratch on the
 * device, and each instance owns a state ring per stream and two weight buffers. A batch checks
 * its items and grows the model's buffers if needed. It uploads a pointer table of read-state,
 * weight and write-state pointers, copies the inputs, launches every planned stage on the compute
 * stream, copies the outputs and synchronises before counting the batch done. State read-back uses
 * the readback stream under its own try-lock, with an event marking when queued copies end. Each
 * public method runs its body through guardedCall with a fallback result.
 */
#include "gpu/cuda/CudaBackend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gpu/backend/MicrosTimer.h"

namespace quillfen::gpu
{
namespace
{
    // Steady-clock nanoseconds; wait limits are measured as differences of these values from a
    // start time.
    int64_t nowNanos()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Device buffers never have zero size: an empty state (a network without history) still
    // gets one float, so every pointer the kernels are handed is a real allocation.
    uint64_t floatBytes (uint64_t floats)
    {
        // For example, floatBytes(0) is 4 bytes and floatBytes(10) is 40 bytes.
        return std::max<uint64_t> (floats, 1) * sizeof (float);
    }

    KernelRole tiledRole (int32_t tile)
    {
        // A tile of 32 or more picks the 32 kernel, 16 to 31 picks the 16 kernel, and anything
        // smaller picks the 8 kernel; a tile of 24 gives convolutionTile16.
        return tile >= 32 ? KernelRole::convolutionTile32 : tile >= 16 ? KernelRole::convolutionTile16 : KernelRole::convolutionTile8;
    }
}

std::unique_ptr<Backend> CudaBackend::create (std::unique_ptr<CudaDevice> device, std::string& reason) noexcept
{
    return guardedCall (std::unique_ptr<Backend>(), [&]() -> std::unique_ptr<Backend>
    {
        if (device == nullptr)
        {
            reason = "no CUDA device";
            return nullptr;
        }
        CudaDeviceInfo info;
        // `device->start` fills `info` and, on failure, `reason`; the device is not wrapped in a
        // back end if it fails.
        if (! device->start (info, reason))
            return nullptr;
        std::unique_ptr<CudaBackend> backend (new CudaBackend (std::move (device)));
        backend->deviceName = info.name;
        // Clamped to at least 1 because it feeds chooseConvTiling and scratchFloats.
        backend->smCount = std::max (info.multiprocessors, 1);
        return backend;
    });
}

CudaBackend::CudaBackend (std::unique_ptr<CudaDevice> deviceToUse) : device (std::move (deviceToUse))
{
}

CudaBackend::~CudaBackend()
{
    guardedCall ([&]
    {
        // Releases the device buffers of every model and instance still registered, then the
        // shared pointer table.
        records.forEachModel ([this] (int32_t, CudaModel& model) { freeModelBuffers (model); });
        records.forEachInstance ([this] (int32_t, CudaInstance& instance) { freeInstanceBuffers (instance); });
        device->release (pointerTable);
        pointerTable = nullptr;
    });
}

std::string CudaBackend::name() const noexcept
{
    return guardedCall (std::string(), [] { return std::string ("CUDA"); });
}

std::string CudaBackend::deviceDescription() const noexcept
{
    return guardedCall (std::string(), [this] { return deviceName; });
}

// ---- models -------------------------------------------------------------------------------

int32_t CudaBackend::loadModel (const ModelConfig& config, const uint8_t* onnxBytes, size_t length) noexcept
{
    return guardedCall (int32_t { -1 }, [&]() -> int32_t
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Only single-channel models are loaded; anything else is refused with a message on stderr
        // and -1.
        if (config.ioChannels != 1)
        {
            std::fprintf (stderr, "quillfen CUDA: ioChannels=%d models are not supported on this backend\n", config.ioChannels);
            return -1;
        }
        auto model = std::make_unique<CudaModel>();
        model->config = config;
        std::vector<float> packed;
        // Packing and the offset tables must both succeed before any device memory is allocated,
        // so these failures return -1 with nothing to release.
        if (! packFixedWeights (config, onnxBytes, length, packed, model->fixedOffsets) || ! buildOffsetTables (config, model->offsets))
            return -1;
        // The activation plan and stage list are computed once per model and reused by every
        // batch.
        model->plan = planActivations (config);
        model->stages = planStages (config);

        // The fixed tensors in one device buffer; a static model's layer weights in another.
        void* buffer = nullptr;
        // Each step runs only if every earlier one succeeded. The pointer is stored in the model
        // even after a failed step, so freeModelBuffers sees whatever was allocated.
        bool ok = device->allocate (&buffer, floatBytes (packed.size())) == 0;
        model->fixedWeights = static_cast<float*> (buffer);
        ok = ok && device->copy (model->fixedWeights, packed.data(), packed.size() * sizeof (float)) == 0;
        if (ok && config.isStatic)
        {
            const auto weightFloats = (uint64_t) model->offsets.weightFloats;
            buffer = nullptr;
            ok = device->allocate (&buffer, floatBytes (weightFloats)) == 0;
            model->defaultWeights = static_cast<float*> (buffer);
            ok = ok && device->copy (model->defaultWeights, config.staticWeights.data(), weightFloats * sizeof (float)) == 0;
        }
        // A negative index means the model was not stored; `model` still owns the record then, and
        // its buffers are released here.
        const int32_t index = ok ? records.addModel (model) : -1;
        if (index < 0)
            freeModelBuffers (*model);
        return index;
    });
}

void CudaBackend::freeModelBuffers (CudaModel& model)
{
    device->release (model.fixedWeights);
    device->release (model.defaultWeights);
    for (auto& buffer : model.activations)
        device->release (buffer);
    device->release (model.scratch);
    // Pointers are reset and capacities zeroed, so a later ensureScratch regrows from nothing and
    // no buffer is released twice.
    model.fixedWeights = model.defaultWeights = model.scratch = nullptr;
    std::fill (std::begin (model.activations), std::end (model.activations), nullptr);
    model.capacityStreams = model.capacityLength = model.currentStreams = model.currentLength = 0;
    model.scratchFloats = 0;
}

void CudaBackend::releaseModel (int32_t modelIndex) noexcept
{
    guardedCall ([&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (auto model = records.removeModel (modelIndex))
            freeModelBuffers (*model);
    });
}

// ---- instances ----------------------------------------------------------------------------

void CudaBackend::freeInstanceBuffers (CudaInstance& instance)
{
    for (auto& stream : instance.stateRing)
        for (auto& entry : stream)
        {
            device->release (entry);
            entry = nullptr;
        }
    for (auto& buffer : instance.weights)
    {
        device->release (buffer);
        buffer = nullptr;
    }
}

int32_t CudaBackend::createInstance (int32_t modelIndex, int32_t streams) noexcept
{
    return guardedCall (int32_t { -1 }, [&]() -> int32_t
    {
        std::lock_guard<std::mutex> lock (mutex);
        const CudaModel* model = records.findModel (modelIndex);
        // An instance has one or two streams and refers to its model by index.
        if (model == nullptr || streams < 1 || streams > 2)
            return -1;

        auto instance = std::make_unique<CudaInstance>();
        instance->modelIndex = modelIndex;
        instance->streams = streams;
        // State is sized per stream, while the weights are one buffer for the whole instance.
        const uint64_t stateBytes = floatBytes ((uint64_t) model->offsets.stateFloatsPerStream);
        const uint64_t weightBytes = floatBytes ((uint64_t) model->offsets.weightFloats);

        bool ok = true;
        // The loop stops after the first failed stream. Every ring entry is zeroed on the upload
        // stream, so a new instance starts with empty history.
        for (int32_t s = 0; s < streams && ok; ++s)
            for (auto& entry : instance->stateRing[s])
            {
                void* buffer = nullptr;
                ok = ok && device->allocate (&buffer, stateBytes) == 0;
                entry = static_cast<float*> (buffer);
                ok = ok && device->zeroAsync (entry, stateBytes, CudaStream::upload) == 0;
            }
        for (auto& weights : instance->weights)
        {
            void* buffer = nullptr;
            ok = ok && device->allocate (&buffer, weightBytes) == 0;
            weights = static_cast<float*> (buffer);
            // Both weight buffers start as a copy of the static model's default weights, or as
            // zeros for a model without them until updateWeights stages some.
            if (ok)
                ok = (model->defaultWeights != nullptr
                          ? device->copyAsync (weights, model->defaultWeights, weightBytes, CudaStream::upload)
                          : device->zeroAsync (weights, weightBytes, CudaStream::upload))
                     == 0;
        }
        // One synchronise on the upload stream waits for all zeroing and copies before the
        // instance is registered.
        ok = ok && device->synchronize (CudaStream::upload) == 0;
        if (! ok)
        {
            // Work queued on the allocations must end before they are freed.
            device->synchronize (CudaStream::upload);
            freeInstanceBuffers (*instance);
            return -1;
        }

        // A negative id means the table is full; the instance is still owned here and its buffers
        // are released.
        const int32_t id = records.addInstance (instance);
        if (id < 0)
            freeInstanceBuffers (*instance);
        return id;
    });
}

void CudaBackend::destroyInstance (int32_t id) noexcept
{
    guardedCall ([&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (records.findInstance (id) == nullptr)
            return;
        // Waits for the compute stream, so no queued batch still uses this instance's buffers when
        // they are freed.
        device->synchronize (CudaStream::compute);
        if (auto instance = records.removeInstance (id))
            freeInstanceBuffers (*instance);
    });
}

void CudaBackend::resetInstance (int32_t id) noexcept
{
    guardedCall ([&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        CudaInstance* instance = records.findInstance (id);
        const CudaModel* model = records.modelOf (instance);
        // A missing instance or model leaves nothing to reset.
        if (model == nullptr)
            return;
        const uint64_t bytes = floatBytes ((uint64_t) model->offsets.stateFloatsPerStream);
        for (int32_t s = 0; s < instance->streams; ++s)
            for (auto* entry : instance->stateRing[s])
                device->zeroAsync (entry, bytes, CudaStream::compute);
    });
}

bool CudaBackend::restoreState (int32_t id, const float* src) noexcept
{
    return guardedCall (false, [&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        CudaInstance* instance = records.findInstance (id);
        const CudaModel* model = records.modelOf (instance);
        if (model == nullptr || src == nullptr)
            return false;
        const int64_t floats = model->offsets.stateFloatsPerStream;
        // This is the same entry runModel reads for blocksDone n, so the restored state feeds the
        // instance's next batch.
        const int32_t entry = stateRingReadEntry (instance->blocksDone.load());
        for (int32_t s = 0; s < instance->streams; ++s)
            if (device->copyAsync (instance->stateRing[s][entry], src + s * floats, (uint64_t) floats * sizeof (float), CudaStream::compute) != 0)
                return false;
        // The caller may reuse `src` once this returns, because the copies have finished.
        return device->synchronize (CudaStream::compute) == 0;
    });
}

bool CudaBackend::updateWeights (int32_t id, const float* floats, uint64_t count) noexcept
{
    return guardedCall (false, [&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        // The callback copies on the upload stream and waits for it, so the source array is fully
        // read before this returns.
        return records.stageWeights (id, floats, count, [this] (float* buffer, const float* source, uint64_t floatCount)
        {
            return device->copyAsync (buffer, source, floatCount * sizeof (float), CudaStream::upload) == 0
                   && device->synchronize (CudaStream::upload) == 0;
        });
    });
}

// ---- state read-back ----------------------------------------------------------------------

bool CudaBackend::waitReadback (WaitLimit wait, int64_t sinceNanos)
{
    // Polls the readback event until it completes or fails, and either outcome clears readPending.
    // On no-wait or a timeout it returns false and leaves readPending set. A limit whose
    // milliseconds are not positive, and that is not no-wait, polls until the event ends. With a 5
    // ms limit it gives up once more than 5,000,000 ns have passed since `sinceNanos`.
    for (;;)
    {
        int error = 0;
        const auto state = device->queryReadbackEvent (error);
        if (state == CudaDevice::EventState::complete)
        {
            readPending = false;
            return true;
        }
        if (state == CudaDevice::EventState::failed)
        {
            readPending = false;
            return false;
        }
        if (wait.isNoWait() || (wait.milliseconds() > 0 && nowNanos() - sinceNanos > (int64_t) wait.milliseconds() * 1000000))
            return false;
        std::this_thread::yield();
    }
}

uint64_t CudaBackend::completedBatches (int32_t id) const noexcept
{
    return guardedCall (uint64_t { 0 }, [&] { return records.completedBatches (id); });
}

bool CudaBackend::readState (int32_t id, float* dst, int32_t age, WaitLimit wait, double* micros) noexcept
{
    // The timer is built before guardedCall, so `micros` covers the whole call, failures included.
    const MicrosTimer timer (micros);
    const int64_t start = nowNanos();
    return guardedCall (false, [&]
    {
        CudaInstance* instance = records.findInstance (id);
        // The unsigned cast accepts ages 0 to 2 only, since a negative age becomes a huge value.
        if (instance == nullptr || dst == nullptr || (uint32_t) age > 2u)
            return false;
        const CudaModel* model = records.modelOf (instance);
        const uint64_t n = instance->blocksDone.load();
        // A device copy is never at hand at once: without leave to wait there is nothing to read.
        if (model == nullptr || (uint64_t) age > n || wait.isNoWait())
            return false;

        // A concurrent read or finishPendingRead makes this call fail at once rather than block.
        std::unique_lock<std::mutex> lock (readbackMutex, std::try_to_lock);
        if (! lock.owns_lock())
            return false;

        // An earlier asynchronous read is finished first. Its copies were queued without an event
        // behind them, so one is recorded now: polling the event as it stood could report copies
        // complete that are still running, and the earlier read's finish would then pass on a
        // half-written buffer.
        if (readPending && ! wait.isAsynchronous())
        {
            if (device->recordReadbackEvent() != 0 || ! waitReadback (WaitLimit::unlimited(), start))
            {
                readPending = false;
                return false;
            }
        }

        const int64_t floats = model->offsets.stateFloatsPerStream;
        // Picks the ring entry holding the state from `age` batches before the latest one
        // completed.
        const int32_t entry = stateRingEntryOfAge (n, age);
        for (int32_t s = 0; s < instance->streams; ++s)
            if (device->copyAsync (dst + s * floats, instance->stateRing[s][entry], (uint64_t) floats * sizeof (float), CudaStream::readback) != 0)
                return false;
        // Set before the asynchronous return, so a later read or finishPendingRead waits for these
        // copies before anything reuses `dst`.
        readPending = true;
        if (wait.isAsynchronous())
            return true;
        if (device->recordReadbackEvent() != 0)
        {
            readPending = false;
            return false;
        }
        // On a timeout, readPending stays set and a later call finishes the read.
        if (! waitReadback (wait, start))
            return false;
        // Batches completed during the copy may have rewritten the entry. With n = 5 and age 1, if
        // blocksDone is now 7, then 7 - 5 + 1 = 3 > 2 and the read counts as failed.
        return instance->blocksDone.load() - n + (uint64_t) age <= 2;
    });
}

bool CudaBackend::finishPendingRead (WaitLimit wait) noexcept
{
    return guardedCall (false, [&]
    {
        std::unique_lock<std::mutex> lock (readbackMutex, std::try_to_lock);
        if (! lock.owns_lock())
            return false;
        // With no copies outstanding there is nothing to wait for.
        if (! readPending)
            return true;
        if (device->recordReadbackEvent() != 0)
        {
            readPending = false;
            return false;
        }
        // The event is recorded fresh, behind the pending copies, for the reason given in
        // readState.
        return waitReadback (wait, nowNanos());
    });
}

// ---- host memory --------------------------------------------------------------------------

float* CudaBackend::allocHost (uint64_t floatCount) noexcept
{
    return guardedCall (static_cast<float*> (nullptr), [&]() -> float*
    {
        // Keeps floatCount * sizeof(float) within int64_t.
        if (floatCount > (uint64_t) INT64_MAX / sizeof (float))
            return nullptr;
        void* p = nullptr;
        return device->allocateHost (&p, floatBytes (floatCount)) == 0 ? static_cast<float*> (p) : nullptr;
    });
}

void CudaBackend::freeHost (float* p) noexcept
{
    guardedCall ([&]
    {
        if (p != nullptr)
            device->releaseHost (p);
    });
}

// ---- batches ------------------------------------------------------------------------------

bool CudaBackend::ensureScratch (CudaModel& model, int32_t streams, int32_t length)
{
    // Grows only when either dimension exceeds capacity, and each dimension grows to the larger of
    // old and new. With capacity 2 streams × 512 and a request of 1 × 1024, the new capacity is 2
    // × 1024.
    if (streams > model.capacityStreams || length > model.capacityLength)
    {
        const int32_t newStreams = std::max (streams, model.capacityStreams);
        const int32_t newLength = std::max (length, model.capacityLength);

        // The larger set is allocated beside the old one; only when all of it exists does it
        // replace the old set and its capacities. A failure leaves the old buffers in use with
        // their old capacities, so no later batch runs on memory that was freed.
        float* grown[kActivationBufferCount] {};
        float* grownScratch = nullptr;
        // Scratch is sized for the new capacities, not for this request.
        const uint64_t grownScratchFloats = scratchFloats (model.config, newStreams, newLength, smCount, kSharedMemoryBudget);
        bool ok = true;
        for (int32_t i = 0; i < kActivationBufferCount && ok; ++i)
        {
            const ActivationEntry& entry = model.plan.entries[i];
            // Entries without channels get no buffer, and their pointer stays null.
            if (entry.channels <= 0)
                continue;
            void* buffer = nullptr;
            // Each buffer holds newStreams copies of the entry's per-stream floats for newLength.
            ok = device->allocate (&buffer, floatBytes ((uint64_t) newStreams * (uint64_t) entry.floatsPerStream (newLength))) == 0;
            grown[i] = static_cast<float*> (buffer);
        }
        if (ok)
        {
            void* buffer = nullptr;
            ok = device->allocate (&buffer, floatBytes (grownScratchFloats)) == 0;
            grownScratch = static_cast<float*> (buffer);
        }
        if (! ok)
        {
            for (auto* buffer : grown)
                device->release (buffer);
            device->release (grownScratch);
            return false;
        }

        // Earlier batches on this stream may still read the old buffers.
        device->synchronize (CudaStream::compute);
        for (int32_t i = 0; i < kActivationBufferCount; ++i)
        {
            device->release (model.activations[i]);
            model.activations[i] = grown[i];
        }
        device->release (model.scratch);
        model.scratch = grownScratch;
        model.scratchFloats = grownScratchFloats;
        model.capacityStreams = newStreams;
        model.capacityLength = newLength;
        // Views are laid out for the requested shape, which may be smaller than capacity.
        layoutActivations (model, streams, length);
        return true;
    }
    // Within capacity, the views are laid out again only when the shape changes.
    if (streams != model.currentStreams || length != model.currentLength)
        layoutActivations (model, streams, length);
    return true;
}

void CudaBackend::layoutActivations (CudaModel& model, int32_t streams, int32_t length)
{
    for (int32_t i = 0; i < kActivationBufferCount; ++i)
    {
        const ActivationEntry& entry = model.plan.entries[i];
        // Each view's length is length / decimation; 512 with decimation 4 gives 128, and
        // decimation 0 gives 0.
        model.views[i] = TensorView { model.activations[i], entry.channels, entry.decimation > 0 ? length / entry.decimation : 0 };
    }
    model.currentStreams = streams;
    model.currentLength = length;
}

bool CudaBackend::growPointerTable (int32_t streams)
{
    // The table holds three pointers per stream and never shrinks. Growing synchronises first
    // because a queued batch may still read the old table. At least 64 streams are reserved, so 80
    // streams gives 240 pointers.
    if (streams <= pointerTableCapacity && pointerTable != nullptr)
        return true;
    device->synchronize (CudaStream::compute);
    device->release (pointerTable);
    pointerTable = nullptr;
    pointerTableCapacity = 0;
    const int32_t capacity = std::max (streams, 64);
    void* buffer = nullptr;
    if (device->allocate (&buffer, (uint64_t) capacity * 3 * sizeof (float*)) != 0)
        return false;
    pointerTable = static_cast<float**> (buffer);
    pointerTableCapacity = capacity;
    return true;
}

bool CudaBackend::launch (const KernelLaunch& kernel)
{
    // A grid without blocks has no work (a layer without history, a gate without hidden units);
    // launching it would be an invalid configuration that fails the whole batch.
    if (kernel.shape.isEmpty())
        return true;
    return device->launch (kernel, CudaStream::compute) == 0;
}

InputView CudaBackend::inputView (const CudaModel& model, const StageInput& input) const
{
    InputView view {};
    // A negative buffer means the stage has no such input, so the view stays zeroed.
    if (input.buffer < 0)
        return view;
    const TensorView& tensor = model.views[input.buffer];
    view.base = tensor.data;
    view.channels = input.channels;
    view.channelStride = tensor.length;
    view.mode = input.mode;
    // Only mode 2 carries up-sampling weights, taken from the fixed buffer at the tensor's packed
    // offset.
    view.upWeights = input.mode == 2 ? model.fixedWeights + model.fixedOffsets.resamplingTensor (input.upWeights) : nullptr;
    // One stream's column spans all of the tensor's channels; 16 channels of length 128 gives a
    // stride of 2048.
    view.columnStride = (int64_t) tensor.channels * tensor.length;
    view.shift = inputShift (model.config, input);
    return view;
}

bool CudaBackend::launchConvolution (const CudaModel& model, GA0 args, bool depthwise, int32_t streams)
{
    // The history is inChannels × (kernel − 1) floats per stream; 16 channels with kernel 3 gives
    // 32, and kernel 1 gives none.
    const int64_t history = args.kernel > 1 ? (int64_t) args.inChannels * (args.kernel - 1) : 0;
    if (depthwise)
    {
        KernelLaunch kernel;
        kernel.role = KernelRole::depthwise;
        kernel.shape = launch::depthwise (args.outChannels, args.length, streams);
        kernel.conv = args;
        if (! launch (kernel))
            return false;
    }
    else
    {
        const ConvTiling tiling = chooseConvTiling (args.inChannels, args.outChannels, args.kernel, args.length, streams,
                                                    smCount, kSharedMemoryBudget);
        // When the tiling splits the input channels into several chunks, each chunk writes partial
        // sums into the scratch, and reducePartials adds them up afterwards.
        args.chunkChannels = tiling.chunk;
        args.chunkCount = tiling.chunkCount;
        // For example, a length of 100 with tile 32 gives 4 time tiles.
        args.timeTiles = (int32_t) launch::ceilDiv (args.length, tiling.tile);
        args.partials = model.scratch;
        // The split's partial sums must fit the scratch; a stage that would overrun it fails.
        if (tiling.chunkCount > 1
            && model.scratchFloats < (uint64_t) tiling.chunkCount * (uint64_t) args.outChannels * (uint64_t) args.length * (uint64_t) streams)
            return false;

        KernelLaunch kernel;
        kernel.role = tiledRole (tiling.tile);
        kernel.shape = launch::tiledConvolution (tiling, args.kernel, args.outChannels, args.length, streams);
        kernel.conv = args;
        if (! launch (kernel))
            return false;
        if (tiling.chunkCount > 1)
        {
            kernel.role = KernelRole::reducePartials;
            kernel.shape = launch::reducePartials (args.outChannels, args.length, streams);
            if (! launch (kernel))
                return false;
        }
    }

    // The layer's input history for the next block: only where the layer has one.
    if (history == 0)
        return true;
    if (model.scratchFloats < (uint64_t) history * (uint64_t) streams)
        return false;
    // The history is first built in the scratch, then copied to each stream's write-state entry.
    // That entry is the third section of the pointer table.
    args.historyScratch = model.scratch;
    KernelLaunch kernel;
    kernel.role = KernelRole::historyUpdate;
    kernel.shape = launch::history (history, streams);
    kernel.conv = args;
    if (! launch (kernel))
        return false;
    kernel.role = KernelRole::historyCopy;
    kernel.nextState = pointerTable + 2 * streams;
    return launch (kernel);
}

bool CudaBackend::launchLayer (const CudaModel& model, const NetworkStage& stage, int32_t streams)
{
    const int slot = stage.index;
    const LayerDesc& layer = model.config.layers[slot];
    const LayerOffsets& offsets = model.offsets.layers[slot];
    // A layer with pointwiseOut > 0 runs as a depthwise convolution into the stage's intermediate
    // buffer, then a 1×1 convolution into the output.
    const bool pair = layer.pointwiseOut > 0;
    const TensorView& output = model.views[stage.output];

    GA0 first {};
    first.a = inputView (model, stage.a);
    first.b = inputView (model, stage.b);
    first.inChannels = layer.inChannels;
    first.outChannels = layer.outChannels;
    first.kernel = layer.kernel;
    first.length = output.length;
    // The pointer table's first `streams` entries are read states and the next `streams` are
    // weights; the history and weights are found through them by offset.
    first.historyIn = pointerTable;
    first.historyOffset = offsets.stateOffset;
    first.columnWeights = pointerTable + streams;
    first.weightOffset = offsets.node[0].weight;
    first.biasOffset = offsets.node[0].bias;
    first.output = pair ? model.views[stage.firstNodeOutput].data : output.data;
    first.activation = layer.activation;
    first.channelOffset = stage.channelOffset;
    // These are the values for one chunk and one tile; launchConvolution replaces them for the
    // tiled kernel.
    first.chunkChannels = layer.inChannels;
    first.chunkCount = 1;
    first.timeTiles = 1;
    if (! launchConvolution (model, first, pair, streams))
        return false;
    if (! pair)
        return true;

    GA0 pointwise = first;
    // The pointwise step reads the depthwise output directly, one column of outChannels × length
    // floats per stream.
    pointwise.a = InputView { first.output, layer.outChannels, output.length, 0, nullptr, (int64_t) layer.outChannels * output.length, 0 };
    pointwise.b = InputView {};
    pointwise.inChannels = layer.outChannels;
    pointwise.outChannels = layer.pointwiseOut;
    pointwise.kernel = 1;
    // With kernel 1 there is no history, so launchConvolution launches no history kernels for this
    // step.
    pointwise.historyOffset = 0;
    pointwise.weightOffset = offsets.node[1].weight;
    pointwise.biasOffset = offsets.node[1].bias;
    pointwise.output = output.data;
    pointwise.activation = layer.pointwiseActivation;
    pointwise.channelOffset = 0;
    return launchConvolution (model, pointwise, false, streams);
}

bool CudaBackend::launchDownsample (const CudaModel& model, const NetworkStage& stage, int32_t streams)
{
    const TensorView& input = model.views[stage.a.buffer];
    KernelLaunch kernel;
    kernel.role = KernelRole::decimate;
    kernel.input = input.data;
    kernel.channels = stage.a.channels;
    kernel.length = input.length;
    kernel.factor = model.config.factors[stage.factorIndex];
    // A stage without decimation weights passes null weights to the kernel.
    kernel.weights = stage.decimationWeights != kNoFixedTensor
                         ? model.fixedWeights + model.fixedOffsets.resamplingTensor (stage.decimationWeights)
                         : nullptr;
    kernel.output = model.views[stage.output].data;
    kernel.shape = launch::decimation (kernel.channels, kernel.length, kernel.factor, streams);
    return launch (kernel);
}

bool CudaBackend::launchSkipGate (const CudaModel& model, const NetworkStage& stage, int32_t streams)
{
    const TensorView& up = model.views[stage.a.buffer];
    const int32_t channels = stage.a.channels;
    const int32_t length = up.length;
    // The scratch needs length × streams floats, for example 512 for length 256 and 2 streams. It
    // is zeroed before skipScore, which receives it as the last field of GA1.
    if (model.scratchFloats < (uint64_t) length * (uint64_t) streams
        || device->zeroAsync (model.scratch, (uint64_t) length * (uint64_t) streams * sizeof (float), CudaStream::compute) != 0)
        return false;

    const float* w = model.fixedWeights;
    const int64_t* offsets = model.fixedOffsets.gates[stage.index];
    KernelLaunch kernel;
    // The gate's six tensors are passed in the order of its offsets row, with channels / 2 as the
    // second count.
    kernel.gate = GA1 { up.data, model.views[stage.b.buffer].data, channels, channels / 2, length,
                        w + offsets[0], w + offsets[1], w + offsets[2], w + offsets[3], w + offsets[4], w + offsets[5],
                        model.views[stage.output].data, model.scratch };
    // Both kernels are queued on the compute stream, so skipApply runs after skipScore has
    // finished.
    kernel.role = KernelRole::skipScore;
    kernel.shape = launch::skipScore (channels, length, streams);
    if (! launch (kernel))
        return false;
    kernel.role = KernelRole::skipApply;
    kernel.shape = launch::skipApply (channels, length, streams);
    return launch (kernel);
}

bool CudaBackend::launchHead (const CudaModel& model, const NetworkStage& stage, int32_t streams)
{
    const TensorView& input = model.views[stage.a.buffer];
    KernelLaunch kernel;
    kernel.role = KernelRole::outputHead;
    kernel.input = input.data;
    kernel.channels = stage.a.channels;
    kernel.length = input.length;
    kernel.weights = model.fixedWeights + model.fixedOffsets.headWeight;
    kernel.bias = model.fixedWeights + model.fixedOffsets.headBias;
    kernel.output = model.views[stage.output].data;
    kernel.shape = launch::outputHead (input.length, streams);
    return launch (kernel);
}

bool CudaBackend::runModel (CudaModel& model, const BatchItem* items, int32_t count, int32_t length, int32_t streams)
{
    // These vectors are members reused across batches, so each call clears them first.
    readPointers.clear();
    weightPointers.clear();
    writePointers.clear();
    for (CudaInstance* instance : batchInstances)
    {
        // A staged upload is swapped in at the start of this instance's own batch.
        float* const weights = instance->takeWeightsForBatch();
        const uint64_t n = instance->blocksDone.load();
        for (int32_t s = 0; s < instance->streams; ++s)
        {
            // Each stream reads the entry of the last completed state and writes the entry the
            // next state goes to, both derived from the same n.
            readPointers.push_back (instance->stateRing[s][stateRingReadEntry (n)]);
            weightPointers.push_back (weights);
            writePointers.push_back (instance->stateRing[s][stateRingWriteEntry (n)]);
        }
    }

    // Grown before the table is built, because growing may synchronise and release the old table.
    if (! growPointerTable (streams))
        return false;
    hostPointerTable.clear();
    hostPointerTable.insert (hostPointerTable.end(), readPointers.begin(), readPointers.end());
    hostPointerTable.insert (hostPointerTable.end(), weightPointers.begin(), weightPointers.end());
    hostPointerTable.insert (hostPointerTable.end(), writePointers.begin(), writePointers.end());
    // All read pointers come first, then all weights, then all write pointers, as the kernels
    // index them at pointerTable, + streams and + 2 * streams. The host vector is a member, so it
    // outlives this asynchronous copy until runBatch synchronises.
    bool ok = device->copyAsync (pointerTable, hostPointerTable.data(), hostPointerTable.size() * sizeof (float*), CudaStream::compute) == 0;

    int64_t column = 0;
    float* input = model.views[kNetworkInput].data;
    // Columns count streams across items; items with 2 and 1 streams use columns 0, 1 and 2, with
    // each input starting at column × length.
    for (int32_t i = 0; i < count && ok; ++i)
        for (int32_t s = 0; s < batchInstances[(size_t) i]->streams && ok; ++s, ++column)
            ok = device->copyAsync (input + column * length, items[i].inputs[s], (uint64_t) length * sizeof (float), CudaStream::compute) == 0;

    for (int st = 0; st < model.stages.count && ok; ++st)
    {
        const NetworkStage& stage = model.stages.stages[st];
        switch (stage.kind)
        {
            case StageKind::layer:    ok = launchLayer (model, stage, streams); break;
            case StageKind::decimate: ok = launchDownsample (model, stage, streams); break;
            case StageKind::skipGate: ok = launchSkipGate (model, stage, streams); break;
            case StageKind::head:     ok = launchHead (model, stage, streams); break;
        }
        // The device's last error is taken after each stage, so a failure stops the remaining
        // stages.
        ok = device->takeLastError() == 0 && ok;
    }
    return ok;
}

bool CudaBackend::runBatch (const BatchItem* items, int32_t count, int32_t length) noexcept
{
    return guardedCall (false, [&]
    {
        std::lock_guard<std::mutex> lock (mutex);
        int32_t streams = 0;
        // checkBatch fills batchInstances in item order and sets `streams` to the batch's total;
        // null refuses the batch.
        CudaModel* model = records.checkBatch (items, count, length, batchInstances, streams);
        if (model == nullptr || ! ensureScratch (*model, streams, length))
            return false;
        bool ok = runModel (*model, items, count, length, streams);

        int64_t column = 0;
        const float* output = model->views[kNetworkOutput].data;
        // Outputs are copied back in the same column order as the inputs.
        for (int32_t i = 0; i < count && ok; ++i)
            for (int32_t s = 0; s < batchInstances[(size_t) i]->streams && ok; ++s, ++column)
                ok = device->copyAsync (items[i].outputs[s], output + column * length, (uint64_t) length * sizeof (float), CudaStream::compute) == 0;
        // Always synchronised: a failed batch must not leave copies or kernels running on
        // buffers the next call may change.
        ok = device->synchronize (CudaStream::compute) == 0 && ok;
        ok = device->takeLastError() == 0 && ok;
        // blocksDone advances only for a successful batch, so ring positions move only after a
        // state was actually written.
        if (ok)
            for (CudaInstance* instance : batchInstances)
                instance->blocksDone.fetch_add (1);
        return ok;
    });
}

} // namespace quillfen::gpu
