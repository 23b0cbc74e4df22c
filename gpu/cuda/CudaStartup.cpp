#include "gpu/cuda/CudaStartup.h"

namespace quillfen::gpu
{

std::string formatCudaFailure (const std::string& what, int error, const std::string& errorText)
{
    return what + ": " + errorText + " (" + std::to_string (error) + ")";
}

bool runCudaStartup (const CudaStartupSteps& steps, CudaDeviceInfo& device, std::string& reason)
{
    auto fail = [&] (const std::string& what, int error)
    {
        reason = formatCudaFailure (what, error, steps.errorText (error));
        return false;
    };

    int count = 0;
    if (const int error = steps.deviceCount (count); error != 0)
        return fail ("cudaGetDeviceCount", error);
    if (count <= 0)
    {
        reason = kNoDeviceReason;
        return false;
    }

    CudaDeviceInfo properties;
    if (const int error = steps.deviceProperties (properties); error != 0)
        return fail ("cudaGetDeviceProperties", error);
    if (! meetsComputeCapability (properties.major, properties.minor))
    {
        reason = kComputeCapabilityReason;
        return false;
    }
    device = properties;

    const std::string versions = "(driver " + std::to_string (steps.driverVersion()) + " runtime "
                                 + std::to_string (steps.runtimeVersion()) + ")";

    if (const int error = steps.setDevice(); error != 0)
        return fail ("cudaSetDevice", error);
    if (const int error = steps.createComputeStream(); error != 0)
        return fail ("stream create " + versions, error);
    if (const int error = steps.createUploadStream(); error != 0)
        return fail ("stream create", error);
    if (const int error = steps.createReadbackStream(); error != 0)
        return fail ("stream create", error);
    if (const int error = steps.createReadbackEvent(); error != 0)
        return fail ("event create", error);

    if (const int error = steps.allocateProbe(); error != 0)
        return fail ("cudaMalloc", error);
    int value = 0;
    const int probeError = steps.runProbe (value);
    if (probeError == 0 && value == 1)
        return true;
    return fail ("probe on " + device.name + " sm_" + std::to_string (device.major) + std::to_string (device.minor) + " "
                     + versions,
                 probeError);
}

} // namespace quillfen::gpu
