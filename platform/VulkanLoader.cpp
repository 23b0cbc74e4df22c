#include "platform/VulkanLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <stdlib.h>

namespace aureline::platform
{

void* loadVulkanLoader (std::string& error)
{
    static std::mutex mutex;
    static bool tried = false;
    static void* entryPoint = nullptr;
    static std::string failure;

    std::lock_guard<std::mutex> lock (mutex);
    if (! tried)
    {
        tried = true;
        // The soname only: the system's loader, found the way the dynamic linker finds it.
        void* library = dlopen ("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr)
        {
            const char* text = dlerror();
            failure = std::string ("libvulkan.so.1 not found (") + (text != nullptr ? text : "dlopen failed") + ")";
        }
        else
        {
            entryPoint = dlsym (library, "vkGetInstanceProcAddr");
            if (entryPoint == nullptr)
                failure = "libvulkan.so.1 has no vkGetInstanceProcAddr";
        }
    }
    if (entryPoint == nullptr)
        error = failure;
    return entryPoint;
}

bool isInMainExecutable (const void* codeAddress)
{
    Dl_info info {};
    if (dladdr (codeAddress, &info) == 0 || info.dli_fname == nullptr)
        return false;
    char modulePath[PATH_MAX];
    char executablePath[PATH_MAX];
    if (realpath (info.dli_fname, modulePath) == nullptr || realpath ("/proc/self/exe", executablePath) == nullptr)
        return false;
    return std::string (modulePath) == executablePath;
}

} // namespace aureline::platform
