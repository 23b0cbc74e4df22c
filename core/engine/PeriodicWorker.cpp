#include "core/engine/PeriodicWorker.h"

#include <system_error>

namespace aureline
{

PeriodicWorker::~PeriodicWorker()
{
    requestStop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

void PeriodicWorker::start (std::function<void()> function, std::chrono::milliseconds interval)
{
    stop();
    running.store (true);
    // std::thread throws std::system_error (resource unavailable) when the system refuses. The
    // new thread waits for this lock before its first call, so `thread` is assigned before the
    // function (which may call stop) can look at it.
    const std::lock_guard<std::mutex> guard (wakeLock);
    thread = std::thread ([this, f = std::move (function), interval]() mutable { run (std::move (f), interval); });
}

void PeriodicWorker::requestStop()
{
    {
        // Under the lock, so the flag cannot change between the worker's check and its wait.
        const std::lock_guard<std::mutex> guard (wakeLock);
        running.store (false);
    }
    wake.notify_all();
}

void PeriodicWorker::wakeNow()
{
    {
        const std::lock_guard<std::mutex> guard (wakeLock);
        wakeRequested = true;
    }
    wake.notify_all();
}

void PeriodicWorker::stop()
{
    requestStop();
    if (! thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        throw std::system_error (std::make_error_code (std::errc::resource_deadlock_would_occur),
                                 "PeriodicWorker::stop called from its own thread");
    thread.join();
    thread = std::thread();
}

void PeriodicWorker::run (std::function<void()> function, std::chrono::milliseconds interval)
{
    using Clock = std::chrono::steady_clock;

    {
        const std::lock_guard<std::mutex> startedBy (wakeLock);
    }

    while (running.load())
    {
        function();

        // Measured from the end of the call. Saturate rather than wrap near the clock's end.
        const auto now = Clock::now();
        const auto deadline = (Clock::time_point::max() - now > interval) ? now + interval : Clock::time_point::max();

        std::unique_lock<std::mutex> lock (wakeLock);
        wake.wait_until (lock, deadline, [this] { return ! running.load() || wakeRequested; });
        wakeRequested = false;
    }
}

} // namespace aureline
