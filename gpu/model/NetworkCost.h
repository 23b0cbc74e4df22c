#pragma once

#include <cstdint>

#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

/** Multiply-adds one stream spends on one block of `frames` model-rate samples of the network
    described by `config`, counted the way the reference computation runs it:
    - every present layer's first convolution: outChannels x (inChannels / group) x kernel per
      frame of its level, plus pointwiseOut x outChannels per frame for the pointwise half of a pair;
    - each decimation: one per input sample of every channel (weighted and mean alike);
    - weighted up-sampling (factors[5] and factors[7]): one per output sample of every channel;
      up-sampling by repetition costs none;
    - each skip gate: 2 x hidden x channels + hidden per frame for its score, plus one per
      gated sample;
    - the head: D x ioChannels per frame.
    Activations, the sigmoid and the history copies are not multiply-adds and are left out.

    A figure for comparing work with time, not an exact operation count of any back end.
    Returns 0 when `frames` is not a positive multiple of `config.minBlock()`, or when the
    decimation factors are not positive: no block of that length can run. */
int64_t countMultiplyAdds (const ModelConfig& config, int frames);

} // namespace quillfen::gpu
