/*
 * Tries the engine mutex once for a model block, without waiting, and counts each block that finds
 * it taken.
 */
#include "core/engine/EngineMutex.h"

namespace aureline
{

std::unique_lock<std::mutex> EngineMutex::tryLockForBlock() noexcept
{
    auto guard = tryLock();
    if (! guard.owns_lock())
        busyBlocks.fetch_add (1, std::memory_order_relaxed);
    return guard;
}

} // namespace aureline
