#include "tests/support/TestBackend.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "gpu/backend/InstanceRecord.h"
#include "gpu/backend/MicrosTimer.h"
#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/OnnxGraph.h"

using namespace quillfen::gpu;

namespace aureline::test
{

struct TestBackend::Model
{
    ModelConfig config;
    ReferenceNetwork reference;
    std::vector<float> defaultWeights;
};

/** Model, streams, n (`blocksDone`, written under both mutexes) and the two weight buffers
    (InstanceRecord), and the state ring. */
struct TestBackend::Instance : InstanceRecord<std::vector<float>>
{
    int32_t maxBlock = 0;
    std::vector<float> ring[2][kStateRingEntries]; // [stream][entry]
};

TestBackend::TestBackend (StateCopyMode mode, std::string name) : copyMode (mode), reportedName (std::move (name)), random (1) {}

TestBackend::~TestBackend() = default;

void TestBackend::failNext (Operation op, int times)
{
    failures[(int) op].store (times);
}

void TestBackend::setStallMicros (int64_t micros)
{
    stallMicros.store (micros);
    {
        const std::lock_guard<std::mutex> guard (stallMutex);
        ++stallSettings;
    }
    stallChanged.notify_all();
}

void TestBackend::setRandomStallMicros (int64_t maxMicros, uint32_t seed)
{
    const std::lock_guard<std::mutex> guard (mutex);
    random.seed (seed);
    randomStallMicros.store (maxMicros);
}

void TestBackend::setOutputScale (float scale)
{
    outputScale.store (scale);
}

std::vector<int> TestBackend::lastJobSizes() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return lastJobs;
}

std::vector<uint64_t> TestBackend::itemsPerCallHistogram() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return itemsPerCall;
}

int32_t TestBackend::maxBlockOf (int32_t id) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    const Instance* instance = records.findInstance (id);
    return instance != nullptr ? instance->maxBlock : -1;
}

int TestBackend::liveInstances() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    int n = 0;
    records.forEachInstance ([&n] (int32_t, const Instance&) { ++n; });
    return n;
}

std::vector<int32_t> TestBackend::instanceIds() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    std::vector<int32_t> ids;
    records.forEachInstance ([&ids] (int32_t id, const Instance&) { ids.push_back (id); });
    return ids;
}

int TestBackend::liveModels() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    int n = 0;
    records.forEachModel ([&n] (int32_t, const Model&) { ++n; });
    return n;
}

bool TestBackend::shouldFail (Operation op) noexcept
{
    auto& left = failures[(int) op];
    int value = left.load();
    while (value != 0)
    {
        if (value < 0)
            return true;
        if (left.compare_exchange_weak (value, value - 1))
            return true;
    }
    return false;
}

void TestBackend::stall()
{
    hold.waitAt (HoldPoint::beforeComputing);

    int64_t micros = stallMicros.load();
    const int64_t randomMax = randomStallMicros.load();
    if (randomMax > 0)
        micros += std::uniform_int_distribution<int64_t> (0, randomMax) (random);
    if (micros > 0)
    {
        std::unique_lock<std::mutex> lock (stallMutex);
        const uint64_t setting = stallSettings;
        stallChanged.wait_for (lock, std::chrono::microseconds (micros), [&] { return stallSettings != setting; });
    }
}

std::string TestBackend::name() const noexcept
{
    return guardedCall (std::string(), [this] { return reportedName; });
}

std::string TestBackend::deviceDescription() const noexcept
{
    return guardedCall (std::string(), [] { return std::string ("reference network on the CPU"); });
}

int32_t TestBackend::loadModel (const ModelConfig& config, const uint8_t* onnxBytes, size_t length) noexcept
{
    return guardedCall<int32_t> (-1, [&]() -> int32_t {
        const std::lock_guard<std::mutex> guard (mutex);
        if (shouldFail (Operation::loadModel) || config.ioChannels != 1 || onnxBytes == nullptr)
            return -1;
        OnnxGraph graph;
        FixedModelWeights fixed;
        if (! graph.parseModel (onnxBytes, length) || ! readFixedModelWeights (graph, config, fixed))
            return -1;
        auto model = std::make_unique<Model>();
        if (! model->reference.load (config, fixed))
            return -1;
        model->config = config;
        model->defaultWeights = config.isStatic ? config.staticWeights
                                                : std::vector<float> ((size_t) config.layerWeightFloats(), 0.0f);
        return records.addModel (model);
    });
}

void TestBackend::releaseModel (int32_t modelIndex) noexcept
{
    guardedCall ([&] {
        const std::lock_guard<std::mutex> guard (mutex);
        records.removeModel (modelIndex);
    });
}

