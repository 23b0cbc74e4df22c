#pragma once

#include <cstdint>
#include <string>

#include "gpu/cuda/CudaLaunchGeometry.h"
#include "gpu/cuda/CudaStartup.h"
#include "gpu/kernels/KernelArgs.h"

namespace quillfen::gpu
{

/** The kernels of gpukern by role. */
enum class KernelRole : int32_t
{
    convolutionTile32,  // kk1<32>
    convolutionTile16,  // kk1<16>
    convolutionTile8,   // kk1<8>
    reducePartials,     // kk2
    decimate,           // kk3
    depthwise,          // kk4
    skipScore,          // kk5
    skipApply,          // kk6
    outputHead,         // kk7
    historyUpdate,      // kk10
    historyCopy         // kk11
};

/** One kernel launch: its role, its geometry and the arguments of that role. */
struct KernelLaunch
{
    KernelRole role = KernelRole::reducePartials;
    LaunchShape shape;
    GA0 conv {};                    // kk1, kk2, kk4, kk10, kk11
    GA1 gate {};                    // kk5, kk6
    float* const* nextState = nullptr; // kk11
    // kk3 and kk7.
    const float* input = nullptr;
    int32_t channels = 0;
    int32_t length = 0;
    int32_t factor = 0;
    const float* weights = nullptr;  // decimation weights (null: mean) or head weight
    const float* bias = nullptr;     // head bias
    float* output = nullptr;
};

/** The three streams of the back end. */
enum class CudaStream : int32_t
{
    compute,
    upload,
    readback
};

/** What the CUDA back end asks of the CUDA runtime, with its error codes (0 success). gpukern
    binds it to the runtime; the host tests bind it to an emulation that runs the kernel bodies
    on the CPU, so the back end's logic runs and is checked where no GPU exists. Not thread-safe
    beyond what the runtime is: the back end orders its calls by its own locks. */
class CudaDevice
{
public:
    virtual ~CudaDevice() = default;

    /** Device query, streams, event and probe in the start-up's order (runCudaStartup). */
    virtual bool start (CudaDeviceInfo& device, std::string& reason) = 0;

    virtual int allocate (void** pointer, uint64_t bytes) = 0;
    virtual void release (void* pointer) = 0;
    /** Page-locked host memory. */
    virtual int allocateHost (void** pointer, uint64_t bytes) = 0;
    virtual void releaseHost (void* pointer) = 0;

    /** Blocking copy in either direction. */
    virtual int copy (void* destination, const void* source, uint64_t bytes) = 0;
    virtual int copyAsync (void* destination, const void* source, uint64_t bytes, CudaStream stream) = 0;
    virtual int zeroAsync (void* destination, uint64_t bytes, CudaStream stream) = 0;
    virtual int synchronize (CudaStream stream) = 0;

    /** The read-back event: recorded on the read-back stream, then polled. */
    virtual int recordReadbackEvent() = 0;
    enum class EventState
    {
        complete,
        pending,
        failed
    };
    virtual EventState queryReadbackEvent (int& error) = 0;

    /** Configures and launches one kernel on a stream. Never called with an empty grid. */
    virtual int launch (const KernelLaunch& kernel, CudaStream stream) = 0;
    /** The launch error left since the last call, and clears it. */
    virtual int takeLastError() = 0;

    virtual std::string errorText (int error) = 0;
};

} // namespace quillfen::gpu
