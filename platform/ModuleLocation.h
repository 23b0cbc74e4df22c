#pragma once

#include <string>

namespace aureline::platform
{

/** The folder of the binary that contains this code (the plug-in module when we run inside a
    host, the executable when the library is linked into a tool or test), without a trailing
    separator. Each call also pins that binary in the process, so the folder stays valid and the
    code that the runtime library calls back into is never unloaded under it. Empty when the
    system cannot tell. */
std::string getModuleDirectory();

} // namespace aureline::platform
