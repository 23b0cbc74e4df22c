#include "core/engine/SampleRing.h"

#include <algorithm>

namespace aureline
{

SampleRing::SampleRing (int32_t capacityToUse, int32_t initialWrite)
    : capacity (std::max<int32_t> (capacityToUse, 1)),
      initialWriteIndex (std::clamp<int32_t> (initialWrite, 0, std::max<int32_t> (capacityToUse, 1) - 1)),
      data (new float[(size_t) std::max<int32_t> (capacityToUse, 1)])
{
    reset();
}

void SampleRing::reset (int32_t closerBy, float gapValue) noexcept
{
    readIndex = 0;
    writeIndex = std::clamp<int32_t> (initialWriteIndex - closerBy, 0, initialWriteIndex);
    // Only the gap is read before it is written again; the rest is filled alike for simplicity.
    std::fill (data.get(), data.get() + capacity, gapValue);
}

} // namespace aureline
