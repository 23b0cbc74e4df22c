// The tiling and scratch arithmetic as the CUDA back end uses it: its shared-memory budget, the
// launch geometry that follows from a tiling, and scratch that holds what every stage of every
// layer role writes into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gpu/cuda/CudaBackend.h"
#include "gpu/cuda/CudaLaunchGeometry.h"
#include "gpu/kernels/NetworkPlan.h"
#include "tests/support/GpuTestModels.h"

using namespace quillfen::gpu;

TEST (CudaTiling, TilesChunksAndLaunchGeometryWithTheCudaBudget)
{
    struct Case
    {
        int32_t in, out, kernel, length, streams, units;
        ConvTiling expected;
        uint32_t gridX, gridY, sharedBytes;
    };
    const Case cases[] = {
        // The whole window fits: tile 32; 8 blocks for 40 units, so 10 chunks of 7 channels.
        { 64, 32, 3, 256, 1, 40, { 32, 7, 10 }, 80, 1, 34 * 7 * 4 + 8320 },
        // 512 channels: tile 32 needs 77,952 bytes, 16 needs 45,184 (128 over): tile 8.
        { 512, 32, 3, 256, 1, 1, { 8, 512, 1 }, 32, 1, 10 * 512 * 4 + 8320 },
        // 1024 channels: tile 8 still, 918 channels fit a chunk, so two chunks.
        { 1024, 64, 3, 256, 1, 1, { 8, 918, 2 }, 64, 2, 10 * 918 * 4 + 8320 },
        // Blocks shorter than the tile; one block for a unit that wants two: two chunks.
        { 4, 4, 3, 8, 1, 1, { 8, 2, 2 }, 2, 1, 10 * 2 * 4 + 8320 },
        { 4, 4, 3, 12, 1, 1, { 8, 4, 1 }, 2, 1, 10 * 4 * 4 + 8320 },
        { 4, 4, 3, 20, 2, 1, { 16, 4, 1 }, 2, 1, 18 * 4 * 4 + 8320 },
        // Many streams fill the device without splitting.
        { 64, 96, 5, 512, 8, 40, { 32, 64, 1 }, 16, 3, 36 * 64 * 4 + 8320 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("in " + std::to_string (c.in) + " length " + std::to_string (c.length));
        const ConvTiling t = chooseConvTiling (c.in, c.out, c.kernel, c.length, c.streams, c.units, CudaBackend::kSharedMemoryBudget);
        EXPECT_EQ (t.tile, c.expected.tile);
        EXPECT_EQ (t.chunk, c.expected.chunk);
        EXPECT_EQ (t.chunkCount, c.expected.chunkCount);
        const LaunchShape shape = launch::tiledConvolution (t, c.kernel, c.out, c.length, c.streams);
        EXPECT_EQ (shape.grid[0], c.gridX);
        EXPECT_EQ (shape.grid[1], c.gridY);
        EXPECT_EQ (shape.grid[2], (uint32_t) c.streams);
        EXPECT_EQ (shape.sharedBytes, c.sharedBytes);
        EXPECT_LE (shape.sharedBytes, (uint32_t) CudaBackend::kSharedMemoryBudget);
    }
}

TEST (CudaTiling, ElementGridsCoverTheirWorkAndAreEmptyOnlyWithoutWork)
{
    struct Case
    {
        const char* what;
        LaunchShape shape;
        uint64_t elements;  // per stream
    };
    const Case cases[] = {
        { "history of a kernel-1 layer", launch::history (0, 2), 0 },
        { "history of 3 channels, kernel 2", launch::history (3, 2), 3 },
        { "history of 64 channels, kernel 3", launch::history (128, 1), 128 },
        { "reduce, 33 channels x 12", launch::reducePartials (33, 12, 2), 396 },
        { "decimation 7 channels / 4", launch::decimation (7, 36, 4, 3), 63 },
        { "head of 256 samples", launch::outputHead (256, 1), 256 },
        { "skip apply 1 x 16", launch::skipApply (1, 16, 1), 16 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (c.shape.isEmpty(), c.elements == 0) << c.what;
        const uint64_t threads = (uint64_t) c.shape.grid[0] * c.shape.block;
        EXPECT_GE (threads, c.elements) << c.what;
        EXPECT_LT (threads, c.elements + c.shape.block) << c.what;
    }
    // The score grid has one row per 8 hidden units: none for a gate of one channel.
    EXPECT_TRUE (launch::skipScore (1, 16, 1).isEmpty());
    EXPECT_EQ (launch::skipScore (9, 40, 2).grid[1], 1u);
    EXPECT_EQ (launch::skipScore (34, 40, 2).grid[1], 3u);
}

TEST (CudaTiling, ScratchHoldsEveryStageOfEveryLayerRole)
{
    // For each test network, batch width and length the back end may see: the split partial sums
    // of each layer's convolutions (first node and pointwise node, at the layer's resolution),
    // each layer's new history and each gate's scores all fit the scratch sized for that batch.
    auto pairs = aureline::test::tinyHypernetNet();
    pairs.D = 4;
    pairs.pair = { false, true, true, true, true, true, true, true, true, true, true, true, true, true };
    auto wide = aureline::test::tinyStaticNet();
    wide.D = 16;
    wide.kernel = { 25, 9, 5, 3, 3, 1, 3, 3, 5, 3, 5, 9, 3, 25 };
    for (const auto& options : { aureline::test::tinyStaticNet(), pairs, wide })
    {
        const auto model = aureline::test::makeGpuTestModel (options);
        const ModelConfig& config = model.config;
        const int32_t m = config.minBlock();
        for (const int32_t units : { 1, 40, 132 })
            for (const int32_t streams : { 1, 2, 5 })
                for (int32_t length = m; length <= 8 * m; length += m)
                {
                    const uint64_t scratch = scratchFloats (config, streams, length, units, CudaBackend::kSharedMemoryBudget);
                    EXPECT_GE (scratch, (uint64_t) streams * (uint64_t) length);
                    for (int slot = 0; slot < kLayerCount; ++slot)
                    {
                        const LayerDesc& layer = config.layers[slot];
                        if (! layer.present)
                            continue;
                        const int32_t levelLength = length / layerDecimation (config, slot);
                        EXPECT_GE (scratch, (uint64_t) streams * (uint64_t) config.layerStateFloats (slot)) << layerName (slot);
                        const bool pair = layer.pointwiseOut > 0;
                        struct Node { int32_t in, out, kernel; };
                        const Node nodes[2] = { { layer.inChannels, layer.outChannels, layer.kernel },
                                                { layer.outChannels, layer.pointwiseOut, 1 } };
                        for (int n = pair ? 1 : 0; n < (pair ? 2 : 1); ++n)
                        {
                            const ConvTiling t = chooseConvTiling (nodes[n].in, nodes[n].out, nodes[n].kernel, levelLength, streams,
                                                                   units, CudaBackend::kSharedMemoryBudget);
                            if (t.chunkCount > 1)
                            {
                                EXPECT_GE (scratch, (uint64_t) t.chunkCount * (uint64_t) nodes[n].out * (uint64_t) levelLength * (uint64_t) streams)
                                    << layerName (slot) << " node " << n << " units " << units << " streams " << streams
                                    << " length " << length;
                            }
                        }
                    }
                }
    }
}
