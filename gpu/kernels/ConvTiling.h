#pragma once

#include <cstdint>

namespace quillfen::gpu
{

/** How a tiled convolution is split: output samples per work group and input-channel chunks. */
struct ConvTiling
{
    int32_t tile;       // 32, 16 or 8 output samples per work group
    int32_t chunk;      // input channels per work group
    int32_t chunkCount; // > 1: partial sums per chunk, added by the reduce role
};

/** Fixed shared memory of a tiled convolution work group besides its input window, bytes. */
constexpr int32_t kConvTileFixedBytes = 8320;

/** The shared-memory budget the CUDA back end passes; the Vulkan back end passes the smaller of
    its device's limit and this. */
constexpr int32_t kConvTileBudgetBytes = 45056;

/** Output channels one work group computes. */
constexpr int32_t kConvOutputChannelsPerGroup = 32;

/** Dynamic shared memory of one work group of a tiling, bytes. */
constexpr int64_t convTileSharedBytes (int32_t kernel, const ConvTiling& tiling) noexcept
{
    return (int64_t) (kernel + tiling.tile - 1) * tiling.chunk * 4 + kConvTileFixedBytes;
}

/** Picks the tile and the input-channel split of a convolution of `inChannels` -> `outChannels`
    with kernel `kernel` over `length` samples of `streams` streams on a device of `unitCount`
    compute units: the largest tile whose whole input window fits the budget (8 even when none
    fits), no tile longer than the block, chunks that fit, and, when the convolution alone would
    give fewer than two work groups per unit, more chunks until it does. */
ConvTiling chooseConvTiling (int32_t inChannels, int32_t outChannels, int32_t kernel, int32_t length,
                             int32_t streams, int32_t unitCount, int32_t budgetBytes) noexcept;

} // namespace quillfen::gpu
