#pragma once

// The CUDA back end's device calls emulated on the CPU, for tests on machines without a GPU.
// Launches walk their grid through the very kernel bodies that gpukern compiles (one block at a
// time: every thread's first phase, then, after the block's barrier, every thread's second), and
// check what the device would refuse: an empty grid, a block of more than 1024 threads, a tiled
// convolution whose input window exceeds its dynamic shared memory. Memory from `allocate` starts
// as NaN (device memory is never zeroed for us), chosen allocations fail on demand, and an upload
// can be cut off part-way. Launches and copies on the compute and upload streams complete at once;
// copies on the read-back stream wait, as on a device, until an event recorded after them is seen
// complete or the stream is synchronised, so a read-back that is never waited for never arrives.

#include <cstdint>
#include <map>
#include <vector>

#include "gpu/cuda/CudaDevice.h"

namespace aureline::test
{

class HostCudaDevice final : public quillfen::gpu::CudaDevice
{
public:
    // The CUDA runtime's codes for the failures the emulation reports.
    static constexpr int kOutOfMemory = 2;
    static constexpr int kInvalidConfiguration = 9;
    static constexpr int kIllegalAddress = 700;

    explicit HostCudaDevice (int multiprocessors = 4);
    ~HostCudaDevice() override;

    /** Start-up fails with this reason (empty: it succeeds). */
    void refuseStart (const std::string& reason) { startFailure = reason; }

    /** Allocations after the next `successes` ones fail (-1: none fails). */
    void failAllocationsAfter (int successes) { allocationsBeforeFailure = successes; }

    /** The next copy on the upload stream lands only its first half, and the upload stream's
        next synchronisation reports the fault, as an asynchronous failure surfaces on a device. */
    void failNextUploadPartWay() { uploadToCut = true; }

    struct Counters
    {
        int allocations = 0;      // successful device allocations so far
        int liveAllocations = 0;  // not yet released
        int launches = 0;
        int refusedLaunches = 0;  // launches the device would have refused
    };
    const Counters& counters() const { return counts; }
    /** Roles of every launch so far, in order. */
    const std::vector<quillfen::gpu::KernelRole>& launchedRoles() const { return roles; }

    bool start (quillfen::gpu::CudaDeviceInfo& device, std::string& reason) override;
    int allocate (void** pointer, uint64_t bytes) override;
    void release (void* pointer) override;
    int allocateHost (void** pointer, uint64_t bytes) override;
    void releaseHost (void* pointer) override;
    int copy (void* destination, const void* source, uint64_t bytes) override;
    int copyAsync (void* destination, const void* source, uint64_t bytes, quillfen::gpu::CudaStream stream) override;
    int zeroAsync (void* destination, uint64_t bytes, quillfen::gpu::CudaStream stream) override;
    int synchronize (quillfen::gpu::CudaStream stream) override;
    int recordReadbackEvent() override;
    EventState queryReadbackEvent (int& error) override;
    int launch (const quillfen::gpu::KernelLaunch& kernel, quillfen::gpu::CudaStream stream) override;
    int takeLastError() override;
    std::string errorText (int error) override;

    /** Runs one launch's grid on the CPU; the device's answer to it (0, or the refusal code). */
    static int emulate (const quillfen::gpu::KernelLaunch& kernel);

private:
    int multiprocessors;
    std::string startFailure;
    int allocationsBeforeFailure = -1;
    bool uploadToCut = false;
    bool uploadFaultToReport = false;
    Counters counts;
    std::vector<quillfen::gpu::KernelRole> roles;
    std::map<void*, std::vector<float>> deviceMemory;
    int lastError = 0;

    struct QueuedCopy
    {
        void* destination;
        const void* source;
        uint64_t bytes;
    };
    std::vector<QueuedCopy> readbackQueue;
    size_t readbackEventMark = 0;  // copies queued before the latest event record
    void runQueuedReadbacks (size_t count);
};

} // namespace aureline::test
