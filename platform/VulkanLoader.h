#pragma once

#include <string>

namespace aureline::platform
{

/** The system's Vulkan loader, opened at run time (the module never links it). The first call
    opens it, once per process, and looks up "vkGetInstanceProcAddr"; every call returns that
    entry point (as a plain pointer the Vulkan code casts back), or null with the reason of the
    one attempt in `error`. The library stays loaded for the life of the process. Thread-safe. */
void* loadVulkanLoader (std::string& error);

/** True when `codeAddress` lies in the process's main executable rather than in a shared
    library or plug-in module. */
bool isInMainExecutable (const void* codeAddress);

} // namespace aureline::platform
