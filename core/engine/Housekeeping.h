#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "core/engine/PeriodicWorker.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The engine's housekeeping: the requests for slow work that other threads raise (a model load,
    a re-prime of the CPU network, new weights, the unsupported-rate alert) and the one that work
    raises back (the audio thread's streams start afresh), the thread that serves them (a
    `PeriodicWorker`, every 200 ms or at once when woken), the order one tick serves them in, and
    the offline wait for them.

    The work itself is the engine's (`Work`), since it touches every part. Requests are flags the
    other side polls: nobody posts anything to anybody, and the audio thread never waits for the
    housekeeping thread except offline (`waitUntilServed`, bounded).

    Threads: requests and queries from any thread, lock-free; `setTickObserver`, `start` and
    `stop` on the owner's thread (never the housekeeping thread); `tick`, `requestStreamReset` and
    `allowRateAlertAgain` on the housekeeping thread; `takeStreamReset` and `waitUntilServed` on
    the audio thread (`dropStreamReset` on the host thread that prepares). */
class Housekeeping
{
public:
    /** The engine's slow work, which a tick calls in the order of its methods here. */
    class Work
    {
    public:
        virtual ~Work() = default;
        /** A runtime error on another thread left the pair unusable: drop it as a failed load
            would. Nothing when there was none. */
        virtual void dropFailedPair() = 0;
        /** Loads the pair for the rate the engine runs at and the quality asked for. */
        virtual void loadModelPair() = 0;
        /** A new CPU network session for the streams the input needs. */
        virtual void reprimeCpuNetwork() = 0;
        /** Weights for the gain as it is now. */
        virtual void recomputeWeights() = 0;
        /** New weights were refused on the GPU path: release its client. Nothing when they were
            not (in steady state a tick takes no lock). */
        virtual void releaseRefusedGpuClient() = 0;
    };

    /** The longest an offline block waits for the work it needs. */
    static constexpr std::chrono::milliseconds offlineWaitLimit { 10000 };

    // ---- the owner's thread ----------------------------------------------------------------------
    /** Called on the housekeeping thread after every tick (set before the thread starts). */
    void setTickObserver (std::function<void()> observer);
    /** Starts the thread; its first tick comes at once. */
    void start (Work& work);
    /** Stops and joins the thread; it must be gone before `Work` is. */
    void stop();

    // ---- housekeeping thread ---------------------------------------------------------------------
    /** One pass: a failed pair, then reload, re-prime, weights, a refused GPU client, the alert,
        then the tick observer. Each request is cleared after its work, whatever came of it; one
        raised again while its work ran is cleared with it (the audio thread raises the ones
        whose condition still holds again on its next block). */
    void tick (Work& work);
    /** A load or re-prime built a new network: the audio thread starts its streams afresh
        before it processes again. */
    void requestStreamReset() noexcept { streamResetRequested.store (true); }
    /** After a successful load the unsupported-rate alert may show once more. */
    void allowRateAlertAgain() noexcept { alertShown = false; }

    // ---- requests and queries: any thread, lock-free ---------------------------------------------
    void requestReload() noexcept { reloadRequested.store (true); }
    bool isReloadRequested() const noexcept { return reloadRequested.load(); }
    void requestReprime() noexcept { reprimeRequested.store (true); }
    bool isReprimeRequested() const noexcept { return reprimeRequested.load(); }
    void requestWeights() noexcept { weightsRequested.store (true); }
    bool isWeightsRequested() const noexcept { return weightsRequested.load(); }
    /** The host runs at a rate no family serves; shown once until a load succeeds. */
    void requestRateAlert() noexcept { alertRequested.store (true); }
    void withdrawRateAlert() noexcept { alertRequested.store (false); }
    bool isRateAlertRequested() const noexcept { return alertRequested.load(); }
    /** A load, re-prime or weight update waits to be served. */
    bool isWorkPending() const noexcept;

    // ---- audio thread: no allocation, no lock ----------------------------------------------------
    /** True once after `requestStreamReset`: the streams must start afresh now. */
    bool takeStreamReset() noexcept;
    /** The host thread that prepares: the preparation starts the streams afresh itself. */
    void dropStreamReset() noexcept { streamResetRequested.store (false); }
    /** Offline rendering only: a bounce has no deadline, so a block waits for the load, re-prime
        or weight update it needs instead of coming out dry or with the old gain. Wakes the
        thread and waits, at most `offlineWaitLimit`, until no work is pending. False when that
        did not happen in time or the thread is not running. */
    bool waitUntilServed() noexcept;

private:
    friend struct test::EngineTestView;

    // Sequentially consistent: the work a flag asks for orders what the other side reads after.
    std::atomic<bool> weightsRequested { false };
    // The first tick loads the pair of the starting rate.
    std::atomic<bool> reloadRequested { true };
    std::atomic<bool> alertRequested { false };
    std::atomic<bool> reprimeRequested { false };
    std::atomic<bool> streamResetRequested { false };
    // Housekeeping thread only.
    bool alertShown = false;

    std::function<void()> tickObserver;
    PeriodicWorker worker;
};

} // namespace aureline
