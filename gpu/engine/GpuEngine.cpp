#include "gpu/engine/GpuEngine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gpu/cuda/CudaBackendFactory.h"
#include "gpu/engine/GpuInstance.h"
#include "gpu/vulkan/VulkanBackendFactory.h"
#include "platform/SpecialFolders.h"

namespace quillfen::gpu
{

uint64_t steadyNanos() noexcept
{
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GpuEngine& GpuEngine::instance()
{
    static GpuEngine engine;
    return engine;
}

GpuEngine::GpuEngine() : clock (steadyNanos)
{
    std::string why;
    if (disabledByUser (why))
    {
        noBackendReason = why;
        return;
    }
    backend = selectBackend (why);
    if (backend == nullptr)
    {
        noBackendReason = why;
        return;
    }
    start ({});
}

GpuEngine::GpuEngine (std::unique_ptr<Backend> chosen, std::string reasonWithout, NanoClock timeSource, ThreadStarter starter)
    : backend (std::move (chosen)), clock (timeSource ? std::move (timeSource) : NanoClock (steadyNanos))
{
    if (backend == nullptr)
    {
        noBackendReason = std::move (reasonWithout);
        return;
    }
    start (std::move (starter));
}

void GpuEngine::start (ThreadStarter starter)
{
    running.store (true);
    copyMode.store (backend->stateCopyMode() == StateCopyMode::host ? 1 : 0);
    try
    {
        auto body = [this] { workerLoop(); };
        worker = starter ? starter (body) : std::thread (body);
    }
    catch (...)
    {
        // The host must never see this: the process simply has no GPU path.
        running.store (false);
        backend.reset();
        noBackendReason = "scheduler thread could not be started";
    }
}

GpuEngine::~GpuEngine()
{
    running.store (false);
    {
        const std::lock_guard<std::mutex> guard (wakeMutex);
    }
    workCondition.notify_all();
    notifyResults();
    if (worker.joinable())
        worker.join();
}

bool GpuEngine::disabledByUser (std::string& reason)
{
    const char* flag = std::getenv ("QUILLFEN_GPU_DISABLE");
    if (flag != nullptr && flag[0] != '\0' && flag[0] != '0')
    {
        reason = "disabled by QUILLFEN_GPU_DISABLE";
        return true;
    }

    const juce::File profile = aureline::platform::SpecialFolders::getUserProfile();
    if (profile == juce::File())
        return false;
    const std::string marker = profile.getFullPathName().toStdString() + "/.quillfen_gpu_disable";
    if (std::FILE* f = std::fopen (marker.c_str(), "r"))
    {
        std::fclose (f);
        reason = "disabled by ~/.quillfen_gpu_disable";
        return true;
    }
    return false;
}

std::unique_ptr<Backend> GpuEngine::selectBackend (std::string& reason)
{
    std::string cudaWhy;
    if (auto cuda = createCudaBackend (cudaWhy))
        return cuda;
    std::string vulkanWhy;
    if (auto vulkan = createVulkanBackend (vulkanWhy))
        return vulkan;
    reason = "CUDA: " + cudaWhy + " / Vulkan: " + vulkanWhy;
    return nullptr;
}

std::string GpuEngine::deviceDescription() const
{
    return backend != nullptr ? backend->deviceDescription() : std::string();
}

int GpuEngine::modelCacheSize() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return (int) modelCache.size();
}

int32_t GpuEngine::acquireModel (int32_t key, const ModelConfig& config, const uint8_t* onnxBytes, size_t length)
{
    if (backend == nullptr)
        return -1;
    const std::lock_guard<std::mutex> guard (mutex);
    const auto found = modelCache.find (key);
    if (found != modelCache.end())
    {
        ++found->second.refCount;
        return found->second.modelIndex;
    }
    const int32_t index = backend->loadModel (config, onnxBytes, length);
    if (index >= 0)
        modelCache[key] = ModelEntry { index, 1, config.minBlock(), config.ioChannels, config.stateFloatsPerStream(),
                                       config.isStatic ? 0 : config.layerWeightFloats() };
    return index;
}

void GpuEngine::releaseModel (int32_t modelIndex)
{
    if (backend == nullptr)
        return;
    const std::lock_guard<std::mutex> guard (mutex);
    for (auto it = modelCache.begin(); it != modelCache.end(); ++it)
    {
        if (it->second.modelIndex != modelIndex)
            continue;
        if (--it->second.refCount <= 0)
        {
            backend->releaseModel (modelIndex);
            modelCache.erase (it);
        }
        return;
    }
}

std::unique_ptr<GpuInstance> GpuEngine::createInstance (int32_t modelIndex, int32_t streams, int32_t maxBlock)
{
    if (backend == nullptr || modelIndex < 0 || maxBlock < 1 || maxBlock > GpuInstance::kMaxBlockLimit)
        return nullptr;

    int32_t minBlock = 256, ioChannels = 1;
    int64_t stateFloats = 0, weightFloats = 0;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        for (const auto& [key, entry] : modelCache)
        {
            if (entry.modelIndex == modelIndex)
            {
                minBlock = entry.minBlock;
                ioChannels = entry.ioChannels;
                stateFloats = entry.stateFloatsPerStream;
                weightFloats = entry.weightFloats;
                break;
            }
        }
    }

    const int32_t id = backend->createInstance (modelIndex, streams);
    if (id < 0)
        return nullptr;
    backend->setMaxBlock (id, maxBlock);

    std::unique_ptr<GpuInstance> made (new (std::nothrow) GpuInstance (*this, id, modelIndex, ioChannels * streams, maxBlock,
                                                                       std::max (minBlock, 1), streams, stateFloats,
                                                                       weightFloats));
    if (made == nullptr)
    {
        backend->destroyInstance (id);
        return nullptr;
    }
    if (! made->allocate())
        return nullptr; // the destructor gives back what was allocated and the back-end instance

    try
    {
        registerInstance (made.get());
    }
    catch (...)
    {
        return nullptr;
    }
    return made;
}

void GpuEngine::registerInstance (GpuInstance* added)
{
    const std::lock_guard<std::mutex> guard (mutex);
    // The scheduler's lists get room for every registered instance now, so that no pass grows them.
    size_t channels = (size_t) added->channels;
    for (const GpuInstance* i : instances)
        channels += (size_t) i->channels;
    const size_t count = instances.size() + 1;
    claimed.reserve (count);
    groups.reserve (count);
    items.reserve (count);
    jobs.reserve (count);
    views.reserve (count);
    inputPointers.reserve (channels);
    outputPointers.reserve (channels);
    instances.push_back (added);
}

void GpuEngine::unregisterInstance (GpuInstance* removed)
{
    const std::lock_guard<std::mutex> guard (mutex);
    for (auto it = instances.begin(); it != instances.end(); ++it)
    {
        if (*it == removed)
        {
            instances.erase (it);
            return;
        }
    }
}

void GpuEngine::wakeWorker (bool fromSynchronousSubmitter) noexcept
{
    // A synchronous submitter will wait for this block, so its wake-up must not be lost between
    // the worker's test and its wait: it passes through the wake mutex. Real-time submitters do
    // not lock; the worker's sleeps are bounded instead.
    if (fromSynchronousSubmitter)
    {
        try
        {
            const std::lock_guard<std::mutex> guard (wakeMutex);
        }
        catch (...)
        {
        }
    }
    workCondition.notify_all();
}

void GpuEngine::notifyResults()
{
    {
        const std::lock_guard<std::mutex> guard (resultMutex);
    }
    resultCondition.notify_all();
}

} // namespace quillfen::gpu
