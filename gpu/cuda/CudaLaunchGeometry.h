#pragma once

#include <cstdint>

#include "gpu/kernels/ConvTiling.h"

namespace quillfen::gpu
{

/** Grid, block and dynamic shared memory of one kernel launch. The back end launches from these
    and the host tests walk the same grids through the kernel bodies, so both agree on them. */
struct LaunchShape
{
    uint32_t grid[3] { 1, 1, 1 };
    uint32_t block = 1;
    uint32_t sharedBytes = 0;

    /** A grid with no block does no work; CUDA refuses to launch it (an invalid configuration
        that would fail the whole batch), so such a launch is skipped. */
    bool isEmpty() const noexcept { return grid[0] == 0 || grid[1] == 0 || grid[2] == 0; }
};

namespace launch
{
    constexpr uint32_t kConvThreads = 256;
    constexpr uint32_t kElementThreads = 128;
    // Skip-gate score blocks: 32 time steps x 8 hidden units.
    constexpr uint32_t kScoreTimeSteps = 32;
    constexpr uint32_t kScoreHiddenUnits = 8;
    constexpr uint32_t kScoreThreads = kScoreTimeSteps * kScoreHiddenUnits;

    constexpr int64_t ceilDiv (int64_t a, int64_t b) noexcept { return b > 0 ? (a + b - 1) / b : 0; }

    constexpr uint32_t count (int64_t n) noexcept { return n > 0 ? (uint32_t) n : 0u; }

    constexpr LaunchShape elementwise (int64_t elementsPerStream, int32_t streams) noexcept
    {
        LaunchShape s;
        s.grid[0] = count (ceilDiv (elementsPerStream, kElementThreads));
        s.grid[1] = count (streams);
        s.block = kElementThreads;
        return s;
    }

    /** kk1: one block per (chunk, time tile) along x, 32 output channels along y, streams along z. */
    constexpr LaunchShape tiledConvolution (const ConvTiling& tiling, int32_t kernel, int32_t outChannels, int32_t length,
                                            int32_t streams) noexcept
    {
        LaunchShape s;
        s.grid[0] = count ((int64_t) tiling.chunkCount * ceilDiv (length, tiling.tile));
        s.grid[1] = count (ceilDiv (outChannels, kConvOutputChannelsPerGroup));
        s.grid[2] = count (streams);
        s.block = kConvThreads;
        s.sharedBytes = count (convTileSharedBytes (kernel, tiling));
        return s;
    }

    /** kk2: the chunk partials of every output value. */
    constexpr LaunchShape reducePartials (int32_t outChannels, int32_t length, int32_t streams) noexcept
    {
        return elementwise ((int64_t) outChannels * length, streams);
    }

    /** kk3: every output value of a decimation by `factor`. */
    constexpr LaunchShape decimation (int32_t channels, int32_t length, int32_t factor, int32_t streams) noexcept
    {
        return elementwise ((int64_t) channels * (factor > 0 ? length / factor : 0), streams);
    }

    /** kk4: every output value of a depthwise convolution. */
    constexpr LaunchShape depthwise (int32_t channels, int32_t length, int32_t streams) noexcept
    {
        return elementwise ((int64_t) channels * length, streams);
    }

    /** kk10 and kk11: every history float of a layer (inChannels x (kernel - 1)). */
    constexpr LaunchShape history (int64_t historyFloats, int32_t streams) noexcept
    {
        return elementwise (historyFloats, streams);
    }

    /** kk5: 32 time steps x 8 hidden units per block. */
    constexpr LaunchShape skipScore (int32_t channels, int32_t length, int32_t streams) noexcept
    {
        LaunchShape s;
        s.grid[0] = count (ceilDiv (length, kScoreTimeSteps));
        s.grid[1] = count (ceilDiv (channels / 2, kScoreHiddenUnits));
        s.grid[2] = count (streams);
        s.block = kScoreThreads;
        return s;
    }

    /** kk6: every value of the gated skip tensor. */
    constexpr LaunchShape skipApply (int32_t channels, int32_t length, int32_t streams) noexcept
    {
        return elementwise ((int64_t) channels * length, streams);
    }

    /** kk7: every output sample. */
    constexpr LaunchShape outputHead (int32_t length, int32_t streams) noexcept
    {
        return elementwise (length, streams);
    }
} // namespace launch

} // namespace quillfen::gpu
