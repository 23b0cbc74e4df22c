#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace aureline
{

/** A background thread that calls one function, waits a fixed interval, and repeats until stopped.

    The interval runs from the end of one call to the start of the next, so a slow call delays
    the next one instead of making calls pile up. Stopping wakes the waiting thread at once; it
    then waits at most for the call in progress.

    start, stop and the destructor belong to the owner's thread (never the worker's own). */
class PeriodicWorker
{
public:
    static constexpr std::chrono::milliseconds defaultInterval { 200 };

    PeriodicWorker() = default;
    /** Stops and joins the thread; never throws. */
    ~PeriodicWorker();

    PeriodicWorker (const PeriodicWorker&) = delete;
    PeriodicWorker& operator= (const PeriodicWorker&) = delete;

    /** Stops a running thread first, then starts a new one that calls `function` at once and
        then once per interval. Throws std::system_error when no thread can be started. */
    void start (std::function<void()> function, std::chrono::milliseconds interval = defaultInterval);

    /** Ends the loop and joins the thread. From the worker's own thread it cannot join: it
        ends the loop after the current call and throws std::system_error (resource deadlock). */
    void stop();

    bool isRunning() const noexcept { return running.load (std::memory_order_relaxed); }

    /** The next call starts now instead of after the rest of the interval (any thread that may
        take a lock; a call in progress is not interrupted). */
    void wakeNow();

private:
    void run (std::function<void()> function, std::chrono::milliseconds interval);
    void requestStop();

    std::atomic<bool> running { false };
    bool wakeRequested = false; // guarded by wakeLock
    std::mutex wakeLock;
    std::condition_variable wake;
    std::thread thread;
};

} // namespace aureline
