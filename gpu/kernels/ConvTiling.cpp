#include "gpu/kernels/ConvTiling.h"

#include <algorithm>

namespace quillfen::gpu
{
namespace
{
    int64_t ceilDiv (int64_t a, int64_t b)
    {
        return (a + b - 1) / b;
    }

    int64_t windowBytes (int64_t channels, int32_t kernel, int32_t tile)
    {
        return channels * (kernel + tile - 1) * 4 + kConvTileFixedBytes;
    }
}

ConvTiling chooseConvTiling (int32_t inChannels, int32_t outChannels, int32_t kernel, int32_t length,
                             int32_t streams, int32_t unitCount, int32_t budgetBytes) noexcept
{
    const int64_t cin = std::max (inChannels, 1);
    const int32_t k = std::max (kernel, 1);

    int32_t tile = 32;
    while (windowBytes (cin, k, tile) > budgetBytes && tile > 8)
        tile /= 2;
    if (tile > length)
        tile = length >= 16 ? 16 : 8;

    // A budget below the fixed part leaves room for no window: one channel per chunk.
    const int64_t capacity = std::max<int64_t> (0, (int64_t) budgetBytes - kConvTileFixedBytes) / ((int64_t) (k + tile - 1) * 4);
    int64_t chunk = std::max<int64_t> (1, std::min (capacity, cin));
    int64_t chunkCount = ceilDiv (cin, chunk);

    const int64_t blocks = std::max<int64_t> (1, (int64_t) std::max (streams, 1) * ceilDiv (std::max (length, 1), tile)
                                                     * ceilDiv (std::max (outChannels, 1), kConvOutputChannelsPerGroup));
    const int64_t wantedGroups = 2 * (int64_t) std::max (unitCount, 0);
    if (blocks * chunkCount < wantedGroups && chunkCount < cin)
    {
        const int64_t want = std::min (ceilDiv (wantedGroups, blocks), cin);
        chunk = ceilDiv (cin, want);
        chunkCount = ceilDiv (cin, chunk);
    }
    return ConvTiling { tile, (int32_t) chunk, (int32_t) chunkCount };
}

} // namespace quillfen::gpu
