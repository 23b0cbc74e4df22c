#include "gpu/model/NetworkCost.h"

namespace quillfen::gpu
{
namespace
{
    int64_t layerMultiplyAddsPerFrame (const LayerDesc& layer)
    {
        if (! layer.present)
            return 0;
        const int64_t group = layer.group > 0 ? layer.group : 1;
        int64_t perFrame = (int64_t) layer.outChannels * (layer.inChannels / group) * layer.kernel;
        if (layer.pointwiseOut > 0)
            perFrame += (int64_t) layer.pointwiseOut * layer.outChannels;
        return perFrame;
    }

    int64_t skipGateMultiplyAddsPerFrame (int64_t channels)
    {
        const int64_t hidden = channels / 2;
        return 2 * hidden * channels + hidden + channels;
    }
}

int64_t countMultiplyAdds (const ModelConfig& config, int frames)
{
    const int32_t* f = config.factors;
    for (int n = 0; n < 4; ++n)
        if (f[n] <= 0)
            return 0;
    const int64_t minBlock = config.minBlock();
    if (frames <= 0 || minBlock <= 0 || frames % minBlock != 0)
        return 0;

    const int64_t d = config.D;
    // Frames per block at each level, the block's own rate first.
    int64_t len[5] = { frames, 0, 0, 0, 0 };
    for (int n = 0; n < 4; ++n)
        len[n + 1] = len[n] / f[n];

    // Level of each slot: C1..C5 and OC on the way down, then each U/UC pair one level up.
    constexpr int slotLevel[kLayerCount] = { 0, 1, 2, 3, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0 };

    int64_t total = 0;
    for (int slot = 0; slot < kLayerCount; ++slot)
        total += layerMultiplyAddsPerFrame (config.layers[slot]) * len[slotLevel[slot]];

    // Decimation after C1..C4: D, 2D, 4D, 8D channels, one multiply-add per input sample.
    for (int n = 0; n < 4; ++n)
        total += (d << n) * len[n];

    // Weighted up-sampling of UC5's 8D channels into U4 and of UC3's 2D channels into U2.
    total += 8 * d * len[2] + 2 * d * len[0];

    // Skip gates 0..3 on 8D, 4D, 2D, D channels at levels 3..0.
    for (int n = 0; n < 4; ++n)
        total += skipGateMultiplyAddsPerFrame ((8 * d) >> n) * len[3 - n];

    total += d * config.ioChannels * len[0];
    return total;
}

} // namespace quillfen::gpu
