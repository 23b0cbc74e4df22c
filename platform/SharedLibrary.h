#pragma once

#include <string>

namespace aureline::platform
{

/** A shared library opened by absolute path and kept for the life of the process. */
struct SharedLibrary
{
    /** Opens the library at an absolute path. Returns null and fills `error` on failure. */
    static void* open (const std::string& absolutePath, std::string& error);

    /** Looks up an exported symbol; null when absent. */
    static void* findSymbol (void* library, const char* name);
};

} // namespace aureline::platform