int32_t TestBackend::createInstance (int32_t modelIndex, int32_t streams) noexcept
{
    return guardedCall<int32_t> (-1, [&]() -> int32_t {
        const std::lock_guard<std::mutex> guard (mutex);
        const Model* model = records.findModel (modelIndex);
        if (shouldFail (Operation::createInstance) || model == nullptr || streams < 1 || streams > 2)
            return -1;
        auto instance = std::make_unique<Instance>();
        instance->modelIndex = modelIndex;
        instance->streams = streams;
        const auto floats = (size_t) model->config.stateFloatsPerStream();
        for (int s = 0; s < streams; ++s)
            for (auto& entry : instance->ring[s])
                entry.assign (floats, 0.0f);
        instance->weights[0] = model->defaultWeights;
        instance->weights[1] = model->defaultWeights;
        return records.addInstance (instance);
    });
}

void TestBackend::destroyInstance (int32_t id) noexcept
{
    guardedCall ([&] {
        const std::lock_guard<std::mutex> guard (mutex);
        const std::lock_guard<std::mutex> readGuard (readMutex);
        records.removeInstance (id);
    });
}

void TestBackend::resetInstance (int32_t id) noexcept
{
    guardedCall ([&] {
        const std::lock_guard<std::mutex> guard (mutex);
        Instance* instance = records.findInstance (id);
        if (instance == nullptr)
            return;
        const std::lock_guard<std::mutex> readGuard (readMutex);
        for (auto& stream : instance->ring)
            for (auto& entry : stream)
                std::fill (entry.begin(), entry.end(), 0.0f);
    });
}

uint64_t TestBackend::completedBatches (int32_t id) const noexcept
{
    return records.completedBatches (id);
}

bool TestBackend::readState (int32_t id, float* dst, int32_t age, WaitLimit wait, double* micros) noexcept
{
    const MicrosTimer timer (micros);
    if (! wait.isNoWait() && ! wait.isAsynchronous())
        waitingReads.fetch_add (1);
    return guardedCall (false, [&] {
        if (shouldFail (Operation::readState) || dst == nullptr || age < 0 || age > 2)
            return false;
        if (copyMode == StateCopyMode::host && wait.isNoWait())
            return false;
        std::unique_lock<std::mutex> readGuard (readMutex, std::try_to_lock);
        if (! readGuard.owns_lock())
            return false;
        const Instance* instance = records.findInstance (id);
        if (instance == nullptr || (uint64_t) age > instance->blocksDone)
            return false;

        const int entry = stateRingEntryOfAge (instance->blocksDone, age);
        const size_t floats = instance->ring[0][0].size();
        if (! wait.isAsynchronous())
        {
            for (int s = 0; s < instance->streams; ++s)
                std::copy (instance->ring[s][entry].begin(), instance->ring[s][entry].end(), dst + (size_t) s * floats);
            return true;
        }
        // Asynchronous: dst is written only when the read is finished, as a device copy lands.
        PendingRead read { dst, {} };
        for (int s = 0; s < instance->streams; ++s)
            read.data.insert (read.data.end(), instance->ring[s][entry].begin(), instance->ring[s][entry].end());
        pending.push_back (std::move (read));
        return true;
    });
}

bool TestBackend::finishPendingRead (WaitLimit) noexcept
{
    return guardedCall (false, [&] {
        if (shouldFail (Operation::finishPendingRead))
            return false;
        std::unique_lock<std::mutex> readGuard (readMutex, std::try_to_lock);
        if (! readGuard.owns_lock())
            return false;
        for (const auto& read : pending)
            std::copy (read.data.begin(), read.data.end(), read.dst);
        pending.clear();
        return true;
    });
}

bool TestBackend::restoreState (int32_t id, const float* src) noexcept
{
    return guardedCall (false, [&] {
        const std::lock_guard<std::mutex> guard (mutex);
        Instance* instance = records.findInstance (id);
        if (shouldFail (Operation::restoreState) || instance == nullptr || src == nullptr)
            return false;
        const std::lock_guard<std::mutex> readGuard (readMutex);
        const int entry = stateRingReadEntry (instance->blocksDone);
        const size_t floats = instance->ring[0][0].size();
        for (int s = 0; s < instance->streams; ++s)
            std::copy (src + (size_t) s * floats, src + (size_t) (s + 1) * floats, instance->ring[s][entry].begin());
        return true;
    });
}

void TestBackend::setMaxBlock (int32_t id, int32_t maxBlock) noexcept
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (Instance* instance = records.findInstance (id))
        instance->maxBlock = maxBlock;
}

