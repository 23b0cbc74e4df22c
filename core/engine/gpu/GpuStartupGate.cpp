/*
 * Steps a GPU pipeline through its start-up. `arm` or `armRealtime` set a fill count and mark the
 * gate pending; `step` spends the fill first, then counts consecutive deliveries until the gate
 * passes or gives up.
 */
#include "core/engine/gpu/GpuStartupGate.h"

namespace aureline
{

void GpuStartupGate::arm (bool synchronous, int depth) noexcept
{
    deliveries = blocks = 0;
    warmupBlocks = synchronous ? 0 : depth;
    pending = ! synchronous;
}

void GpuStartupGate::armRealtime (int depth) noexcept
{
    warmupBlocks = depth;
    deliveries = blocks = 0;
    pending = true;
}

GpuStartupGate::Step GpuStartupGate::step (bool delivered, int n, bool synchronous, double preparedRate) noexcept
{
    if (! pending.load (std::memory_order_relaxed))
        return Step::open;

    const int w = warmupBlocks;
    bool success = false, over = false;
    if (w > 0)
        warmupBlocks = w - 1;
    else
    {
        ++blocks;
        deliveries = delivered ? deliveries + 1 : 0;
        success = deliveries >= 2;
        // Gives up once the blocks waited exceed a quarter second, e.g. at 48000 Hz 512-frame
        // blocks stop on the 24th (12288 > 12000).
        over = success || synchronous || (double) blocks * n > preparedRate * 0.25;
    }

    if (over)
    {
        pending.store (false, std::memory_order_relaxed);
        return success ? Step::passed : Step::gaveUp;
    }
    return (w > 0 || ! delivered) ? Step::holdSilent : Step::holdPlaying;
}

} // namespace aureline
