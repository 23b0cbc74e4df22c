/*
 * Decides per preparation whether the GPU path may run at all, and sizes the GPU instance at twice
 * the host block but never below 4096, e.g. 256 gives 4096 and 3072 gives 6144.
 */
#include "core/engine/gpu/GpuEligibility.h"

#include <algorithm>

#include "core/engine/EngineLimits.h"

namespace aureline
{

bool GpuEligibility::isValidGpuBlockSize (int b) noexcept
{
    return b >= 256 && b <= maxModelBlock && b % 256 == 0;
}

bool GpuEligibility::prepare (int b, bool resampling, bool backendAvailable) noexcept
{
    const bool result = ! resampling && isValidGpuBlockSize (b) && backendAvailable;
    eligible.store (result, std::memory_order_relaxed);
    preparedBlockSize = b;
    if (result)
        maxGpuBlock.store (std::max (4096, 2 * b), std::memory_order_relaxed);
    return result;
}

} // namespace aureline
