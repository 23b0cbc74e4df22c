#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace aureline::test
{

/** Holds a mutex on a thread of its own, as a model load or a long CPU block would, until
    `release()` (or its destruction, or a minute as a last resort, so a test that waits on the
    holder by mistake fails instead of hanging). The constructor returns once the mutex is held. */
class LockHolder
{
public:
    explicit LockHolder (std::mutex& m)
        : thread ([this, &m] {
              std::unique_lock<std::mutex> lock (m);
              held = true;
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (1);
              while (! releaseAsked && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for (std::chrono::milliseconds (1));
              held = false;
          })
    {
        while (! held)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~LockHolder() { release(); }

    /** True while the mutex is held by the holder. */
    bool isHolding() const { return held; }

    void release()
    {
        releaseAsked = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> held { false };
    std::atomic<bool> releaseAsked { false };
    std::thread thread;
};

} // namespace aureline::test
