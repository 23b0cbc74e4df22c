#include "gpu/engine/GpuLog.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <new>

namespace quillfen::gpu
{
namespace
{
    // Never destroyed, and made without the heap (the first log call may come from an audio
    // thread): they must outlive every static destructor that may still log.
    char pathText[1024] = {};

    std::atomic<GpuLog::LineObserver> observer { nullptr };

    std::mutex& logMutex()
    {
        alignas (std::mutex) static unsigned char storage[sizeof (std::mutex)];
        static std::mutex* const m = new (storage) std::mutex();
        return *m;
    }
}

void GpuLog::setPath (const std::string& path)
{
    std::snprintf (pathText, sizeof (pathText), "%s", path.c_str());
}

std::FILE* GpuLog::file()
{
    // Opened once per process and kept open: the scheduler thread writes through it too.
    static std::FILE* const opened = pathText[0] == '\0' ? nullptr : std::fopen (pathText, "a");
    return opened;
}

void GpuLog::setObserver (LineObserver newObserver)
{
    const std::lock_guard<std::mutex> guard (logMutex());
    observer.store (newObserver);
}

bool GpuLog::isEnabled()
{
    return file() != nullptr || observer.load (std::memory_order_relaxed) != nullptr;
}

void GpuLog::write (const char* format, ...)
{
    auto* f = file();
    if (f == nullptr && observer.load (std::memory_order_relaxed) == nullptr)
        return;

    char line[1024];
    va_list args;
    va_start (args, format);
    std::vsnprintf (line, sizeof (line), format, args);
    va_end (args);

    const std::lock_guard<std::mutex> guard (logMutex());
    if (f != nullptr)
    {
        std::fputs (line, f);
        std::fputc ('\n', f);
        std::fflush (f);
    }
    if (auto sink = observer.load())
        sink (line);
}

} // namespace quillfen::gpu