bool TestBackend::updateWeights (int32_t id, const float* floats, uint64_t count) noexcept
{
    return guardedCall (false, [&] {
        const std::lock_guard<std::mutex> guard (mutex);
        uploads.fetch_add (1);
        batchesAtUpload.store (batches.load());
        if (shouldFail (Operation::updateWeights))
            return false;
        return records.stageWeights (id, floats, count, [] (std::vector<float>& buffer, const float* source, uint64_t floatCount)
        {
            std::copy (source, source + floatCount, buffer.begin());
            return true;
        });
    });
}

void TestBackend::runJobs (BatchJob* jobs, int32_t count) noexcept
{
    const auto start = std::chrono::steady_clock::now();
    guardedCall ([&] {
        const std::lock_guard<std::mutex> guard (mutex);
        lastJobs.clear();
        size_t total = 0;
        for (int32_t j = 0; jobs != nullptr && j < count; ++j)
        {
            lastJobs.push_back (jobs[j].count);
            total += (size_t) jobs[j].count;
        }
        if (itemsPerCall.size() <= total)
            itemsPerCall.resize (total + 1, 0);
        ++itemsPerCall[total];
    });
    Backend::runJobs (jobs, count);
    jobNanos.fetch_add ((uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count());
    runJobsCalls.fetch_add (1);
}

bool TestBackend::runBatch (const BatchItem* batchItems, int32_t count, int32_t length) noexcept
{
    return guardedCall (false, [&] {
        const std::lock_guard<std::mutex> guard (mutex);
        return runBatchLocked (batchItems, count, length);
    });
}

bool TestBackend::runBatchLocked (const BatchItem* batchItems, int32_t count, int32_t length)
{
    if (shouldFail (Operation::runBatch))
        return false;
    std::vector<Instance*> members;
    int32_t streamsInAll = 0;
    const Model* model = records.checkBatch (batchItems, count, length, members, streamsInAll);
    if (model == nullptr)
        return false;

    stall();

    // Compute every item into scratch first: a failure leaves all states and outputs untouched.
    std::vector<std::vector<float>> outputs ((size_t) count), nextStates ((size_t) count);
    for (int32_t i = 0; i < count; ++i)
    {
        Instance& instance = *members[(size_t) i];
        const std::vector<float>& instanceWeights = instance.takeWeightsForBatch();
        const int streams = instance.streams;
        const size_t floats = instance.ring[0][0].size();
        std::vector<float> input;
        std::vector<const float*> weights, stateIn;
        std::vector<float*> stateOut;
        nextStates[(size_t) i].assign (floats * (size_t) streams, 0.0f);
        for (int s = 0; s < streams; ++s)
        {
            input.insert (input.end(), batchItems[i].inputs[s], batchItems[i].inputs[s] + length);
            weights.push_back (instanceWeights.data());
            stateIn.push_back (instance.ring[s][stateRingReadEntry (instance.blocksDone)].data());
            stateOut.push_back (nextStates[(size_t) i].data() + (size_t) s * floats);
        }
        outputs[(size_t) i].assign ((size_t) length * (size_t) streams, 0.0f);
        // A network without history has no state buffers at all.
        const bool stateless = floats == 0;
        if (! model->reference.process (input.data(), outputs[(size_t) i].data(), length, streams, weights.data(),
                                        stateless ? nullptr : stateIn.data(), stateless ? nullptr : stateOut.data()))
            return false;
    }

    {
        const std::lock_guard<std::mutex> readGuard (readMutex);
        for (int32_t i = 0; i < count; ++i)
        {
            Instance& instance = *members[(size_t) i];
            const size_t floats = instance.ring[0][0].size();
            const int entry = stateRingWriteEntry (instance.blocksDone);
            for (int s = 0; s < instance.streams; ++s)
                std::copy (nextStates[(size_t) i].begin() + (ptrdiff_t) ((size_t) s * floats),
                           nextStates[(size_t) i].begin() + (ptrdiff_t) ((size_t) (s + 1) * floats),
                           instance.ring[s][entry].begin());
            ++instance.blocksDone;
        }
    }
    const float scale = outputScale.load();
    for (int32_t i = 0; i < count; ++i)
        for (int s = 0; s < members[(size_t) i]->streams; ++s)
            std::transform (outputs[(size_t) i].begin() + (ptrdiff_t) s * length,
                            outputs[(size_t) i].begin() + (ptrdiff_t) (s + 1) * length, batchItems[i].outputs[s],
                            [scale] (float v) { return v * scale; });

    batches.fetch_add (1);
    items.fetch_add ((uint64_t) count);
    hold.waitAt (HoldPoint::afterComputing);
    return true;
}

float* TestBackend::allocHost (uint64_t floatCount) noexcept
{
    if (shouldFail (Operation::allocHost))
        return nullptr;
    return new (std::nothrow) float[std::max<uint64_t> (floatCount, 1)]();
}

void TestBackend::freeHost (float* p) noexcept
{
    delete[] p;
}

} // namespace aureline::test
