#include "core/engine/gpu/GpuUserSwitch.h"

namespace aureline
{

void GpuUserSwitch::adopt() noexcept
{
    const int want = enabled.load (std::memory_order_relaxed);
    if (active.exchange (want, std::memory_order_relaxed) == want)
        return;
    // Back on, the history holds the blocks from before the switch went off: replaying them
    // would be old audio. The next GPU block seeds the instance from the CPU session and the
    // pipeline fills again in silence behind the start-up gate. Off, the CPU path first takes
    // the network's state over from the GPU.
    if (want != 0)
        startupRearmRequested.store (true, std::memory_order_relaxed);
    else
        requestCpuTakeOverIfOnGpu();
}

void GpuUserSwitch::followOnPrepare() noexcept
{
    active.store (enabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
    lastBlockOnGpu.store (false, std::memory_order_relaxed);
    cpuTakeOverRequested.store (false, std::memory_order_relaxed);
}

} // namespace aureline
