// Each compute shader of the Vulkan back end on its own, run on the CPU Vulkan device against
// the matching role of the reference computation (gpu/reference/ReferenceKernels).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/reference/ReferenceKernels.h"
#include "gpu/vulkan/VulkanPushBlocks.h"
#include "tests/support/vulkan/VulkanTestDevice.h"

using namespace quillfen::gpu;
using aureline::test::DeviceArena;
using aureline::test::randomFloats;

namespace
{
constexpr float tolerance = 1e-5f;

/** Places segments in one float array, each on a 16-byte boundary. */
struct Placement
{
    size_t next = 0;
    size_t add (size_t floats)
    {
        const size_t at = next;
        next += (floats + 3) / 4 * 4;
        return at;
    }
};

::testing::AssertionResult closeTo (const float* actual, const std::vector<float>& expected, const std::string& what)
{
    for (size_t n = 0; n < expected.size(); ++n)
    {
        const float d = std::fabs (actual[n] - expected[n]) / std::max (1.0f, std::fabs (expected[n]));
        if (! (d <= tolerance))
            return ::testing::AssertionFailure() << what << ": element " << n << " is " << actual[n] << ", expected " << expected[n];
    }
    return ::testing::AssertionSuccess();
}

/** One convolution node with everything it reads, on the host and in a device arena. */
struct ConvCase
{
    const char* name;
    int32_t aTensorChannels, aChannels, aLength, aMode, aShift;
    int32_t bChannels, bLength, bMode, bShift;
    int32_t channelOffset, inChannels, outChannels, kernel, length, columns, activation;
    bool depthwise;
    bool bias;
    int32_t tile, chunk; // chunk < inChannels splits the convolution
};

const ConvCase convCases[] = {
    // name                               aT  aC  aL m s   bC bL m s  off in out  k   L  col act dw    bias  tile chunk
    { "activation 1 on 40 channels",       5,  5, 48, 0, 2,  0, 0, 0, 0,  0, 5, 40,  3, 48, 2, 1, false, true, 32, 5 },
    { "split into two chunks",             5,  5, 48, 0, 2,  0, 0, 0, 0,  0, 5, 40,  3, 48, 2, 1, false, true,  8, 3 },
    { "many chunks, tile 16",             24, 24, 40, 0, 2,  0, 0, 0, 0,  0, 24, 33, 4, 40, 3, 0, false, true, 16, 5 },
    { "OC reads the last D channels",     16, 16,  4, 0, 2,  0, 0, 0, 0, 14, 2,  2, 57,  4, 2, 2, false, true,  8, 2 },
    { "U5 with OC: two repeated operands",16, 15,  4, 1, 2,  1, 4, 1, 2,  0, 16, 8, 2, 16, 2, 0, false, true, 16, 16 },
    { "learned up-sampling by 4",          4,  4,  8, 2, 2,  0, 0, 0, 0,  0, 4,  4,  4, 32, 1, 2, false, true, 32, 4 },
    { "concatenation, no bias",            6,  6, 20, 0, 2,  6, 20, 0, 0, 0, 12, 6,  2, 20, 2, 0, false, false, 32, 12 },
    { "depthwise, activation 1",           6,  6, 32, 0, 2,  0, 0, 0, 0,  0, 6,  6,  5, 32, 2, 1, true,  true,  0, 6 },
    { "block of 8 through kernel 16",      3,  3,  8, 0, 2,  0, 0, 0, 0,  0, 3,  4, 16,  8, 2, 0, false, true,  8, 3 },
};

TEST (VulkanShaders, ConvolutionAndHistoryMatchTheReference)
{
    VulkanDevice* device = aureline::test::sharedTestDevice();
    ASSERT_NE (device, nullptr);

    for (const ConvCase& c : convCases)
    {
        SCOPED_TRACE (c.name);
        const int32_t columns = c.columns;
        const int32_t k = c.kernel;
        const int64_t stateFloats = (int64_t) c.inChannels * (k - 1);
        const int64_t stateOffset = 5; // the layer's history sits after another layer's
        const int64_t stateSize = stateOffset + stateFloats + 3;
        const int64_t weightFloats = c.depthwise ? (int64_t) c.inChannels * k : (int64_t) c.outChannels * c.inChannels * k;
        const int64_t weightSize = 7 + weightFloats + c.outChannels;
        const int32_t chunkCount = (c.inChannels + c.chunk - 1) / c.chunk;

        Placement place;
        const size_t table = place.add ((size_t) (6 * columns));
        const size_t a = place.add ((size_t) (columns * c.aTensorChannels * c.aLength));
        const size_t b = place.add ((size_t) std::max (1, columns * c.bChannels * c.bLength));
        const size_t up = place.add ((size_t) (c.aTensorChannels << c.aShift));
        const size_t oldState = place.add ((size_t) (columns * stateSize));
        const size_t weights = place.add ((size_t) (columns * weightSize));
        const size_t newState = place.add ((size_t) (columns * stateSize));
        const size_t partial = place.add ((size_t) std::max<int64_t> ((int64_t) chunkCount * columns * c.outChannels * c.length,
                                                                      columns * stateFloats));
        const size_t out = place.add ((size_t) (columns * c.outChannels * c.length));
        DeviceArena arena (*device, place.next);

        auto fill = [&] (size_t at, size_t count, uint32_t seed, float scale)
        {
            const auto values = randomFloats (count, seed, scale);
            std::copy (values.begin(), values.end(), arena.host.begin() + (std::ptrdiff_t) at);
        };
        fill (a, (size_t) (columns * c.aTensorChannels * c.aLength), 1, 1.0f);
        fill (b, (size_t) (columns * c.bChannels * c.bLength), 2, 1.0f);
        fill (up, (size_t) (c.aTensorChannels << c.aShift), 3, 1.0f);
        fill (oldState, (size_t) (columns * stateSize), 4, 1.0f);
        fill (weights, (size_t) (columns * weightSize), 5, 0.4f); // each column its own weights
        for (int32_t z = 0; z < columns; ++z)
        {
            arena.putAddress (table + 2 * (size_t) z, arena.address (oldState + (size_t) (z * stateSize)));
            arena.putAddress (table + 2 * (size_t) (columns + z), arena.address (weights + (size_t) (z * weightSize)));
            arena.putAddress (table + 2 * (size_t) (2 * columns + z), arena.address (newState + (size_t) (z * stateSize)));
        }
        const std::vector<float> before = arena.host;

        // The reference on the host copies.
        std::vector<float> expectedOut ((size_t) (columns * c.outChannels * c.length));
        std::vector<float> expectedHistory ((size_t) (columns * stateFloats));
        std::vector<float*> history, columnWeights;
        for (int32_t z = 0; z < columns; ++z)
        {
            history.push_back (arena.host.data() + oldState + (size_t) (z * stateSize));
            columnWeights.push_back (arena.host.data() + weights + (size_t) (z * weightSize));
        }
        GA0 ref {};
        ref.a = { arena.host.data() + a, c.aChannels, c.aLength, c.aMode, arena.host.data() + up,
                  (int64_t) c.aTensorChannels * c.aLength, c.aShift };
        ref.b = { arena.host.data() + b, c.bChannels, c.bLength, c.bMode, nullptr, (int64_t) c.bChannels * c.bLength, c.bShift };
        ref.inChannels = c.inChannels;
        ref.outChannels = c.depthwise ? c.inChannels : c.outChannels;
        ref.kernel = k;
        ref.length = c.length;
        ref.historyIn = history.data();
        ref.historyOffset = stateOffset;
        ref.historyScratch = expectedHistory.data();
        ref.columnWeights = columnWeights.data();
        ref.weightOffset = 7;
        ref.biasOffset = c.bias ? 7 + weightFloats : -1;
        ref.output = expectedOut.data();
        ref.activation = c.activation;
        ref.channelOffset = c.channelOffset;
        ref.chunkCount = 1;
        if (c.depthwise)
            referenceDepthwiseConvolution (ref, columns);
        else
            referenceConvolution (ref, columns);
        if (k > 1)
            referenceHistoryUpdate (ref, columns);

        ConvArgs args {};
        args.inA = arena.address (a);
        args.inB = c.bChannels > 0 ? arena.address (b) : 0;
        args.upWeights = c.aMode == 2 ? arena.address (up) : 0;
        args.pointerTable = arena.address (table);
        args.partial = arena.address (partial);
        args.out = arena.address (out);
        args.aChannels = c.aChannels;
        args.aLength = c.aLength;
        args.aStride = c.aTensorChannels * c.aLength;
        args.bChannels = c.bChannels;
        args.bLength = c.bLength;
        args.bStride = c.bChannels * c.bLength;
        args.modes = packConvModes (c.aMode, c.aShift, c.bMode, c.bShift, c.activation);
        args.inChannels = c.inChannels;
        args.outChannels = ref.outChannels;
        args.kernel = k;
        args.length = c.length;
        args.stateOffset = (int32_t) stateOffset;
        args.weightOffset = 7;
        args.biasOffset = (int32_t) ref.biasOffset;
        args.channelOffset = c.channelOffset;
        args.chunk = c.chunk;
        args.chunkCount = chunkCount;
        args.tileCount = c.tile > 0 ? (c.length + c.tile - 1) / c.tile : 1;
        args.columns = columns;
        const VulkanPipeline tiled = c.tile == 32 ? VulkanPipeline::convTile32 : c.tile == 16 ? VulkanPipeline::convTile16 : VulkanPipeline::convTile8;

        ASSERT_TRUE (arena.run ([&] {
            if (c.depthwise)
                device->dispatch (VulkanPipeline::depthwise, &args, sizeof (args), (uint32_t) ((c.inChannels * c.length + 127) / 128),
                                  (uint32_t) columns, 1);
            else
            {
                device->dispatch (tiled, &args, sizeof (args), (uint32_t) (chunkCount * args.tileCount),
                                  (uint32_t) ((c.outChannels + 31) / 32), (uint32_t) columns);
                if (chunkCount > 1)
                    device->dispatch (VulkanPipeline::splitSum, &args, sizeof (args),
                                      (uint32_t) ((c.outChannels * c.length + 127) / 128), (uint32_t) columns, 1);
            }
            if (k > 1)
            {
                const uint32_t groups = (uint32_t) ((stateFloats + 127) / 128);
                device->dispatch (VulkanPipeline::historyUpdate, &args, sizeof (args), groups, (uint32_t) columns, 1);
                device->dispatch (VulkanPipeline::historyStore, &args, sizeof (args), groups, (uint32_t) columns, 1);
            }
        }));

        EXPECT_TRUE (closeTo (arena.host.data() + out, expectedOut, "output"));
        for (int32_t z = 0; z < columns; ++z)
        {
            const float* stored = arena.host.data() + newState + (size_t) (z * stateSize);
            EXPECT_TRUE (closeTo (stored + stateOffset,
                                  std::vector<float> (expectedHistory.begin() + z * stateFloats,
                                                      expectedHistory.begin() + (z + 1) * stateFloats),
                                  "new history of column " + std::to_string (z)));
            // Only the layer's own share of the next state is written.
            const float* untouched = before.data() + newState + (size_t) (z * stateSize);
            EXPECT_TRUE (std::equal (stored, stored + stateOffset, untouched));
            EXPECT_TRUE (std::equal (stored + stateOffset + stateFloats, stored + stateSize, untouched + stateOffset + stateFloats));
        }
    }
}

TEST (VulkanShaders, DecimationGateAndHeadMatchTheReference)
{
    VulkanDevice* device = aureline::test::sharedTestDevice();
    ASSERT_NE (device, nullptr);
    const int32_t columns = 3;

    // Decimation, weighted and plain mean.
    for (const bool weighted : { true, false })
    {
        SCOPED_TRACE (weighted ? "weighted decimation" : "mean decimation");
        const int32_t channels = 5, length = 64, factor = 4;
        Placement place;
        const size_t src = place.add ((size_t) (columns * channels * length));
        const size_t w = place.add ((size_t) (channels * factor));
        const size_t dst = place.add ((size_t) (columns * channels * length / factor));
        DeviceArena arena (*device, place.next);
        const auto values = randomFloats (place.next, 11);
        std::copy (values.begin(), values.begin() + (std::ptrdiff_t) dst, arena.host.begin());
        std::vector<float> expected ((size_t) (columns * channels * length / factor));
        referenceDecimate (arena.host.data() + src, columns, channels, length, factor, weighted ? arena.host.data() + w : nullptr,
                           expected.data());
        DecimateArgs args { arena.address (src), weighted ? arena.address (w) : 0, arena.address (dst), channels, length, factor,
                            weighted ? 1 : 0, columns };
        ASSERT_TRUE (arena.run ([&] {
            device->dispatch (VulkanPipeline::decimate, &args, sizeof (args), (uint32_t) ((channels * length / factor + 127) / 128),
                              columns, 1);
        }));
        EXPECT_TRUE (closeTo (arena.host.data() + dst, expected, "decimated"));
    }

    // Skip gates with one, two and three chunks of 8 hidden units.
    for (const int32_t channels : { 8, 24, 40 })
    {
        SCOPED_TRACE ("gate of " + std::to_string (channels) + " channels");
        const int32_t hidden = channels / 2, length = 40, chunks = (hidden + 7) / 8;
        Placement place;
        const size_t upAt = place.add ((size_t) (columns * channels * length));
        const size_t skipAt = place.add ((size_t) (columns * channels * length));
        const size_t weights = place.add ((size_t) (2 * hidden * channels + 3 * hidden + 1));
        const size_t scores = place.add ((size_t) (chunks * columns * length));
        const size_t outAt = place.add ((size_t) (columns * channels * length));
        DeviceArena arena (*device, place.next);
        const auto values = randomFloats (scores, 12, 0.5f);
        std::copy (values.begin(), values.end(), arena.host.begin());

        float* hw = arena.host.data() + weights;
        std::vector<float> score ((size_t) (columns * length), 0.0f), expected ((size_t) (columns * channels * length));
        GA1 ref { arena.host.data() + upAt, arena.host.data() + skipAt, channels, hidden, length, hw, hw + hidden * channels,
                  hw + hidden * channels + hidden, hw + 2 * hidden * channels + hidden, hw + 2 * hidden * channels + 2 * hidden,
                  hw + 2 * hidden * channels + 3 * hidden, expected.data(), score.data() };
        referenceSkipScore (ref, columns);
        referenceSkipApply (ref, columns);

        GateArgs args {};
        args.up = arena.address (upAt);
        args.skip = arena.address (skipAt);
        args.weightBase = arena.address (weights);
        args.out = arena.address (outAt);
        args.scores = arena.address (scores);
        args.channels = channels;
        args.halfChannels = hidden;
        args.length = length;
        args.w0 = 0;
        args.b0 = hidden * channels;
        args.w1 = hidden * channels + hidden;
        args.b1 = 2 * hidden * channels + hidden;
        args.w2 = 2 * hidden * channels + 2 * hidden;
        args.b2 = 2 * hidden * channels + 3 * hidden;
        args.columns = columns;
        args.scoreChunks = chunks;
        ASSERT_TRUE (arena.run ([&] {
            device->dispatch (VulkanPipeline::gateScore, &args, sizeof (args), (uint32_t) ((length + 31) / 32), (uint32_t) chunks, columns);
            device->dispatch (VulkanPipeline::gateApply, &args, sizeof (args), (uint32_t) ((length * channels + 127) / 128), columns, 1);
        }));
        EXPECT_TRUE (closeTo (arena.host.data() + outAt, expected, "gated skip"));
    }

    // Output head.
    {
        const int32_t channels = 6, length = 300;
        Placement place;
        const size_t in = place.add ((size_t) (columns * channels * length));
        const size_t w = place.add ((size_t) channels + 1);
        const size_t out = place.add ((size_t) (columns * length));
        DeviceArena arena (*device, place.next);
        const auto values = randomFloats (out, 13);
        std::copy (values.begin(), values.end(), arena.host.begin());
        std::vector<float> expected ((size_t) (columns * length));
        referenceOutputHead (arena.host.data() + in, columns, channels, length, arena.host.data() + w,
                             arena.host.data() + w + channels, expected.data());
        HeadArgs args { arena.address (in), arena.address (0), arena.address (out), channels, length, (int32_t) w, (int32_t) w + channels };
        ASSERT_TRUE (arena.run ([&] {
            device->dispatch (VulkanPipeline::outputHead, &args, sizeof (args), (uint32_t) ((length + 127) / 128), columns, 1);
        }));
        EXPECT_TRUE (closeTo (arena.host.data() + out, expected, "head output"));
    }
}

} // namespace
