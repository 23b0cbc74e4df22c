#include "platform/ModuleLocation.h"

#include <dlfcn.h>

namespace aureline::platform
{

std::string getModuleDirectory()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&getModuleDirectory), &info) == 0 || info.dli_fname == nullptr)
        return {};

    // The module is never unloaded once we know it: a host may unload it while the runtime
    // library or a scheduler thread still holds pointers into it.
    dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);

    std::string path (info.dli_fname);
    const auto slash = path.find_last_of ('/');
    if (slash == std::string::npos)
        return ".";
    return path.substr (0, slash);
}

} // namespace aureline::platform
