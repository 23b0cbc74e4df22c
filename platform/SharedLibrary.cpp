#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace aureline::platform
{

void* SharedLibrary::open (const std::string& absolutePath, std::string& error)
{
    if (absolutePath.empty() || absolutePath.front() != '/')
    {
        error = "not an absolute path: " + absolutePath;
        return nullptr;
    }

    // RTLD_LOCAL keeps our copy of the runtime's symbols away from any other copy in the host;
    // RTLD_NODELETE because sessions and threads of the runtime live until the process ends.
    void* handle = dlopen (absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr)
    {
        const char* message = dlerror();
        error = message != nullptr ? message : "dlopen failed";
    }
    return handle;
}

void* SharedLibrary::findSymbol (void* library, const char* name)
{
    return library != nullptr ? dlsym (library, name) : nullptr;
}

} // namespace aureline::platform
