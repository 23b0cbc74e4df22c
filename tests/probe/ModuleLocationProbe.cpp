// A tiny loadable module built from the same platform code as the plug-in, so a test can load
// it from a folder of its choosing and ask it where it thinks it lives.
#include <string>

#include "platform/ModuleLocation.h"

extern "C" __attribute__ ((visibility ("default"))) const char* probeModuleDirectory()
{
    static std::string folder;
    folder = aureline::platform::getModuleDirectory();
    return folder.c_str();
}
