// The CUDA kernels' bodies, walked over the grids the back end launches them with (the host
// emulation of HostCudaDevice), against the reference kernels on random layers: element math,
// indexing, time tiles, input-channel chunks and their reduction, views with their resampling
// modes, histories. The device's own arithmetic (its tanhf, expf, fused multiply-adds) is the
// one thing this cannot show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gpu/cuda/CudaBackend.h"
#include "gpu/cuda/CudaDevice.h"
#include "gpu/kernels/ConvTiling.h"
#include "gpu/reference/ReferenceKernels.h"
#include "tests/support/HostCudaDevice.h"

using namespace quillfen::gpu;
using aureline::test::HostCudaDevice;

namespace
{
    constexpr float kTolerance = 1e-6f;

    std::vector<float> randomValues (std::mt19937& random, size_t count, float scale)
    {
        std::uniform_real_distribution<float> uniform (-scale, scale);
        std::vector<float> values (count);
        for (auto& v : values)
            v = uniform (random);
        return values;
    }

    ::testing::AssertionResult matches (const std::vector<float>& actual, const std::vector<float>& expected)
    {
        for (size_t i = 0; i < expected.size(); ++i)
            if (! (std::fabs (actual[i] - expected[i]) <= kTolerance * std::max (1.0f, std::fabs (expected[i]))))
                return ::testing::AssertionFailure() << "element " << i << " is " << actual[i] << ", expected " << expected[i];
        return ::testing::AssertionSuccess();
    }

    void run (KernelRole role, const LaunchShape& shape, KernelLaunch kernel)
    {
        kernel.role = role;
        kernel.shape = shape;
        ASSERT_EQ (HostCudaDevice::emulate (kernel), 0);
    }

    /** A random convolution: two source tensors read through views, per-column histories and
        layer weights, and the argument block that both computations read. */
    struct ConvProblem
    {
        std::vector<float> sourceA, sourceB, upWeights, weights;
        std::vector<std::vector<float>> history;
        std::vector<float*> historyPointers, weightPointers;
        GA0 args {};

        ConvProblem (std::mt19937& random, int32_t in, int32_t out, int32_t kernel, int32_t length, int columns,
                     int32_t mode, int32_t shift, int32_t channelsA, int32_t channelOffset, bool depthwise)
        {
            const int32_t sourceLength = length >> (mode != 0 ? shift : 0);
            const int32_t channelsB = std::max (channelOffset + in - channelsA, 0);
            sourceA = randomValues (random, (size_t) (columns * channelsA * sourceLength), 1.0f);
            sourceB = randomValues (random, (size_t) (columns * std::max (channelsB, 1) * sourceLength), 1.0f);
            upWeights = randomValues (random, (size_t) (std::max (channelsA, channelsB) << shift), 1.0f);
            const int64_t frames = kernel - 1;
            const int64_t stateFloats = 3 + in * frames;  // the layer's history sits 3 floats in
            const int64_t weightFloats = depthwise ? (int64_t) in * kernel + in : (int64_t) out * in * kernel + out;
            // Weights scaled so each sum stays near 1, as a trained layer's would.
            weights = randomValues (random, (size_t) (columns * weightFloats), 1.0f / std::sqrt ((float) (depthwise ? kernel : in * kernel)));
            for (int z = 0; z < columns; ++z)
            {
                history.push_back (randomValues (random, (size_t) stateFloats, 1.0f));
                historyPointers.push_back (history.back().data());
                weightPointers.push_back (weights.data() + z * weightFloats);
            }

            args.a = InputView { sourceA.data(), channelsA, sourceLength, mode, upWeights.data(), (int64_t) channelsA * sourceLength, shift };
            args.b = InputView { sourceB.data(), channelsB, sourceLength, mode, upWeights.data(), (int64_t) channelsB * sourceLength, shift };
            args.inChannels = in;
            args.outChannels = depthwise ? in : out;
            args.kernel = kernel;
            args.length = length;
            args.historyIn = historyPointers.data();
            args.historyOffset = 3;
            args.columnWeights = weightPointers.data();
            args.weightOffset = 0;
            args.biasOffset = depthwise ? (int64_t) in * kernel : (int64_t) out * in * kernel;
            args.channelOffset = channelOffset;
            args.chunkChannels = in;
            args.chunkCount = 1;
            args.timeTiles = 1;
        }
    };
}

