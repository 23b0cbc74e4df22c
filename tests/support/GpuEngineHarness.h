#pragma once

// Helpers for the GPU engine, instance, scheduler and client tests: an engine around the CPU test
// back end, a scheduler thread that waits at a gate until the test lets it run, a capture of the
// GPU log, and a bounded wait for a condition.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/engine/GpuEngine.h"
#include "gpu/engine/GpuLog.h"
#include "tests/support/TestBackend.h"

namespace aureline::test
{

/** Holds the scheduler thread at its start until `open`, so that a test can arrange pending
    blocks that no pass has seen yet. Open it before the engine is destroyed. */
class WorkerGate
{
public:
    quillfen::gpu::GpuEngine::ThreadStarter starter()
    {
        auto ready = released;
        return [ready] (std::function<void()> body)
        {
            return std::thread ([ready, body]
            {
                ready.wait();
                body();
            });
        };
    }

    void open()
    {
        if (! opened.exchange (true))
            gate.set_value();
    }

    ~WorkerGate() { open(); }

private:
    std::promise<void> gate;
    std::shared_future<void> released { gate.get_future().share() };
    std::atomic<bool> opened { false };
};

/** An engine around a test back end (kept reachable for its controls) that declares `copyMode`. */
struct TestEngine
{
    explicit TestEngine (quillfen::gpu::StateCopyMode copyMode = quillfen::gpu::StateCopyMode::device,
                         quillfen::gpu::GpuEngine::ThreadStarter starter = {}, quillfen::gpu::NanoClock clock = {})
    {
        auto made = std::make_unique<TestBackend> (copyMode);
        backend = made.get();
        engine = std::make_unique<quillfen::gpu::GpuEngine> (std::move (made), "", std::move (clock), std::move (starter));
    }

    TestBackend* backend = nullptr;
    std::unique_ptr<quillfen::gpu::GpuEngine> engine;
};

/** Collects the GPU log's lines while it exists (one at a time per process). */
class LogCapture
{
public:
    LogCapture()
    {
        {
            const std::lock_guard<std::mutex> guard (storeMutex());
            store().clear();
        }
        quillfen::gpu::GpuLog::setObserver (&LogCapture::receive);
    }

    ~LogCapture() { quillfen::gpu::GpuLog::setObserver (nullptr); }

    /** The lines so far, and forgets them. */
    std::vector<std::string> take()
    {
        const std::lock_guard<std::mutex> guard (storeMutex());
        auto lines = std::move (store());
        store().clear();
        return lines;
    }

private:
    static void receive (const char* line)
    {
        const std::lock_guard<std::mutex> guard (storeMutex());
        store().emplace_back (line);
    }

    static std::vector<std::string>& store()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    static std::mutex& storeMutex()
    {
        static std::mutex m;
        return m;
    }
};

/** Polls until the condition holds or the time is up; the condition's final value. The limit
    is a hang guard only: it costs time only when the test fails anyway, and a ThreadSanitizer
    build on a busy two-core machine runs 5 to 20 times slower. */
inline bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds (60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

/** Waits until `engine` has counted `count` passes and the pass that reached it has handed out
    its results. A pass is counted before it publishes them (whoever sees a block delivered sees
    its pass counted, not the other way round), so the count alone lets the next call find the
    block not yet delivered; the scheduler holds the engine's mutex over each whole pass, and
    taking that mutex once (`modelCacheSize` does) waits for the rest of the pass. */
inline bool waitForPasses (const quillfen::gpu::GpuEngine& engine, uint64_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds (60))
{
    if (! waitFor ([&] { return engine.passes() >= count; }, limit))
        return false;
    (void) engine.modelCacheSize();
    return true;
}

/** A clock the test moves by hand. */
struct FakeClock
{
    std::shared_ptr<std::atomic<uint64_t>> nanos = std::make_shared<std::atomic<uint64_t>> (1000000000ull);

    quillfen::gpu::NanoClock function() const
    {
        auto n = nanos;
        return [n] { return n->load(); };
    }

    void advanceMs (double ms) const { nanos->fetch_add ((uint64_t) (ms * 1.0e6)); }
    void advanceNs (uint64_t ns) const { nanos->fetch_add (ns); }
};

} // namespace aureline::test
