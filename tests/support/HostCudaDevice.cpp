#include "tests/support/HostCudaDevice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gpu/cuda/CudaKernelBodies.h"

using namespace quillfen::gpu;

namespace aureline::test
{
namespace
{
    template <typename PerThread>
    void forEachThread (const LaunchShape& shape, PerThread&& perThread)
    {
        for (uint32_t z = 0; z < shape.grid[2]; ++z)
            for (uint32_t y = 0; y < shape.grid[1]; ++y)
                for (uint32_t x = 0; x < shape.grid[0]; ++x)
                    for (uint32_t t = 0; t < shape.block; ++t)
                        perThread (cudabody::Thread { { x, y, z }, t, shape.block });
    }

    int32_t tileOf (KernelRole role)
    {
        return role == KernelRole::convolutionTile32 ? 32 : role == KernelRole::convolutionTile16 ? 16 : 8;
    }

    int emulateTiledConvolution (const KernelLaunch& k)
    {
        const int32_t tile = tileOf (k.role);
        const int32_t chunk = k.conv.chunkCount > 1 ? k.conv.chunkChannels : k.conv.inChannels;
        const int64_t windowBytes = (int64_t) (k.conv.kernel + tile - 1) * chunk * (int64_t) sizeof (float);
        if (windowBytes > (int64_t) k.shape.sharedBytes)
            return HostCudaDevice::kIllegalAddress;

        std::vector<float> shared (k.shape.sharedBytes / sizeof (float), std::numeric_limits<float>::quiet_NaN());
        for (uint32_t z = 0; z < k.shape.grid[2]; ++z)
            for (uint32_t y = 0; y < k.shape.grid[1]; ++y)
                for (uint32_t x = 0; x < k.shape.grid[0]; ++x)
                {
                    for (uint32_t t = 0; t < k.shape.block; ++t)
                        cudabody::convLoadWindow (k.conv, cudabody::Thread { { x, y, z }, t, k.shape.block }, tile, shared.data());
                    for (uint32_t t = 0; t < k.shape.block; ++t)
                        cudabody::convCompute (k.conv, cudabody::Thread { { x, y, z }, t, k.shape.block }, tile, shared.data(),
                                               (int32_t) k.shape.grid[2]);
                }
        return 0;
    }
}

HostCudaDevice::HostCudaDevice (int units) : multiprocessors (units)
{
}

HostCudaDevice::~HostCudaDevice() = default;

bool HostCudaDevice::start (CudaDeviceInfo& device, std::string& reason)
{
    if (! startFailure.empty())
    {
        reason = startFailure;
        return false;
    }
    device = CudaDeviceInfo { "Host emulation", 8, 6, multiprocessors };
    return true;
}

int HostCudaDevice::allocate (void** pointer, uint64_t bytes)
{
    *pointer = nullptr;
    if (allocationsBeforeFailure == 0)
        return kOutOfMemory;
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    std::vector<float> block ((size_t) (bytes + sizeof (float) - 1) / sizeof (float), std::numeric_limits<float>::quiet_NaN());
    *pointer = block.data();
    deviceMemory.emplace (*pointer, std::move (block));
    ++counts.allocations;
    ++counts.liveAllocations;
    return 0;
}

void HostCudaDevice::release (void* pointer)
{
    if (pointer != nullptr && deviceMemory.erase (pointer) == 1)
        --counts.liveAllocations;
}

int HostCudaDevice::allocateHost (void** pointer, uint64_t bytes)
{
    *pointer = std::malloc ((size_t) bytes);
    return *pointer != nullptr ? 0 : kOutOfMemory;
}

void HostCudaDevice::releaseHost (void* pointer)
{
    std::free (pointer);
}

int HostCudaDevice::copy (void* destination, const void* source, uint64_t bytes)
{
    std::memmove (destination, source, (size_t) bytes);
    return 0;
}

int HostCudaDevice::copyAsync (void* destination, const void* source, uint64_t bytes, CudaStream stream)
{
    if (stream == CudaStream::upload && uploadToCut)
    {
        uploadToCut = false;
        uploadFaultToReport = true;
        return copy (destination, source, bytes / 2 / sizeof (float) * sizeof (float));
    }
    if (stream != CudaStream::readback)
        return copy (destination, source, bytes);
    readbackQueue.push_back ({ destination, source, bytes });
    return 0;
}

void HostCudaDevice::runQueuedReadbacks (size_t count)
{
    count = std::min (count, readbackQueue.size());
    for (size_t i = 0; i < count; ++i)
        std::memmove (readbackQueue[i].destination, readbackQueue[i].source, (size_t) readbackQueue[i].bytes);
    readbackQueue.erase (readbackQueue.begin(), readbackQueue.begin() + (std::ptrdiff_t) count);
    readbackEventMark -= std::min (readbackEventMark, count);
}

int HostCudaDevice::zeroAsync (void* destination, uint64_t bytes, CudaStream)
{
    std::memset (destination, 0, (size_t) bytes);
    return 0;
}

int HostCudaDevice::synchronize (CudaStream stream)
{
    if (stream == CudaStream::readback)
        runQueuedReadbacks (readbackQueue.size());
    if (stream == CudaStream::upload && uploadFaultToReport)
    {
        uploadFaultToReport = false;
        return kIllegalAddress;
    }
    return 0;
}

int HostCudaDevice::recordReadbackEvent()
{
    readbackEventMark = readbackQueue.size();
    return 0;
}

CudaDevice::EventState HostCudaDevice::queryReadbackEvent (int& error)
{
    // The event completes with the copies queued before it was recorded; later ones stay queued.
    error = 0;
    runQueuedReadbacks (readbackEventMark);
    return EventState::complete;
}

int HostCudaDevice::launch (const KernelLaunch& kernel, CudaStream)
{
    ++counts.launches;
    roles.push_back (kernel.role);
    const int result = emulate (kernel);
    if (result != 0)
    {
        ++counts.refusedLaunches;
        lastError = result;
    }
    return result;
}

int HostCudaDevice::takeLastError()
{
    const int error = lastError;
    lastError = 0;
    return error;
}

std::string HostCudaDevice::errorText (int error)
{
    return "emulated error " + std::to_string (error);
}

int HostCudaDevice::emulate (const KernelLaunch& k)
{
    const LaunchShape& s = k.shape;
    if (s.isEmpty() || s.block == 0 || s.block > 1024 || s.grid[1] > 65535 || s.grid[2] > 65535)
        return kInvalidConfiguration;

    auto element = [] (const cudabody::Thread& t) { return (int64_t) t.block[0] * t.count + t.index; };
    switch (k.role)
    {
        case KernelRole::convolutionTile32:
        case KernelRole::convolutionTile16:
        case KernelRole::convolutionTile8:
            return emulateTiledConvolution (k);
        case KernelRole::reducePartials:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::reducePartials (k.conv, element (t), t.block[1], (int32_t) s.grid[1]); });
            break;
        case KernelRole::decimate:
            forEachThread (s, [&] (const cudabody::Thread& t)
                           { cudabody::decimate (k.input, k.channels, k.length, k.factor, k.weights, k.output, element (t), t.block[1]); });
            break;
        case KernelRole::depthwise:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::depthwise (k.conv, element (t), t.block[1]); });
            break;
        case KernelRole::skipScore:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::skipScore (k.gate, t); });
            break;
        case KernelRole::skipApply:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::skipApply (k.gate, element (t), t.block[1]); });
            break;
        case KernelRole::outputHead:
            forEachThread (s, [&] (const cudabody::Thread& t)
                           { cudabody::outputHead (k.input, k.channels, k.length, k.weights, k.bias, k.output, element (t), t.block[1]); });
            break;
        case KernelRole::historyUpdate:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::historyUpdate (k.conv, element (t), t.block[1]); });
            break;
        case KernelRole::historyCopy:
            forEachThread (s, [&] (const cudabody::Thread& t) { cudabody::historyCopy (k.conv, k.nextState, element (t), t.block[1]); });
            break;
    }
    return 0;
}

} // namespace aureline::test