TEST (CudaKernelBodies, TiledConvolutionMatchesTheReferenceOnRandomLayers)
{
    struct Case
    {
        int32_t in, out, kernel, length, columns, mode, shift, channelsA, channelOffset, activation, units;
    };
    // Tiles of 32, 16 and 8 (long windows), blocks shorter than a tile, lengths that are no
    // multiple of the tile, more than 32 outputs, input chunks (many units), both views, an
    // offset into the first view, repeated and weighted up-sampling, every activation code.
    const Case cases[] = {
        { 4, 8, 3, 64, 1, 0, 0, 4, 0, 0, 1 },
        { 16, 40, 5, 48, 2, 0, 0, 16, 0, 1, 2 },
        { 64, 32, 3, 256, 1, 0, 0, 64, 0, 2, 40 },
        { 12, 6, 25, 20, 2, 0, 0, 8, 0, 1, 40 },
        { 8, 8, 1, 24, 3, 1, 1, 6, 0, 0, 40 },
        { 6, 10, 3, 32, 2, 2, 2, 3, 0, 1, 8 },
        { 2, 5, 4, 16, 1, 0, 0, 8, 6, 0, 1 },
        { 520, 4, 3, 16, 1, 0, 0, 520, 0, 2, 80 },
        { 16, 33, 7, 12, 2, 1, 2, 10, 0, 1, 64 },
    };
    std::mt19937 random (17);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("in " + std::to_string (c.in) + " out " + std::to_string (c.out) + " kernel " + std::to_string (c.kernel)
                      + " length " + std::to_string (c.length));
        ConvProblem p (random, c.in, c.out, c.kernel, c.length, c.columns, c.mode, c.shift, c.channelsA, c.channelOffset, false);
        p.args.activation = c.activation;

        std::vector<float> expected ((size_t) (c.columns * c.out * c.length));
        GA0 reference = p.args;
        reference.output = expected.data();
        referenceConvolution (reference, c.columns);

        const ConvTiling tiling = chooseConvTiling (c.in, c.out, c.kernel, c.length, c.columns, c.units, CudaBackend::kSharedMemoryBudget);
        std::vector<float> actual (expected.size(), std::nanf (""));
        std::vector<float> partials ((size_t) tiling.chunkCount * expected.size(), std::nanf (""));
        KernelLaunch kernel;
        kernel.conv = p.args;
        kernel.conv.output = actual.data();
        kernel.conv.chunkChannels = tiling.chunk;
        kernel.conv.chunkCount = tiling.chunkCount;
        kernel.conv.timeTiles = (int32_t) launch::ceilDiv (c.length, tiling.tile);
        kernel.conv.partials = partials.data();
        const KernelRole role = tiling.tile == 32 ? KernelRole::convolutionTile32
                                : tiling.tile == 16 ? KernelRole::convolutionTile16 : KernelRole::convolutionTile8;
        run (role, launch::tiledConvolution (tiling, c.kernel, c.out, c.length, c.columns), kernel);
        if (tiling.chunkCount > 1)
            run (KernelRole::reducePartials, launch::reducePartials (c.out, c.length, c.columns), kernel);
        EXPECT_TRUE (matches (actual, expected)) << "tile " << tiling.tile << " chunks " << tiling.chunkCount;
    }
}

TEST (CudaKernelBodies, DepthwiseAndHistoryMatchTheReference)
{
    struct Case
    {
        int32_t channels, kernel, length, columns, mode, shift;
    };
    // A block shorter than the history (k 25, length 16) keeps part of the old history.
    const Case cases[] = { { 4, 3, 32, 2, 0, 0 }, { 16, 25, 16, 1, 0, 0 }, { 8, 5, 40, 3, 2, 1 }, { 3, 2, 8, 2, 1, 3 } };
    std::mt19937 random (29);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("channels " + std::to_string (c.channels) + " kernel " + std::to_string (c.kernel) + " length "
                      + std::to_string (c.length));
        ConvProblem p (random, c.channels, c.channels, c.kernel, c.length, c.columns, c.mode, c.shift, c.channels, 0, true);
        p.args.activation = 1;
        const int64_t historyFloats = (int64_t) c.channels * (c.kernel - 1);

        std::vector<float> expected ((size_t) (c.columns * c.channels * c.length)), actual (expected.size(), std::nanf (""));
        std::vector<float> expectedScratch ((size_t) (c.columns * historyFloats)), actualScratch (expectedScratch.size(), std::nanf (""));
        std::vector<std::vector<float>> expectedNext, actualNext;
        std::vector<float*> expectedNextPointers, actualNextPointers;
        for (int z = 0; z < c.columns; ++z)
        {
            expectedNext.emplace_back (p.history[(size_t) z].size(), -7.0f);
            actualNext.emplace_back (p.history[(size_t) z].size(), -7.0f);
        }
        for (int z = 0; z < c.columns; ++z)
        {
            expectedNextPointers.push_back (expectedNext[(size_t) z].data());
            actualNextPointers.push_back (actualNext[(size_t) z].data());
        }

        GA0 reference = p.args;
        reference.output = expected.data();
        reference.historyScratch = expectedScratch.data();
        referenceDepthwiseConvolution (reference, c.columns);
        referenceHistoryUpdate (reference, c.columns);
        referenceHistoryCopy (reference, expectedNextPointers.data(), c.columns);

        KernelLaunch kernel;
        kernel.conv = p.args;
        kernel.conv.output = actual.data();
        kernel.conv.historyScratch = actualScratch.data();
        kernel.nextState = actualNextPointers.data();
        run (KernelRole::depthwise, launch::depthwise (c.channels, c.length, c.columns), kernel);
        run (KernelRole::historyUpdate, launch::history (historyFloats, c.columns), kernel);
        run (KernelRole::historyCopy, launch::history (historyFloats, c.columns), kernel);

        EXPECT_TRUE (matches (actual, expected));
        // History is moved, never computed: it must be exact, and only the layer's own floats change.
        EXPECT_EQ (actualScratch, expectedScratch);
        for (int z = 0; z < c.columns; ++z)
            EXPECT_EQ (actualNext[(size_t) z], expectedNext[(size_t) z]);
    }
}

