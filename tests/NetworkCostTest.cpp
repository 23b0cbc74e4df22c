#include <gtest/gtest.h>

#include <algorithm>

#include "gpu/model/NetworkCost.h"

using namespace quillfen::gpu;

namespace
{
// D = 1 with uneven decimation factors (2, 4, 2, 2; minBlock 32), so a level length taken from
// the wrong factor changes the count. Kernels are 1 except C1 (k = 3) and OC (k = 2); C4 is a
// pair: a depthwise convolution of its 4 channels with k = 5, then a pointwise 4 -> 8.
ModelConfig tinyModel()
{
    ModelConfig config;
    config.D = 1;
    config.ioChannels = 1;
    const int32_t factors[kFactorCount] = { 2, 4, 2, 2, 2, 2, 4, 2 };
    std::copy (factors, factors + kFactorCount, config.factors);
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        LayerDesc& layer = config.layers[slot];
        layer.inChannels = kLayerShapes[slot].inMultiple == 0 ? config.ioChannels : kLayerShapes[slot].inMultiple * config.D;
        layer.outChannels = kLayerShapes[slot].outMultiple * config.D;
    }
    config.layers[0].kernel = 3;
    config.layers[kOcSlot].kernel = 2;
    LayerDesc& c4 = config.layers[3];
    c4.pointwiseOut = c4.outChannels;
    c4.outChannels = c4.inChannels;
    c4.group = c4.inChannels;
    c4.kernel = 5;
    return config;
}
} // namespace

// Hand count for 32 frames; levels run at 32, 16, 4, 2 and 1 frames.
//   layers (per frame x frames):
//     C1 1x1x3 = 3 x 32 = 96       C2 2x1 = 2 x 16 = 32        C3 4x2 = 8 x 4 = 32
//     C4 depthwise 4x1x5 = 20 + pointwise 8x4 = 32 -> 52 x 2 = 104
//     C5 16x8 = 128 x 1 = 128      OC 1x1x2 = 2 x 1 = 2
//     U5, UC5 8x16 = 128 x 2 = 256 each     U4, UC4 4x8 = 32 x 4 = 128 each
//     U3, UC3 2x4 = 8 x 16 = 128 each       U2, UC2 1x2 = 2 x 32 = 64 each     -> 1546
//   decimation, one per input sample: 1x32 + 2x16 + 4x4 + 8x2                   -> 96
//   weighted up-sampling, one per output sample: UC5's 8 ch x 4 + UC3's 2 ch x 32 -> 96
//   skip gates, 2HC + H + C per frame: C8 H4: 76 x 2, C4 H2: 22 x 4, C2 H1: 7 x 16,
//     C1 H0: 1 x 32                                                               -> 384
//   head: 1 x 32                                                                  -> 32
//   total 1546 + 96 + 96 + 384 + 32 = 2154
TEST (NetworkCost, CountsEveryStepOfAHandCountedNetwork)
{
    const ModelConfig config = tinyModel();
    EXPECT_EQ (countMultiplyAdds (config, 32), 2154);

    // Without OC the count drops by exactly OC's 2; U5's input width is set by its own desc.
    ModelConfig withoutOc = config;
    withoutOc.layers[kOcSlot].present = false;
    EXPECT_EQ (countMultiplyAdds (withoutOc, 32), 2152);
}

TEST (NetworkCost, ScalesLinearlyWithTheBlockLength)
{
    ModelConfig shipped;  // shaped like the shipped networks: D = 16, factors of 4, kernels 3 and 5
    shipped.D = 16;
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        LayerDesc& layer = shipped.layers[slot];
        layer.inChannels = kLayerShapes[slot].inMultiple == 0 ? 1 : kLayerShapes[slot].inMultiple * shipped.D;
        layer.outChannels = kLayerShapes[slot].outMultiple * shipped.D;
        layer.kernel = slot % 2 == 0 ? 3 : 5;
    }

    for (const ModelConfig& config : { tinyModel(), shipped })
    {
        const int minBlock = config.minBlock();
        const int64_t one = countMultiplyAdds (config, minBlock);
        ASSERT_GT (one, 0);
        for (const int blocks : { 2, 3, 16 })
            EXPECT_EQ (countMultiplyAdds (config, blocks * minBlock), blocks * one) << "minBlock " << minBlock << " x " << blocks;
    }
}

TEST (NetworkCost, BlockLengthsNoBlockCanHaveCostNothing)
{
    const ModelConfig config = tinyModel();  // minBlock 32
    for (const int frames : { 0, -32, 16, 33, 48 })
        EXPECT_EQ (countMultiplyAdds (config, frames), 0) << frames << " frames";

    ModelConfig zeroFactor = config;
    zeroFactor.factors[1] = 0;
    EXPECT_EQ (countMultiplyAdds (zeroFactor, 32), 0);
}
