#pragma once

#include <string>

namespace aureline::platform
{

/** The system's Vulkan loader, opened at run time (the module never links it). The first call
    opens it, once per process, and looks up "vkGetInstanceProcAddr"; every call returns that
    entry point (as a plain pointer the Vulkan code casts back), or null with the reason of the
    one attempt in `error`. The library stays loaded for the life of the process. Thread-safe. */
void* loadVulkanLoader (std::string& error);

/** The adapter probe that runs before the loader is touched. Where the system has a graphics
    adapter registry that can tell discrete from integrated parts (DXGI and Direct3D 12 on
    Windows), it lists every hardware adapter as "<description> [<vendor>]: <verdict>" lines
    joined by "; " and tells whether a discrete AMD adapter exists. Where it has none (Linux),
    `available` is false, the text is "DXGI unavailable", and Vulkan's own device type decides. */
struct AdapterProbe
{
    bool available = false;
    bool discreteAmdFound = false;
    std::string text;
};

AdapterProbe probeGraphicsAdapters();

/** Vendor name of a PCI vendor id: "AMD", "NVIDIA", "Microsoft", "Intel" or "other". */
const char* gpuVendorName (unsigned vendorId) noexcept;

/** True when `codeAddress` lies in the process's main executable rather than in a shared
    library or plug-in module. */
bool isInMainExecutable (const void* codeAddress);

} // namespace aureline::platform
