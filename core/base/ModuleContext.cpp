/*
 * Holds process-wide module state: the module folder, the ONNX Runtime API table loaded from a
 * library found relative to it, and why loading failed. initialise() fills it once, double-checked
 * on an atomic flag. Every accessor calls it first and then reads under the mutex, except
 * ortApi(), which reads the published atomic pointer without locking. useModuleDirectory repoints
 * the folder and retries a load that has not yet succeeded.
 */
#include "core/base/ModuleContext.h"

#include <atomic>
#include <mutex>

#include <onnxruntime_cxx_api.h>

#include "platform/ModuleLocation.h"
#include "platform/SharedLibrary.h"

namespace aureline
{
namespace
{
    constexpr uint32_t requiredOrtApiVersion = 15;

    struct State
    {
        std::mutex lock;
        std::atomic<bool> initialised { false };
        std::string moduleDirectory;
        // Read without the lock (also from the audio thread's checks); published after Ort::InitApi.
        std::atomic<const OrtApi*> api { nullptr };
        std::string error = "not initialised";
    };

    State& state()
    {
        static State s;
        return s;
    }

    void loadRuntime (State& s)
    {
        // Once an API table is published it is kept, so a later folder change never reloads or
        // replaces it.
        if (s.api.load (std::memory_order_relaxed) != nullptr)
            return;

        const auto path = ModuleContext::runtimeLibraryPath (s.moduleDirectory);
        std::string error;
        void* library = platform::SharedLibrary::open (path, error);
        if (library == nullptr)
        {
            s.error = "cannot load " + path + ": " + error;
            return;
        }

        using GetApiBase = const OrtApiBase* (*)();
        auto getApiBase = reinterpret_cast<GetApiBase> (platform::SharedLibrary::findSymbol (library, "OrtGetApiBase"));
        const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
        // GetApi yields null when the library cannot provide this version, which leaves api null
        // and records the error.
        const OrtApi* api = base != nullptr ? base->GetApi (requiredOrtApiVersion) : nullptr;
        if (api == nullptr)
        {
            s.error = path + " offers no ONNX Runtime API of version " + std::to_string (requiredOrtApiVersion);
            return;
        }

        // InitApi runs before the pointer is published, so any reader that sees a non-null api can
        // already use the C++ wrapper.
        Ort::InitApi (api);
        s.api.store (api, std::memory_order_release);
        s.error.clear();
    }
}

void ModuleContext::initialise()
{
    auto& s = state();
    if (s.initialised.load (std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard (s.lock);
    // Rechecked under the lock, so a second thread that waited here does not load the runtime
    // again.
    if (s.initialised.load (std::memory_order_relaxed))
        return;
    s.moduleDirectory = platform::getModuleDirectory();
    loadRuntime (s);
    s.initialised.store (true, std::memory_order_release);
}

std::string ModuleContext::moduleDirectory()
{
    initialise();
    auto& s = state();
    std::lock_guard<std::mutex> guard (s.lock);
    return s.moduleDirectory;
}

const OrtApi* ModuleContext::ortApi()
{
    initialise();
    return state().api.load (std::memory_order_acquire);
}

std::string ModuleContext::runtimeError()
{
    initialise();
    auto& s = state();
    std::lock_guard<std::mutex> guard (s.lock);
    return s.error;
}

std::string ModuleContext::runtimeLibraryPath (const std::string& moduleFolder)
{
    return moduleFolder + "/../Frameworks/" + AURELINE_ORT_PRIVATE_NAME;
}

void ModuleContext::useModuleDirectory (const std::string& folder)
{
    initialise();
    auto& s = state();
    std::lock_guard<std::mutex> guard (s.lock);
    s.moduleDirectory = folder;
    loadRuntime (s);
}

} // namespace aureline
