/*
 * Runs models on a Vulkan compute device: it loads models into device buffers, keeps a state ring
 * and two weight buffers per instance, and runs a batch by recording one command buffer that
 * uploads inputs, dispatches every network stage and copies outputs and new state back. The model,
 * instance, reset, restore, weight and batch calls hold `mutex` and submit synchronously through
 * `submit`, which marks the device lost so later work is refused. runBatch gives each instance
 * stream its own column, writes a per-column pointer table into staging, and walks the model's
 * StagePlan through recordModel, recordLayer, recordConvStage and recordSkipGate. Each batch
 * copies the ring entry it wrote into a host-mapped mirror, which readState reads without the
 * lock, using mirrorSequence and blocksDone to reject torn or overwritten copies.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/backend/BackendRecords.h"
#include "gpu/backend/FixedWeightOffsets.h"
#include "gpu/backend/InstanceRecord.h"
#include "gpu/backend/MicrosTimer.h"
#include "gpu/kernels/ConvTiling.h"
#include "gpu/kernels/NetworkPlan.h"
#include "gpu/vulkan/VulkanBackendFactory.h"
#include "gpu/vulkan/VulkanDevice.h"
#include "gpu/vulkan/VulkanPushBlocks.h"
#include "gpu/vulkan/VulkanSelfTest.h"
#include "platform/GraphicsAdapters.h"
#include "platform/VulkanLoader.h"

namespace quillfen::gpu
{
namespace
{
    // Passed to scratchFloats and chooseConvTiling, so the partial-sum area and the conv tiling
    // are sized for the same unit count.
    constexpr int32_t kComputeUnits = 32;
    // Workgroup width used as the divisor for most one-dimensional dispatches; 300 items give
    // groupsOf (300, 128) = 3 groups.
    constexpr uint32_t kGroup = 128;

    // Rounds a byte count up to a multiple of 16, so each region in scratch and staging starts
    // 16-byte aligned; 72 becomes 80, 80 stays 80.
    uint64_t roundUp16 (uint64_t bytes) { return (bytes + 15) / 16 * 16; }
    // Ceiling division for dispatch sizes; 0 items give 0 groups.
    uint32_t groupsOf (int64_t items, int64_t perGroup) { return (uint32_t) ((items + perGroup - 1) / perGroup); }

    // Codes 0 and 1 pick a function; every other code is linear, also where it would not fit the
    // four bits the shaders read.
    int32_t activationCodeOf (int32_t code) { return code == 0 || code == 1 ? code : 2; }

    /** One activation tensor of the current batch. */
    struct TensorView
    {
        // Device address of the tensor's first float inside `scratch`.
        uint64_t address = 0;
        int32_t channels = 0;
        // Samples per column after the tensor's decimation, as set by layoutViews.
        int32_t length = 0;
    };

    /** How a convolution reads one of its inputs. */
    struct Operand
    {
        uint64_t address = 0;
        // Device address of the resampling tensor, used only when `mode` is 2.
        uint64_t upWeights = 0;
        // May be narrower than the view's channels, while `stride` still spans the whole view.
        int32_t channels = 0;
        int32_t length = 0;
        // Floats between columns, taken from the full view as channels times length.
        int32_t stride = 0;
        int32_t mode = 0;
        int32_t shift = 0;
    };

    Operand plainOperand (const TensorView& v)
    {
        // Mode 0 with shift 2 and no resampling weights; stride covers every channel of the view,
        // so narrowing `channels` later still steps over whole columns.
        return { v.address, 0, v.channels, v.length, v.channels * v.length, 0, 2 };
    }

    // One loaded model: its offset and activation plans, the fixed and default weight buffers, and
    // the batch buffers that ensureScratch sizes.
    struct VulkanModel
    {
        ModelConfig config;
        OffsetTables offsets;
        ActivationPlan plan;
        StagePlan stages;
        VulkanBuffer fixedWeights;
        // Filled by packFixedWeights; offsets are turned into device addresses as base plus 4
        // bytes per float.
        FixedWeightOffsets fixedOffsets; // where each fixed tensor starts in fixedWeights, in floats
        // Holds the static weights only for a model with `isStatic`; otherwise it stays empty and
        // createInstance zeroes the weight buffers instead.
        VulkanBuffer defaultWeights;

        // Columns and length that scratch and staging were allocated for; ensureScratch grows them
        // but never shrinks them.
        int32_t capacityColumns = 0;
        int32_t capacityLength = 0;
        // Columns and length the current `views` describe, which may be smaller than the capacity.
        int32_t layoutColumns = 0;
        int32_t layoutLength = 0;
        // Device-only buffer laid out as pointer table, then each activation tensor at
        // `tensorOffset`, then the shared area at `sharedOffset`.
        VulkanBuffer scratch;
        // Host-mapped buffer holding the pointer table at 0, the batch inputs at `tableBytes` and
        // the outputs at `outputOffset`.
        VulkanBuffer staging;
        uint64_t tensorOffset[kActivationBufferCount] {};
        // Start of the area shared by split-convolution partial sums and skip-gate scores; both
        // dispatches point at this same offset.
        uint64_t sharedOffset = 0;
        // Size of that shared area, the larger of the conv partial need and the gate score need.
        uint64_t sharedFloats = 0;
        // Size of the pointer table: 24 bytes, three device addresses, per column, rounded to 16.
        uint64_t tableBytes = 0;
        uint64_t outputOffset = 0;
        TensorView views[kActivationBufferCount] {};
    };

    /** Model, streams, n and the two weight buffers (InstanceRecord), the state ring and its
        host mirror. */
    struct VulkanInstance : InstanceRecord<VulkanBuffer>
    {
        // Floats of one stream's state in one ring entry; zero means the model keeps no state.
        uint64_t stateFloats = 0;
        // Device ring holding `kStateRingEntries` entries per stream, stream s starting at entry
        // kStateRingEntries times s.
        VulkanBuffer stateRing;
        // Host-mapped copy with the same layout as the ring, so an entry sits at the same byte
        // offset in both.
        VulkanBuffer stateMirror;
        // Odd while the host mirror is being rewritten (reset, restore, a reset finished by a
        // batch); a reader that sees it change knows its copy may be torn.
        std::atomic<uint64_t> mirrorSequence { 0 };
        // The device did not take a reset: the next batch zeroes the ring first, and until then
        // the mirror is not a state anyone may read.
        std::atomic<bool> resetPending { false };
    };

    // Vulkan Backend whose public calls are wrapped in guardedCall and whose private helpers
    // record into the device's current command buffer.
    class VulkanBackend final : public Backend
    {
    public:
        ~VulkanBackend() override;

        bool init (const VulkanDevicePolicy& policy, std::string& reason);
        // Exposes the device for vulkanDeviceOf.
        VulkanDevice& deviceForTests() noexcept { return device; }

        std::string name() const noexcept override { return guardedCall (std::string(), [] { return std::string ("Vulkan"); }); }
        /** Device: every batch copies the state it wrote into a host-visible mirror of the ring,
            which `readState` reads at once, also while the next batch runs. */
        StateCopyMode stateCopyMode() const noexcept override { return StateCopyMode::device; }
        int32_t loadModel (const ModelConfig& config, const uint8_t* bytes, size_t length) noexcept override;
        void releaseModel (int32_t modelIndex) noexcept override;
        int32_t createInstance (int32_t modelIndex, int32_t streams) noexcept override;
        void destroyInstance (int32_t id) noexcept override;
        void resetInstance (int32_t id) noexcept override;
        bool readState (int32_t id, float* dst, int32_t age, WaitLimit wait, double* micros) noexcept override;
        uint64_t completedBatches (int32_t id) const noexcept override
        {
            return guardedCall (uint64_t { 0 }, [&] { return records.completedBatches (id); });
        }
        // readState never leaves a read in flight, so there is nothing to finish.
        bool finishPendingRead (WaitLimit) noexcept override { return true; }
        bool restoreState (int32_t id, const float* src) noexcept override;
        bool updateWeights (int32_t id, const float* floats, uint64_t count) noexcept override;
        bool runBatch (const BatchItem* items, int32_t count, int32_t length) noexcept override;
        float* allocHost (uint64_t floatCount) noexcept override;
        // Pairs with allocHost, which allocates with calloc.
        void freeHost (float* p) noexcept override { std::free (p); }
        std::string deviceDescription() const noexcept override
        {
            return guardedCall (std::string(), [this] { return description; });
        }

    private:
        // Submits the recorded commands and waits; a lost device sets `lost`, which makes every
        // later model, instance, restore, reset, weight and batch call refuse.
        bool submit();
        // Synchronous upload through `uploadStaging`, returning only after the device copy
        // finished.
        bool uploadToBuffer (const VulkanBuffer& dst, uint64_t dstOffset, const void* src, uint64_t bytes);
        void destroyModelBuffers (VulkanModel& m);
        void destroyInstanceBuffers (VulkanInstance& instance);
        bool ensureScratch (VulkanModel& m, int32_t columns, int32_t length);
        void layoutViews (VulkanModel& m, int32_t columns, int32_t length);
        bool recordModel (VulkanModel& m, int32_t length, int32_t columns);
        Operand operandOf (const VulkanModel& m, const StageInput& input) const;
        bool recordLayer (VulkanModel& m, const NetworkStage& stage, int32_t columns);
        bool recordConvStage (VulkanModel& m, int slot, int node, const Operand& a, const Operand& b, const TensorView& out,
                              int32_t channelOffset, int32_t columns);
        void recordSkipGate (VulkanModel& m, int gate, const TensorView& up, const TensorView& skip, const TensorView& out,
                             int32_t columns);

        VulkanDevice device;
        BackendRecords<VulkanModel, VulkanInstance> records;
        // Host-mapped staging shared by uploadToBuffer and restoreState; it is replaced by a
        // larger buffer when a transfer needs more, and never shrinks.
        VulkanBuffer uploadStaging;
        // Serialises all device recording and submission; readState and completedBatches do not
        // take it.
        std::mutex mutex;
        std::vector<VulkanInstance*> batchInstances; // the current batch's instances, under `mutex`
        std::string description;
        // Sticky: once set, nothing clears it.
        std::atomic<bool> lost { false };
    };

    bool VulkanBackend::init (const VulkanDevicePolicy& policy, std::string& reason)
    {
        // Loading Vulkan costs the host a second and leaves the drivers of every GPU in the
        // process: only a machine with an AMD adapter is worth it.
        if (! policy.acceptCpuDevice)
        {
            // When the probe cannot list adapters, `listed` is false and loading goes ahead.
            const aureline::platform::AdapterProbe probe = aureline::platform::probeGraphicsAdapters (policy.pciDevicesRoot);
            if (probe.listed && ! probe.amdFound)
            {
                reason = "no AMD discrete GPU, Vulkan not loaded (" + probe.text + ")";
                return false;
            }
        }
        if (! device.init (policy, reason))
            return false;

        // The self-test's largest error is formatted as "%.2e" either way, both into the failure
        // reason and into `description`.
        double maxError = 0.0;
        const bool passed = runVulkanSelfTest (device, maxError);
        char error[32];
        std::snprintf (error, sizeof (error), "%.2e", maxError);
        if (! passed)
        {
            reason = "self-test failed (max err " + std::string (error) + ") on " + device.deviceText();
            return false;
        }
        description = device.deviceText() + " [self-test " + error + "]";
        return true;
    }

    VulkanBackend::~VulkanBackend()
    {
        // Inside a plug-in module the driver may outlive us by a moment on threads of its own:
        // there nothing is taken down and the process's end reclaims it. Only a program that
        // holds the back end in its own executable (tools, tests) releases the device.
        if (! aureline::platform::isInMainExecutable (reinterpret_cast<const void*> (&roundUp16)))
            return;
        // Buffers are destroyed before `device.release()`, which they depend on.
        records.forEachModel ([this] (int32_t, VulkanModel& m) { destroyModelBuffers (m); });
        records.forEachInstance ([this] (int32_t, VulkanInstance& i) { destroyInstanceBuffers (i); });
        device.destroyBuffer (uploadStaging);
        device.release();
    }

    bool VulkanBackend::submit()
    {
        // A failure other than device loss leaves `lost` unset, so later calls may still try the
        // device.
        if (device.submitAndWait())
            return true;
        if (device.lastResult() == VK_ERROR_DEVICE_LOST)
            lost.store (true);
        return false;
    }

    bool VulkanBackend::uploadToBuffer (const VulkanBuffer& dst, uint64_t dstOffset, const void* src, uint64_t bytes)
    {
        // An empty upload touches neither staging nor the device.
        if (bytes == 0)
            return true;
        if (uploadStaging.size < bytes)
        {
            // The old staging is dropped before the larger one is made; if creation fails the next
            // upload tries again from scratch.
            device.destroyBuffer (uploadStaging);
            if (! device.createBuffer (uploadStaging, bytes, true))
                return false;
        }
        std::memcpy (uploadStaging.mapped, src, bytes);
        if (! device.beginCommands())
            return false;
        const VkBufferCopy region { 0, dstOffset, bytes };
        device.recordCopy (uploadStaging, dst, &region, 1);
        return submit();
    }

    void VulkanBackend::destroyModelBuffers (VulkanModel& m)
    {
        device.destroyBuffer (m.fixedWeights);
        device.destroyBuffer (m.defaultWeights);
        device.destroyBuffer (m.scratch);
        device.destroyBuffer (m.staging);
        // Zero capacity makes the next ensureScratch reallocate rather than trust the freed
        // buffers.
        m.capacityColumns = m.capacityLength = m.layoutColumns = m.layoutLength = 0;
    }

    void VulkanBackend::destroyInstanceBuffers (VulkanInstance& instance)
    {
        device.destroyBuffer (instance.stateRing);
        device.destroyBuffer (instance.stateMirror);
        device.destroyBuffer (instance.weights[0]);
        device.destroyBuffer (instance.weights[1]);
        // Resets the batch count, so a reused record starts its ring indexing from zero.
        instance.blocksDone.exchange (0);
    }

    int32_t VulkanBackend::loadModel (const ModelConfig& config, const uint8_t* bytes, size_t length) noexcept
    {
        return guardedCall (int32_t { -1 }, [&]() -> int32_t {
            std::lock_guard<std::mutex> lock (mutex);
            // Only models with one input and output channel are accepted, and nothing is loaded
            // once the device is lost.
            if (lost.load() || config.ioChannels != 1)
                return -1;
            auto model = std::make_unique<VulkanModel>();
            model->config = config;
            std::vector<float> packed;
            if (! packFixedWeights (config, bytes, length, packed, model->fixedOffsets) || ! buildOffsetTables (config, model->offsets))
                return -1;
            model->plan = planActivations (config);
            model->stages = planStages (config);

            VulkanModel& m = *model;
            // The per-instance weight size, 4 bytes per float; only static models upload it here.
            const uint64_t weightBytes = (uint64_t) m.offsets.weightFloats * 4;
            // Fixed tensors are created and uploaded before any instance can reference them; each
            // upload waits for completion.
            bool ok = device.createBuffer (m.fixedWeights, packed.size() * 4, false)
                      && uploadToBuffer (m.fixedWeights, 0, packed.data(), packed.size() * 4);
            if (ok && config.isStatic)
                ok = device.createBuffer (m.defaultWeights, weightBytes, false)
                     && uploadToBuffer (m.defaultWeights, 0, config.staticWeights.data(), weightBytes);
            const int32_t index = ok ? records.addModel (model) : -1;
            // On any failure the partial buffers are freed and -1 is returned.
            if (index < 0)
                destroyModelBuffers (*model);
            return index;
        });
    }

    void VulkanBackend::releaseModel (int32_t modelIndex) noexcept
    {
        guardedCall ([&] {
            std::lock_guard<std::mutex> lock (mutex);
            if (auto m = records.removeModel (modelIndex))
                destroyModelBuffers (*m);
        });
    }

    int32_t VulkanBackend::createInstance (int32_t modelIndex, int32_t streams) noexcept
    {
        return guardedCall (int32_t { -1 }, [&]() -> int32_t {
            std::lock_guard<std::mutex> lock (mutex);
            VulkanModel* m = records.findModel (modelIndex);
            // Two streams at most: restoreState and runBatch size their per-stream copy regions as
            // arrays of two.
            if (lost.load() || m == nullptr || (streams != 1 && streams != 2))
                return -1;

            auto instance = std::make_unique<VulkanInstance>();
            VulkanInstance& i = *instance;
            i.modelIndex = modelIndex;
            i.streams = streams;
            i.stateFloats = (uint64_t) m->offsets.stateFloatsPerStream;
            // Bytes for every stream's full ring; for example 2 streams of 100 floats with 4
            // entries need 2 * 100 * 4 * 4 = 3200 bytes.
            const uint64_t stateBytes = (uint64_t) streams * i.stateFloats * kStateRingEntries * 4;
            const uint64_t weightBytes = (uint64_t) m->offsets.weightFloats * 4;

            // Ring and weights live in device memory; only the mirror is host-mapped so readState
            // can copy from it.
            bool ok = device.createBuffer (i.stateRing, stateBytes, false) && device.createBuffer (i.stateMirror, stateBytes, true)
                      && device.createBuffer (i.weights[0], weightBytes, false) && device.createBuffer (i.weights[1], weightBytes, false);
            if (ok)
            {
                // The mirror starts zeroed on the host, matching the ring that the fill below
                // zeroes on the device.
                std::memset (i.stateMirror.mapped, 0, i.stateMirror.size);
                ok = device.beginCommands();
            }
            if (ok)
            {
                device.recordFill (i.stateRing, 0, VK_WHOLE_SIZE, 0);
                for (VulkanBuffer& w : i.weights)
                {
                    // Each of the two weight buffers starts from the model's static weights, or
                    // from zero when the model has none or they are empty.
                    if (m->defaultWeights.buffer != VK_NULL_HANDLE && weightBytes != 0)
                    {
                        const VkBufferCopy region { 0, 0, weightBytes };
                        device.recordCopy (m->defaultWeights, w, &region, 1);
                    }
                    else
                    {
                        device.recordFill (w, 0, VK_WHOLE_SIZE, 0);
                    }
                }
                // Ring fill and weight copies go out in one submission; failure frees everything
                // the instance created.
                ok = submit();
            }
            const int32_t id = ok ? records.addInstance (instance) : -1;
            if (id < 0)
                destroyInstanceBuffers (*instance);
            return id;
        });
    }

    void VulkanBackend::destroyInstance (int32_t id) noexcept
    {
        guardedCall ([&] {
            std::lock_guard<std::mutex> lock (mutex);
            if (auto i = records.removeInstance (id))
                destroyInstanceBuffers (*i);
        });
    }

    void VulkanBackend::resetInstance (int32_t id) noexcept
    {
        guardedCall ([&] {
            std::lock_guard<std::mutex> lock (mutex);
            VulkanInstance* i = records.findInstance (id);
            if (i == nullptr)
                return;
            // The comma operator records the fill and then submits; beginCommands failing or the
            // device being lost skips both.
            const bool done = ! lost.load() && device.beginCommands()
                              && (device.recordFill (i->stateRing, 0, VK_WHOLE_SIZE, 0), submit());
            if (! done)
            {
                // The device keeps its old state for now; the mirror keeps showing it, and the
                // next batch zeroes the ring before it runs.
                i->resetPending.store (true);
                return;
            }
            // Bumping the sequence before and after the memset makes it odd during the rewrite, so
            // a concurrent readState rejects its copy.
            i->mirrorSequence.fetch_add (1);
            std::memset (i->stateMirror.mapped, 0, i->stateMirror.size);
            // Cleared inside the odd window, so a reader never sees an even sequence with a
            // half-zeroed mirror.
            i->resetPending.store (false);
            i->mirrorSequence.fetch_add (1);
        });
    }

    bool VulkanBackend::restoreState (int32_t id, const float* src) noexcept
    {
        return guardedCall (false, [&] {
            std::lock_guard<std::mutex> lock (mutex);
            VulkanInstance* i = records.findInstance (id);
            if (lost.load() || i == nullptr || src == nullptr)
                return false;
            // The restored state goes into the entry the next batch reads, found from the current
            // batch count.
            const uint64_t n = i->blocksDone.load();
            const uint64_t entryBytes = i->stateFloats * 4;
            // A stateless model has nothing to restore and succeeds without touching the device.
            if (entryBytes == 0)
                return true;
            // Through the upload staging buffer: the mirror shows the restored state only once
            // the device holds it.
            const uint64_t bytes = entryBytes * (uint64_t) i->streams;
            if (uploadStaging.size < bytes)
            {
                device.destroyBuffer (uploadStaging);
                if (! device.createBuffer (uploadStaging, bytes, true))
                    return false;
            }
            // The caller's state is packed stream after stream; region s takes stream s from
            // offset s times entryBytes.
            std::memcpy (uploadStaging.mapped, src, bytes);
            if (! device.beginCommands())
                return false;
            VkBufferCopy regions[2] {};
            for (int32_t s = 0; s < i->streams; ++s)
                regions[s] = { (uint64_t) s * entryBytes,
                               ((uint64_t) stateRingReadEntry (n) + kStateRingEntries * (uint64_t) s) * entryBytes, entryBytes };
            device.recordCopy (uploadStaging, i->stateRing, regions, (uint32_t) i->streams);
            if (! submit())
                return false;

            // The mirror copy is written only after the device copy succeeded, inside an odd
            // sequence window.
            i->mirrorSequence.fetch_add (1);
            for (int32_t s = 0; s < i->streams; ++s)
                std::memcpy (reinterpret_cast<uint8_t*> (i->stateMirror.mapped) + regions[s].dstOffset,
                             src + (uint64_t) s * i->stateFloats, entryBytes);
            i->mirrorSequence.fetch_add (1);
            return true;
        });
    }

    bool VulkanBackend::readState (int32_t id, float* dst, int32_t age, WaitLimit, double* micros) noexcept
    {
        // The mirror is in host memory: nothing is ever waited for, whatever the limit.
        const MicrosTimer timer (micros);
        return guardedCall (false, [&] {
            VulkanInstance* i = records.findInstance (id);
            // Only ages 0 to 2 are served.
            if (i == nullptr || dst == nullptr || age < 0 || age > 2 || i->stateMirror.mapped == nullptr)
                return false;
            const uint64_t sequence = i->mirrorSequence.load();
            const uint64_t n = i->blocksDone.load();
            // An odd sequence means a rewrite is under way; a pending reset means the mirror does
            // not hold the state; and an age beyond the batch count asks for an entry no batch has
            // written.
            if ((sequence & 1) != 0 || i->resetPending.load() || (uint64_t) age > n)
                return false;
            // Entries of stream s lie kStateRingEntries entries after those of stream 0.
            const int32_t entry = stateRingEntryOfAge (n, age);
            for (int32_t s = 0; s < i->streams; ++s)
                std::memcpy (dst + (uint64_t) s * i->stateFloats,
                             i->stateMirror.mapped + ((uint64_t) entry + kStateRingEntries * (uint64_t) s) * i->stateFloats,
                             i->stateFloats * 4);
            // The copied entry has aged by the batches that finished meanwhile; with age 1 and two
            // batches completing during the copy the total is 3, over 2, so the read fails.
            const uint64_t later = i->blocksDone.load();
            // An unchanged sequence means no reset or restore rewrote the mirror during the copy.
            return i->mirrorSequence.load() == sequence && (later - n) + (uint64_t) age <= 2;
        });
    }

    bool VulkanBackend::updateWeights (int32_t id, const float* floats, uint64_t count) noexcept
    {
        return guardedCall (false, [&] {
            std::lock_guard<std::mutex> lock (mutex);
            if (lost.load())
                return false;
            // The staging of weights into an instance buffer is left to records.stageWeights; each
            // upload it requests waits for the device.
            return records.stageWeights (id, floats, count, [this] (const VulkanBuffer& buffer, const float* source, uint64_t floatCount)
                                         { return uploadToBuffer (buffer, 0, source, floatCount * 4); });
        });
    }

    float* VulkanBackend::allocHost (uint64_t floatCount) noexcept
    {
        // A zero count still asks calloc for one float, so a successful call returns memory that
        // freeHost can release.
        return static_cast<float*> (std::calloc (floatCount > 0 ? floatCount : 1, sizeof (float)));
    }

    bool VulkanBackend::ensureScratch (VulkanModel& m, int32_t columns, int32_t length)
    {
        // Within capacity only the views are recomputed, and only when the shape changed.
        if (columns <= m.capacityColumns && length <= m.capacityLength)
        {
            if (columns != m.layoutColumns || length != m.layoutLength)
                layoutViews (m, columns, length);
            return true;
        }

        device.destroyBuffer (m.scratch);
        device.destroyBuffer (m.staging);
        // Growth keeps the larger of each dimension; with capacity 4 columns by 512 and a request
        // for 2 by 1024 the new capacity is 4 by 1024.
        const int32_t cc = std::max (columns, m.capacityColumns);
        const int32_t lc = std::max (length, m.capacityLength);
        // Capacity is zeroed before reallocating, so a failed creation makes the next call retry
        // instead of using freed buffers.
        m.capacityColumns = m.capacityLength = 0;

        // Three addresses per column at 8 bytes each: 3 columns need 72 bytes, rounded to 80.
        m.tableBytes = roundUp16 (24 * (uint64_t) cc);
        uint64_t at = m.tableBytes;
        for (int k = 0; k < kActivationBufferCount; ++k)
        {
            m.tensorOffset[k] = at;
            // Each activation buffer holds every column's samples at full capacity, rounded so the
            // next one starts 16-byte aligned.
            at += roundUp16 ((uint64_t) cc * (uint64_t) m.plan.entries[k].floatsPerStream (lc) * 4);
        }
        m.sharedOffset = at;

        // Skip-gate score partials: one row of `length` per chunk of 8 hidden units.
        const int32_t d = m.config.D;
        uint64_t perColumn = 0;
        for (int g = 0; g < 4; ++g)
        {
            // Half the hidden width of gate g, which halves with each gate; with D = 16, gate 0
            // gives 64 and gate 3 gives 8.
            const int64_t hidden = ((8 * (int64_t) d) >> g) / 2;
            // Each gate runs at the resolution of its own activation entry, capacity length
            // divided by that entry's decimation.
            const int32_t gateLength = lc / m.plan.entries[kU5Out + 3 * g].decimation;
            // Rows of 8 hidden units times gate length, keeping the largest gate; 64 hidden over
            // 128 samples needs 8 * 128 floats per column.
            perColumn = std::max (perColumn, (uint64_t) ((hidden + 7) / 8) * (uint64_t) gateLength);
        }
        m.sharedFloats = std::max (scratchFloats (m.config, cc, lc, kComputeUnits, (int32_t) device.sharedBudget()),
                                   perColumn * (uint64_t) cc);
        // Outputs follow the table and the capacity-sized input block in staging; with 80 table
        // bytes, 2 columns and 100 samples this is roundUp16 (880) = 880.
        m.outputOffset = roundUp16 (m.tableBytes + (uint64_t) cc * (uint64_t) lc * 4);

        // Scratch holds table, activations and shared area; staging holds table, inputs and
        // outputs.
        if (! device.createBuffer (m.scratch, roundUp16 (m.sharedOffset + m.sharedFloats * 4), false)
            || ! device.createBuffer (m.staging, m.outputOffset + (uint64_t) cc * (uint64_t) lc * 4, true))
        {
            device.destroyBuffer (m.scratch);
            device.destroyBuffer (m.staging);
            m.layoutColumns = m.layoutLength = 0;
            return false;
        }
        m.capacityColumns = cc;
        m.capacityLength = lc;
        layoutViews (m, columns, length);
        return true;
    }

    void VulkanBackend::layoutViews (VulkanModel& m, int32_t columns, int32_t length)
    {
        for (int k = 0; k < kActivationBufferCount; ++k)
            m.views[k] = { m.scratch.address + m.tensorOffset[k], m.plan.entries[k].channels, length / m.plan.entries[k].decimation };
        m.layoutColumns = columns;
        m.layoutLength = length;
    }

    bool VulkanBackend::runBatch (const BatchItem* items, int32_t count, int32_t length) noexcept
    {
        return guardedCall (false, [&] {
            std::lock_guard<std::mutex> lock (mutex);
            if (lost.load())
                return false;
            int32_t columns = 0;
            // checkBatch fills `batchInstances` and counts the columns, one per stream of each
            // item.
            VulkanModel* model = records.checkBatch (items, count, length, batchInstances, columns);
            if (model == nullptr)
                return false;
            VulkanModel& m = *model;
            // After this the views describe exactly this batch's columns and length.
            if (! ensureScratch (m, columns, length))
                return false;

            auto* table = reinterpret_cast<uint64_t*> (m.staging.mapped);
            auto* inputs = reinterpret_cast<float*> (reinterpret_cast<uint8_t*> (m.staging.mapped) + m.tableBytes);
            int32_t column = 0;
            for (int32_t k = 0; k < count; ++k)
            {
                VulkanInstance& i = *batchInstances[(size_t) k];
                // Each instance hands over the weight buffer this batch uses; its address goes
                // into the pointer table.
                const VkDeviceAddress weights = i.takeWeightsForBatch().address;
                const uint64_t n = i.blocksDone.load();
                for (int32_t s = 0; s < i.streams; ++s, ++column)
                {
                    const uint64_t entryBytes = i.stateFloats * 4;
                    // The pointer table is three arrays of `columns` addresses: the state entry to
                    // read, the weights, then the state entry to write.
                    table[column] = i.stateRing.address + ((uint64_t) stateRingReadEntry (n) + kStateRingEntries * (uint64_t) s) * entryBytes;
                    table[columns + column] = weights;
                    table[2 * columns + column] =
                        i.stateRing.address + ((uint64_t) stateRingWriteEntry (n) + kStateRingEntries * (uint64_t) s) * entryBytes;
                    // Inputs are packed column after column, `length` floats each, behind the
                    // table in staging.
                    std::memcpy (inputs + (uint64_t) column * (uint64_t) length, items[k].inputs[s], (size_t) length * 4);
                }
            }

            if (! device.beginCommands())
                return false;
            // Only the used parts travel: 24 bytes per column of table, and length times columns
            // floats of input into the network input tensor.
            const VkBufferCopy in[2] = { { 0, 0, 24 * (uint64_t) columns },
                                         { m.tableBytes, m.tensorOffset[kNetworkInput], (uint64_t) length * (uint64_t) columns * 4 } };
            device.recordCopy (m.staging, m.scratch, in, 2);
            // A reset the device missed is carried out here, ahead of the barrier, so the shaders
            // read a zeroed ring.
            for (VulkanInstance* i : batchInstances)
                if (i->resetPending.load())
                    device.recordFill (i->stateRing, 0, VK_WHOLE_SIZE, 0);
            // Makes the copies and fills above visible to the compute stages.
            device.recordBarrier (VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
            // A stage that cannot be recorded does not stop the rest; the commands recorded so far
            // are still submitted below.
            const bool recorded = recordModel (m, length, columns);
            // Orders the last compute writes before the output and state copies that follow.
            device.recordBarrier (VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_ACCESS_TRANSFER_READ_BIT);
            const VkBufferCopy out { m.tensorOffset[kNetworkOutput], m.outputOffset, (uint64_t) length * (uint64_t) columns * 4 };
            device.recordCopy (m.scratch, m.staging, &out, 1);
            for (VulkanInstance* i : batchInstances)
            {
                if (i->stateFloats == 0)
                    continue;
                const uint64_t entryBytes = i->stateFloats * 4;
                // The entry this batch writes, taken from the count before it advances.
                const uint64_t written = (uint64_t) stateRingWriteEntry (i->blocksDone.load());
                VkBufferCopy regions[2] {};
                for (int32_t s = 0; s < i->streams; ++s)
                {
                    const uint64_t offset = (written + kStateRingEntries * (uint64_t) s) * entryBytes;
                    // Same offset on both sides, since mirror and ring share one layout.
                    regions[s] = { offset, offset, entryBytes };
                }
                device.recordCopy (i->stateRing, i->stateMirror, regions, (uint32_t) i->streams);
            }
            // Makes the transfers visible to host reads once the submission has waited.
            device.recordBarrier (VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                  VK_ACCESS_HOST_READ_BIT);

            // A reset the device missed is finished by this batch: the rest of the mirror is
            // zero, and the entry the batch writes arrives with it.
            for (VulkanInstance* i : batchInstances)
                if (i->resetPending.load())
                {
                    // The mirror is zeroed on the host before submission, so the state the batch
                    // writes lands on top of it when the device copy runs.
                    i->mirrorSequence.fetch_add (1);
                    std::memset (i->stateMirror.mapped, 0, i->stateMirror.size);
                    i->mirrorSequence.fetch_add (1);
                }
            // On failure no outputs are copied and blocksDone stays where it was.
            if (! submit() || ! recorded)
                return false;

            const auto* outputs = reinterpret_cast<const float*> (reinterpret_cast<const uint8_t*> (m.staging.mapped) + m.outputOffset);
            column = 0;
            // Outputs come back in the same column order as the inputs went in.
            for (int32_t k = 0; k < count; ++k)
                for (int32_t s = 0; s < batchInstances[(size_t) k]->streams; ++s, ++column)
                    std::memcpy (items[k].outputs[s], outputs + (uint64_t) column * (uint64_t) length, (size_t) length * 4);
            for (VulkanInstance* i : batchInstances)
            {
                // blocksDone advances only after the outputs and the mirror are in place, so
                // readState never sees a count ahead of the data.
                i->resetPending.store (false);
                i->blocksDone.fetch_add (1);
            }
            return true;
        });
    }

    Operand VulkanBackend::operandOf (const VulkanModel& m, const StageInput& input) const
    {
        // A missing input reads as an operand with a zero address, zero channels and mode 0.
        if (input.buffer < 0)
            return {};
        const TensorView& v = m.views[input.buffer];
        Operand o = plainOperand (v);
        // The stage's channel count replaces the view's, while stride keeps the full view width.
        o.channels = input.channels;
        if (input.mode != 0)
        {
            o.mode = input.mode;
            o.shift = inputShift (m.config, input);
            if (input.mode == 2)
                o.upWeights = m.fixedWeights.address + 4 * (uint64_t) m.fixedOffsets.resamplingTensor (input.upWeights);
        }
        return o;
    }

    bool VulkanBackend::recordModel (VulkanModel& m, int32_t length, int32_t columns)
    {
        bool ok = true;
        for (int s = 0; s < m.stages.count; ++s)
        {
            const NetworkStage& stage = m.stages.stages[s];
            switch (stage.kind)
            {
                case StageKind::layer:
                    // recordLayer runs first, so a failing layer does not skip the layers after
                    // it.
                    ok = recordLayer (m, stage, columns) && ok;
                    break;
                case StageKind::decimate:
                {
                    const TensorView& src = m.views[stage.a.buffer];
                    const int32_t factor = m.config.factors[stage.factorIndex];
                    DecimateArgs args {};
                    args.src = src.address;
                    // Without a decimation tensor the address is 0, and `weighted` below tells the
                    // shader to ignore it.
                    args.weights = stage.decimationWeights != kNoFixedTensor
                                       ? m.fixedWeights.address + 4 * (uint64_t) m.fixedOffsets.resamplingTensor (stage.decimationWeights)
                                       : 0;
                    args.dst = m.views[stage.output].address;
                    args.channels = src.channels;
                    args.length = src.length;
                    args.factor = factor;
                    args.weighted = args.weights != 0 ? 1 : 0;
                    args.columns = columns;
                    device.dispatch (VulkanPipeline::decimate, &args, sizeof (args),
                                     groupsOf ((int64_t) (src.length / factor) * src.channels, kGroup), (uint32_t) columns, 1);
                    break;
                }
                case StageKind::skipGate:
                    recordSkipGate (m, stage.index, m.views[stage.a.buffer], m.views[stage.b.buffer], m.views[stage.output], columns);
                    break;
                case StageKind::head:
                {
                    HeadArgs args {};
                    args.in = m.views[stage.a.buffer].address;
                    args.weightBase = m.fixedWeights.address;
                    args.out = m.views[stage.output].address;
                    // The head reads D channels at the full batch length and writes the network
                    // output.
                    args.channels = m.config.D;
                    args.length = length;
                    args.weightOffset = (int32_t) m.fixedOffsets.headWeight;
                    args.biasOffset = (int32_t) m.fixedOffsets.headBias;
                    device.dispatch (VulkanPipeline::outputHead, &args, sizeof (args), groupsOf (length, kGroup), (uint32_t) columns, 1);
                    break;
                }
            }
        }
        return ok;
    }

    bool VulkanBackend::recordLayer (VulkanModel& m, const NetworkStage& stage, int32_t columns)
    {
        const LayerDesc& layer = m.config.layers[stage.index];
        const Operand a = operandOf (m, stage.a);
        const Operand b = operandOf (m, stage.b);
        const TensorView& out = m.views[stage.output];
        // A layer with no pointwise part is one convolution straight into the output.
        if (layer.pointwiseOut <= 0)
            return recordConvStage (m, stage.index, 0, a, b, out, stage.channelOffset, columns);
        // The single-input pair layers share one first-node buffer sized for the largest of
        // them, so its view takes this layer's channels and time resolution.
        TensorView firstNode = m.views[stage.firstNodeOutput];
        firstNode.channels = layer.outChannels;
        // Length comes from the layout, not capacity, divided by this layer's decimation.
        firstNode.length = m.layoutLength / layerDecimation (m.config, stage.index);
        // The second node is a 1-wide convolution over the first node's output, with no second
        // input and no channel offset.
        return recordConvStage (m, stage.index, 0, a, b, firstNode, stage.channelOffset, columns)
               && recordConvStage (m, stage.index, 1, plainOperand (firstNode), Operand {}, out, 0, columns);
    }

    bool VulkanBackend::recordConvStage (VulkanModel& m, int slot, int node, const Operand& a, const Operand& b,
                                         const TensorView& out, int32_t channelOffset, int32_t columns)
    {
        const LayerDesc& layer = m.config.layers[slot];
        const bool pair = layer.pointwiseOut > 0;
        ConvArgs args {};
        args.inA = a.address;
        args.inB = b.address;
        // The resampling weights come from whichever operand uses mode 2, preferring `a`.
        args.upWeights = a.mode == 2 ? a.upWeights : b.upWeights;
        args.pointerTable = m.scratch.address;
        args.partial = m.scratch.address + m.sharedOffset;
        args.out = out.address;
        args.aChannels = a.channels;
        args.aLength = a.length;
        args.aStride = a.stride;
        args.bChannels = b.channels;
        args.bLength = b.length;
        args.bStride = b.stride;
        // Node 0 uses the layer activation and node 1 the pointwise one, each reduced by
        // activationCodeOf.
        args.modes = packConvModes (a.mode, a.shift, b.mode, b.shift,
                                    activationCodeOf (node == 0 ? layer.activation : layer.pointwiseActivation));
        args.inChannels = node == 0 ? layer.inChannels : layer.outChannels;
        args.outChannels = node == 0 ? layer.outChannels : layer.pointwiseOut;
        args.kernel = node == 0 ? layer.kernel : 1;
        args.length = out.length;
        args.stateOffset = (int32_t) m.offsets.layers[slot].stateOffset;
        args.weightOffset = (int32_t) m.offsets.layers[slot].node[node].weight;
        args.biasOffset = (int32_t) m.offsets.layers[slot].node[node].bias;
        args.channelOffset = channelOffset;
        // Defaults describe an unsplit, single-tile run; the depthwise path keeps them.
        args.chunk = args.inChannels;
        args.chunkCount = 1;
        args.tileCount = 1;
        args.columns = columns;

        if (node == 0 && pair)
        {
            // The first node of a pair is depthwise, one thread per input channel and sample.
            device.dispatch (VulkanPipeline::depthwise, &args, sizeof (args), groupsOf ((int64_t) args.inChannels * args.length, kGroup),
                             (uint32_t) columns, 1);
        }
        else
        {
            const ConvTiling tiling = chooseConvTiling (args.inChannels, args.outChannels, args.kernel, args.length, columns,
                                                        kComputeUnits, (int32_t) device.sharedBudget());
            // A tiling whose shared memory exceeds the device budget cannot be recorded, and the
            // layer reports failure.
            if (convTileSharedBytes (args.kernel, tiling) > (int64_t) device.sharedBudget())
                return false;
            // Split partials need length times columns times chunkCount times outChannels floats;
            // 256 * 2 * 4 * 32 = 65536 must fit in sharedFloats.
            if (tiling.chunkCount > 1
                && (uint64_t) args.length * (uint64_t) columns * (uint64_t) tiling.chunkCount * (uint64_t) args.outChannels > m.sharedFloats)
                return false;
            args.chunk = tiling.chunk;
            args.chunkCount = tiling.chunkCount;
            // Ceiling of length over tile; 100 samples with tile 32 give 4 tiles.
            args.tileCount = (args.length + tiling.tile - 1) / tiling.tile;
            // Tile 32 and 16 have their own pipelines; any other tile size uses the 8-wide one.
            const VulkanPipeline pipeline = tiling.tile == 32   ? VulkanPipeline::convTile32
                                            : tiling.tile == 16 ? VulkanPipeline::convTile16
                                                                : VulkanPipeline::convTile8;
            // x covers every chunk of every tile, y the output-channel groups and z the columns.
            device.dispatch (pipeline, &args, sizeof (args), (uint32_t) (tiling.chunkCount * args.tileCount),
                             groupsOf (args.outChannels, kConvOutputChannelsPerGroup), (uint32_t) columns);
            // With more than one chunk the partials in the shared area are summed into the output
            // by a second pass.
            if (tiling.chunkCount > 1)
                device.dispatch (VulkanPipeline::splitSum, &args, sizeof (args),
                                 groupsOf ((int64_t) args.outChannels * args.length, kGroup), (uint32_t) columns, 1);
        }

        // A kernel wider than 1 keeps history; kernel 3 over 64 channels gives 128 items, one
        // group for each of the two passes.
        if (args.kernel > 1)
        {
            const uint32_t groups = groupsOf ((int64_t) (args.kernel - 1) * args.inChannels, kGroup);
            device.dispatch (VulkanPipeline::historyUpdate, &args, sizeof (args), groups, (uint32_t) columns, 1);
            device.dispatch (VulkanPipeline::historyStore, &args, sizeof (args), groups, (uint32_t) columns, 1);
        }
        return true;
    }

    void VulkanBackend::recordSkipGate (VulkanModel& m, int gate, const TensorView& up, const TensorView& skip,
                                        const TensorView& out, int32_t columns)
    {
        GateArgs args {};
        args.up = up.address;
        args.skip = skip.address;
        args.weightBase = m.fixedWeights.address;
        args.out = out.address;
        // Scores use the same shared area as conv partials; ensureScratch sized it for both.
        args.scores = m.scratch.address + m.sharedOffset;
        args.channels = up.channels;
        args.halfChannels = up.channels / 2;
        args.length = up.length;
        int32_t* offsets[6] = { &args.w0, &args.b0, &args.w1, &args.b1, &args.w2, &args.b2 };
        for (int p = 0; p < 6; ++p)
            *offsets[p] = (int32_t) m.fixedOffsets.gates[gate][p];
        args.columns = columns;
        // One score row per 8 hidden units, the same count ensureScratch reserved; 32 half
        // channels give 4 chunks.
        args.scoreChunks = (args.halfChannels + 7) / 8;
        // Score pass: x over samples in groups of 32, y over score chunks, z over columns; the
        // apply pass then covers every channel and sample.
        device.dispatch (VulkanPipeline::gateScore, &args, sizeof (args), groupsOf (up.length, 32), (uint32_t) args.scoreChunks,
                         (uint32_t) columns);
        device.dispatch (VulkanPipeline::gateApply, &args, sizeof (args), groupsOf ((int64_t) up.length * up.channels, kGroup),
                         (uint32_t) columns, 1);
    }
}

// Returns null, with `why` filled in by init, when the adapter probe, device setup or self-test
// fails.
std::unique_ptr<Backend> createVulkanBackend (std::string& why, const VulkanDevicePolicy& policy) noexcept
{
    return guardedCall (std::unique_ptr<Backend>(), [&] {
        auto backend = std::make_unique<VulkanBackend>();
        if (! backend->init (policy, why))
            return std::unique_ptr<Backend>();
        return std::unique_ptr<Backend> (std::move (backend));
    });
}

VulkanDevice* vulkanDeviceOf (Backend& backend) noexcept
{
    // Yields the device only for a Vulkan back end and null for any other.
    auto* vulkan = dynamic_cast<VulkanBackend*> (&backend);
    return vulkan != nullptr ? &vulkan->deviceForTests() : nullptr;
}

std::unique_ptr<Backend> createVulkanBackend (std::string& why) noexcept
{
    // Uses a default-constructed policy.
    return createVulkanBackend (why, VulkanDevicePolicy {});
}

} // namespace quillfen::gpu
