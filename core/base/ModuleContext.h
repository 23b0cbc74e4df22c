#pragma once

#include <string>

struct OrtApi;

namespace aureline
{

/** What the module knows about where it lives, set up while the module is loaded:
    its folder (the model files and the runtime library are found from it) and the
    ONNX Runtime API table, taken from the runtime library that ships in the bundle. */
struct ModuleContext
{
    /** Runs the load-time set-up once: module folder, runtime library, API table. Safe to call
        from several places; only the first call does the work. */
    static void initialise();

    /** The module's folder, without a trailing separator. */
    static std::string moduleDirectory();

    /** The runtime's API table (version 15), or null when the library is missing or offers no
        such table. Nothing may call into ONNX Runtime while this is null. */
    static const OrtApi* ortApi();
    static bool isRuntimeAvailable() { return ortApi() != nullptr; }

    /** Why the runtime is unavailable (empty when it is available). */
    static std::string runtimeError();

    /** The absolute path the runtime library is loaded from: <module folder>/../Frameworks/<name>. */
    static std::string runtimeLibraryPath (const std::string& moduleFolder);

    /** Tools and tests link the library into an executable, so the folder found at load time is
        the executable's. They point the context at a bundle's Contents/<arch> folder instead;
        this also loads the runtime from there when it is not loaded yet. */
    static void useModuleDirectory (const std::string& folder);
};

} // namespace aureline
