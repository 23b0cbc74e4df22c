#include "core/engine/Housekeeping.h"

#include <thread>

#include "core/base/AlertSink.h"

namespace aureline
{

void Housekeeping::setTickObserver (std::function<void()> observer)
{
    tickObserver = std::move (observer);
}

void Housekeeping::start (Work& work)
{
    worker.start ([this, &work] { tick (work); });
}

void Housekeeping::stop()
{
    worker.stop();
}

bool Housekeeping::isWorkPending() const noexcept
{
    return reloadRequested.load() || reprimeRequested.load() || weightsRequested.load();
}

void Housekeeping::tick (Work& work)
{
    work.dropFailedPair();

    if (reloadRequested.load())
    {
        work.loadModelPair();
        reloadRequested = false;
    }
    if (reprimeRequested.load())
    {
        work.reprimeCpuNetwork();
        reprimeRequested = false;
    }
    if (weightsRequested.load())
    {
        work.recomputeWeights();
        weightsRequested = false;
    }
    work.releaseRefusedGpuClient();
    if (alertRequested.load() && ! alertShown)
    {
        // The shared sink writes the log line from this thread and posts the window to the
        // message thread, returning at once: this thread must never wait for the message thread,
        // which joins it when the processor is destroyed, and may never run its loop at all.
        AlertSink::shared().showAlert (juce::MessageBoxIconType::WarningIcon, "Unsupported sampling rate!",
                                       "AURELINE does not support this sampling rate.");
        alertShown = true;
        alertRequested = false;
    }

    if (tickObserver)
        tickObserver();
}

bool Housekeeping::takeStreamReset() noexcept
{
    // Acquire pairs with the housekeeping thread's raise, which follows its session changes.
    return streamResetRequested.exchange (false, std::memory_order_acquire);
}

bool Housekeeping::waitUntilServed() noexcept
{
    // Bounded, so a housekeeping thread that cannot finish never hangs the host's render.
    if (! worker.isRunning())
        return false;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + offlineWaitLimit;
    try
    {
        worker.wakeNow();
    }
    catch (...)
    {
        return false;
    }
    while (isWorkPending())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

} // namespace aureline