TEST (CudaKernelBodies, ResamplingGateAndHeadMatchTheReference)
{
    std::mt19937 random (41);
    const int columns = 3;
    for (const int32_t channels : { 1, 2, 7, 16 })
        for (const int32_t factor : { 2, 4, 8 })
        {
            SCOPED_TRACE ("channels " + std::to_string (channels) + " factor " + std::to_string (factor));
            const int32_t length = 8 * factor + (channels == 7 ? 0 : 16);
            const auto input = randomValues (random, (size_t) (columns * channels * length), 1.0f);
            const auto weights = randomValues (random, (size_t) (channels * factor), 1.0f);

            for (const float* w : { weights.data(), static_cast<const float*> (nullptr) })
            {
                std::vector<float> expected ((size_t) (columns * channels * (length / factor)));
                std::vector<float> actual (expected.size(), std::nanf (""));
                referenceDecimate (input.data(), columns, channels, length, factor, w, expected.data());
                KernelLaunch kernel;
                kernel.input = input.data();
                kernel.channels = channels;
                kernel.length = length;
                kernel.factor = factor;
                kernel.weights = w;
                kernel.output = actual.data();
                run (KernelRole::decimate, launch::decimation (channels, length, factor, columns), kernel);
                EXPECT_TRUE (matches (actual, expected)) << (w != nullptr ? "weighted" : "mean");
            }

            // Skip gate over the same tensor as the skip and a second one as the gate.
            const int32_t hidden = channels / 2;
            const auto gate = randomValues (random, input.size(), 1.0f);
            const auto gw = randomValues (random, (size_t) (hidden * channels), 0.5f);
            const auto gb = randomValues (random, (size_t) hidden, 0.5f);
            const auto sw = randomValues (random, (size_t) (hidden * channels), 0.5f);
            const auto sb = randomValues (random, (size_t) hidden, 0.5f);
            const auto scw = randomValues (random, (size_t) hidden, 0.5f);
            const auto scb = randomValues (random, 1, 0.5f);
            std::vector<float> expected (input.size()), actual (input.size(), std::nanf (""));
            std::vector<float> expectedScore ((size_t) (columns * length), 0.0f), actualScore (expectedScore.size(), 0.0f);
            GA1 args { gate.data(), input.data(), channels, hidden, length, gw.data(), gb.data(), sw.data(), sb.data(),
                       scw.data(), scb.data(), expected.data(), expectedScore.data() };
            referenceSkipScore (args, columns);
            referenceSkipApply (args, columns);
            KernelLaunch kernel;
            kernel.gate = args;
            kernel.gate.output = actual.data();
            kernel.gate.score = actualScore.data();
            // A gate without hidden units has an empty score grid, which the back end skips.
            if (hidden > 0)
                run (KernelRole::skipScore, launch::skipScore (channels, length, columns), kernel);
            run (KernelRole::skipApply, launch::skipApply (channels, length, columns), kernel);
            EXPECT_TRUE (matches (actualScore, expectedScore));
            EXPECT_TRUE (matches (actual, expected));

            const auto headWeights = randomValues (random, (size_t) channels, 1.0f);
            std::vector<float> head ((size_t) (columns * length)), headActual (head.size(), std::nanf (""));
            referenceOutputHead (input.data(), columns, channels, length, headWeights.data(), scb.data(), head.data());
            KernelLaunch headKernel;
            headKernel.input = input.data();
            headKernel.channels = channels;
            headKernel.length = length;
            headKernel.weights = headWeights.data();
            headKernel.bias = scb.data();
            headKernel.output = headActual.data();
            run (KernelRole::outputHead, launch::outputHead (length, columns), headKernel);
            EXPECT_TRUE (matches (headActual, head));
        }
}
