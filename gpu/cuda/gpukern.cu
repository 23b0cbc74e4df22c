// gpukern: the CUDA kernels of the audio network, the CUDA runtime behind the back end's device
// calls, and the back end's factory.
//
// The kernels are thin: each one places its thread and calls the body in CudaKernelBodies.h,
// which the host tests run over the same grids. None of them has run on the build machines
// (no GPU there); the host tests prove their bodies, their geometry and the back end's use of
// them, nothing here proves the device.

#include <cuda_runtime.h>

#include <memory>
#include <string>

#include "gpu/cuda/CudaBackend.h"
#include "gpu/cuda/CudaBackendFactory.h"
#include "gpu/cuda/CudaDevice.h"
#include "gpu/cuda/CudaKernelBodies.h"
#include "gpu/cuda/CudaKernelImage.h"

namespace quillfen::gpu
{
namespace
{
    __device__ inline cudabody::Thread thisThread()
    {
        return cudabody::Thread { { blockIdx.x, blockIdx.y, blockIdx.z }, threadIdx.x, blockDim.x };
    }

    __device__ inline int64_t elementIndex()
    {
        return (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    }
}

template <int Tile>
__global__ void kk1 (GA0 args)
{
    extern __shared__ float window[];
    const cudabody::Thread thread = thisThread();
    cudabody::convLoadWindow (args, thread, Tile, window);
    __syncthreads();
    cudabody::convCompute (args, thread, Tile, window, (int32_t) gridDim.z);
}

__global__ void kk2 (GA0 args)
{
    cudabody::reducePartials (args, elementIndex(), blockIdx.y, (int32_t) gridDim.y);
}

__global__ void kk3 (const float* input, int32_t channels, int32_t length, int32_t factor, const float* weights, float* output)
{
    cudabody::decimate (input, channels, length, factor, weights, output, elementIndex(), blockIdx.y);
}

__global__ void kk4 (GA0 args)
{
    cudabody::depthwise (args, elementIndex(), blockIdx.y);
}

__global__ void kk5 (GA1 args)
{
    cudabody::skipScore (args, thisThread());
}

__global__ void kk6 (GA1 args)
{
    cudabody::skipApply (args, elementIndex(), blockIdx.y);
}

__global__ void kk7 (const float* input, int32_t channels, int32_t length, const float* headWeight, const float* headBias, float* output)
{
    cudabody::outputHead (input, channels, length, headWeight, headBias, output, elementIndex(), blockIdx.y);
}

__global__ void kk9 (int* flag)
{
    if (flag != nullptr)
        *flag = 1;
}

__global__ void kk10 (GA0 args)
{
    cudabody::historyUpdate (args, elementIndex(), blockIdx.y);
}

__global__ void kk11 (GA0 args, float* const* nextState)
{
    cudabody::historyCopy (args, nextState, elementIndex(), blockIdx.y);
}

namespace
{
    /** The CUDA runtime: device 0, three non-blocking streams and the read-back event. */
    class RuntimeDevice final : public CudaDevice
    {
    public:
        RuntimeDevice() = default;
        RuntimeDevice (const RuntimeDevice&) = delete;
        RuntimeDevice& operator= (const RuntimeDevice&) = delete;

        ~RuntimeDevice() override
        {
            if (probeFlag != nullptr)
                cudaFree (probeFlag);
            for (auto* stream : streams)
                if (stream != nullptr)
                    cudaStreamDestroy (stream);
            if (readbackEvent != nullptr)
                cudaEventDestroy (readbackEvent);
        }

        bool start (CudaDeviceInfo& device, std::string& reason) override
        {
            CudaStartupSteps steps;
            steps.deviceCount = [] (int& count) { return (int) cudaGetDeviceCount (&count); };
            steps.deviceProperties = [] (CudaDeviceInfo& info)
            {
                cudaDeviceProp properties {};
                const cudaError_t error = cudaGetDeviceProperties (&properties, 0);
                if (error == cudaSuccess)
                {
                    info.name = properties.name;
                    info.major = properties.major;
                    info.minor = properties.minor;
                    info.multiprocessors = properties.multiProcessorCount;
                }
                return (int) error;
            };
            steps.driverVersion = [] { int v = 0; cudaDriverGetVersion (&v); return v; };
            steps.runtimeVersion = [] { int v = 0; cudaRuntimeGetVersion (&v); return v; };
            steps.setDevice = [] { return (int) cudaSetDevice (0); };
            auto streamStep = [this] (CudaStream which)
            {
                return [this, which] { return (int) cudaStreamCreateWithFlags (&streams[(int) which], cudaStreamNonBlocking); };
            };
            steps.createComputeStream = streamStep (CudaStream::compute);
            steps.createUploadStream = streamStep (CudaStream::upload);
            steps.createReadbackStream = streamStep (CudaStream::readback);
            steps.createReadbackEvent = [this] { return (int) cudaEventCreateWithFlags (&readbackEvent, cudaEventDisableTiming); };
            steps.allocateProbe = [this] { return (int) cudaMalloc (&probeFlag, sizeof (int)); };
            steps.runProbe = [this] (int& value)
            {
                kk9<<<1, 1, 0, stream (CudaStream::compute)>>> (probeFlag);
                cudaError_t error = cudaGetLastError();
                if (error == cudaSuccess)
                    error = cudaStreamSynchronize (stream (CudaStream::compute));
                if (error == cudaSuccess)
                    error = cudaMemcpy (&value, probeFlag, sizeof (int), cudaMemcpyDeviceToHost);
                cudaFree (probeFlag);
                probeFlag = nullptr;
                return (int) error;
            };
            steps.errorText = [this] (int error) { return errorText (error); };
            return runCudaStartup (steps, device, reason);
        }

