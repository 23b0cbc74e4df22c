#pragma once

#include <atomic>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The user's GPU switch and the path the audio follows. `enabled` is the user's choice (status,
    editor); `active` the path the audio runs on (branch, latency, start-up). The processor holds
    a change until its output is dry, so the jump in latency and timing is never heard; the path
    then adopts the switch (`adopt`), which raises what the next block must do: back on, re-arm
    the start-up gate from the CPU session's state; off, let the CPU path take the network's state
    over from the GPU.

    Threads: `exchangeEnabled` and `requestSwitchOnReset` on the message thread; `adopt` on the
    audio thread, or the host thread while no audio runs; the requests are taken by the audio
    thread's GPU block (under the engine mutex) or its first CPU block; `followOnPrepare` on the
    host thread between callbacks; the queries from any thread. All lock-free. */
class GpuUserSwitch
{
public:
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed) != 0; }
    bool isActive() const noexcept { return active.load (std::memory_order_relaxed) != 0; }
    /** The user's switch differs from the path the audio runs on. */
    bool isSwitchPending() const noexcept
    {
        return enabled.load (std::memory_order_relaxed) != active.load (std::memory_order_relaxed);
    }

    /** Sets the user's switch; returns the previous value (1 on, 0 off). */
    int exchangeEnabled (bool on) noexcept { return enabled.exchange (on ? 1 : 0); }
    /** The path follows the switch; raises the start-up re-arm (on) or the CPU take-over (off,
        when the latest block ran on the GPU). */
    void adopt() noexcept;
    /** Nothing plays between preparations: the path takes the switch as it stands, and the CPU
        path starts afresh rather than from a GPU state of the last preparation. */
    void followOnPrepare() noexcept;

    // The switch-on client reset, when the user's switch found the engine mutex taken.
    void requestSwitchOnReset() noexcept { switchOnResetRequested.store (true); }
    bool isSwitchOnResetRequested() const noexcept { return switchOnResetRequested.load(); }
    void clearSwitchOnResetRequest() noexcept { switchOnResetRequested.store (false); }

    /** Back on: whether the next GPU block must re-arm the start-up gate (cleared by taking). */
    bool takeStartupRearmRequest() noexcept { return startupRearmRequested.exchange (false, std::memory_order_relaxed); }
    void clearStartupRearmRequest() noexcept { startupRearmRequested.store (false, std::memory_order_relaxed); }

    /** Whether the latest model block ran on the GPU branch. */
    void noteBlockOnGpu (bool onGpu) noexcept { lastBlockOnGpu.store (onGpu, std::memory_order_relaxed); }
    /** The path left the GPU (switch or block-size watcher): the CPU path takes the network's
        state over when the latest block ran there. */
    void requestCpuTakeOverIfOnGpu() noexcept
    {
        cpuTakeOverRequested.store (lastBlockOnGpu.load (std::memory_order_relaxed), std::memory_order_relaxed);
    }
    bool isCpuTakeOverRequested() const noexcept { return cpuTakeOverRequested.load (std::memory_order_relaxed); }
    void clearCpuTakeOverRequest() noexcept { cpuTakeOverRequested.store (false, std::memory_order_relaxed); }

private:
    friend struct test::EngineTestView;

    std::atomic<int> enabled { 1 };
    std::atomic<int> active { 1 };
    std::atomic<bool> switchOnResetRequested { false };
    std::atomic<bool> startupRearmRequested { false };
    std::atomic<bool> lastBlockOnGpu { false };
    std::atomic<bool> cpuTakeOverRequested { false };
};

} // namespace aureline
