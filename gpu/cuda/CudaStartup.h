#pragma once

#include <functional>
#include <string>

namespace quillfen::gpu
{

/** What the CUDA back end reads from device 0 at start-up. */
struct CudaDeviceInfo
{
    std::string name;
    int major = 0;
    int minor = 0;
    int multiprocessors = 1;
};

/** The oldest GPU the kernels carry code for (Pascal, sm_61: the module carries machine code for it
    and PTX that newer GPUs compile at load time). */
constexpr int kMinComputeMajor = 6;
constexpr int kMinComputeMinor = 1;
constexpr const char* kComputeCapabilityReason = "compute capability < 6.1";
constexpr const char* kNoDeviceReason = "no CUDA device";

/** True when a device of compute capability major.minor can run the kernels. */
constexpr bool meetsComputeCapability (int major, int minor) noexcept
{
    return major > kMinComputeMajor || (major == kMinComputeMajor && minor >= kMinComputeMinor);
}

/** `what`, ": ", the runtime's text for `error`, " (", the code in decimal, ")". */
std::string formatCudaFailure (const std::string& what, int error, const std::string& errorText);

/** The CUDA runtime calls of the start-up, one per step, each returning the runtime's error code
    (0 for success). The back end binds them to the runtime and to its own streams and event; the
    tests bind them to fakes, since no machine that builds this has a GPU. */
struct CudaStartupSteps
{
    std::function<int (int& count)> deviceCount;
    std::function<int (CudaDeviceInfo& device)> deviceProperties;
    std::function<int()> driverVersion;   // values only: they serve the failure texts
    std::function<int()> runtimeVersion;
    std::function<int()> setDevice;
    std::function<int()> createComputeStream;
    std::function<int()> createUploadStream;
    std::function<int()> createReadbackStream;
    std::function<int()> createReadbackEvent;
    /** Allocates the probe's device integer. */
    std::function<int()> allocateProbe;
    /** Runs the probe kernel, which writes 1 into the device integer, reads it back into `value`
        and frees it; the first error of launch, synchronisation or copy. */
    std::function<int (int& value)> runProbe;
    std::function<std::string (int error)> errorText;
};

/** Device query and the start-up steps in their fixed order; the first failure ends them.
    True with `device` filled, or false with the failed step's text in `reason`:
    - "no CUDA device", the compute-capability text, or formatCudaFailure of the failed call;
    - a failed compute stream names the driver and runtime versions: "stream create (driver D runtime R)";
    - a failed probe names the device: "probe on <name> sm_<major><minor> (driver D runtime R)",
      with error 0 when the kernel ran but did not write 1. */
bool runCudaStartup (const CudaStartupSteps& steps, CudaDeviceInfo& device, std::string& reason);

} // namespace quillfen::gpu