        int allocate (void** pointer, uint64_t bytes) override { return (int) cudaMalloc (pointer, bytes); }

        void release (void* pointer) override
        {
            if (pointer != nullptr)
                cudaFree (pointer);
        }

        int allocateHost (void** pointer, uint64_t bytes) override { return (int) cudaHostAlloc (pointer, bytes, cudaHostAllocDefault); }

        void releaseHost (void* pointer) override
        {
            if (pointer != nullptr)
                cudaFreeHost (pointer);
        }

        // Every pointer lives in the one unified address space, so the runtime tells the direction.
        int copy (void* destination, const void* source, uint64_t bytes) override
        {
            return (int) cudaMemcpy (destination, source, bytes, cudaMemcpyDefault);
        }

        int copyAsync (void* destination, const void* source, uint64_t bytes, CudaStream which) override
        {
            return (int) cudaMemcpyAsync (destination, source, bytes, cudaMemcpyDefault, stream (which));
        }

        int zeroAsync (void* destination, uint64_t bytes, CudaStream which) override
        {
            return (int) cudaMemsetAsync (destination, 0, bytes, stream (which));
        }

        int synchronize (CudaStream which) override { return (int) cudaStreamSynchronize (stream (which)); }

        int recordReadbackEvent() override { return (int) cudaEventRecord (readbackEvent, stream (CudaStream::readback)); }

        EventState queryReadbackEvent (int& error) override
        {
            const cudaError_t result = cudaEventQuery (readbackEvent);
            error = (int) result;
            if (result == cudaSuccess)
                return EventState::complete;
            return result == cudaErrorNotReady ? EventState::pending : EventState::failed;
        }

        int launch (const KernelLaunch& k, CudaStream which) override
        {
            const dim3 grid (k.shape.grid[0], k.shape.grid[1], k.shape.grid[2]);
            const dim3 block (k.shape.block);
            cudaStream_t s = stream (which);
            switch (k.role)
            {
                case KernelRole::convolutionTile32: kk1<32><<<grid, block, k.shape.sharedBytes, s>>> (k.conv); break;
                case KernelRole::convolutionTile16: kk1<16><<<grid, block, k.shape.sharedBytes, s>>> (k.conv); break;
                case KernelRole::convolutionTile8:  kk1<8><<<grid, block, k.shape.sharedBytes, s>>> (k.conv); break;
                case KernelRole::reducePartials:    kk2<<<grid, block, 0, s>>> (k.conv); break;
                case KernelRole::decimate:          kk3<<<grid, block, 0, s>>> (k.input, k.channels, k.length, k.factor, k.weights, k.output); break;
                case KernelRole::depthwise:         kk4<<<grid, block, 0, s>>> (k.conv); break;
                case KernelRole::skipScore:         kk5<<<grid, block, 0, s>>> (k.gate); break;
                case KernelRole::skipApply:         kk6<<<grid, block, 0, s>>> (k.gate); break;
                case KernelRole::outputHead:        kk7<<<grid, block, 0, s>>> (k.input, k.channels, k.length, k.weights, k.bias, k.output); break;
                case KernelRole::historyUpdate:     kk10<<<grid, block, 0, s>>> (k.conv); break;
                case KernelRole::historyCopy:       kk11<<<grid, block, 0, s>>> (k.conv, k.nextState); break;
            }
            return (int) cudaGetLastError();
        }

        int takeLastError() override { return (int) cudaGetLastError(); }

        std::string errorText (int error) override { return cudaGetErrorString ((cudaError_t) error); }

    private:
        cudaStream_t stream (CudaStream which) const { return streams[(int) which]; }

        cudaStream_t streams[3] {};
        cudaEvent_t readbackEvent = nullptr;
        int* probeFlag = nullptr;
    };
}

bool registerCudaKernels() noexcept
{
    return true;
}

std::unique_ptr<Backend> createCudaBackend (std::string& why) noexcept
{
    return guardedCall (std::unique_ptr<Backend>(), [&] { return CudaBackend::create (std::make_unique<RuntimeDevice>(), why); });
}

} // namespace quillfen::gpu
