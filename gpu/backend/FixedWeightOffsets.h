#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

/** Where each fixed tensor of a model starts in the one buffer a back end uploads them in, in
    floats. The order is that of FixedModelWeights: the four resampling tensors, each skip gate's
    six, the head's weight, the head's bias. */
struct FixedWeightOffsets
{
    int64_t resampling[4] {}; // decimationF0, decimationF2, upsamplingF5, upsamplingF7
    int64_t gates[4][6] {};   // per gate: gateWeights, gateBias, skipWeights, skipBias, scoreWeights, scoreBias
    int64_t headWeight = 0;
    int64_t headBias = 0;

    /** The offset of resampling tensor `number` as the stage plan numbers them: 1 decimation
        weights of f0, 2 of f2, 3 up-sampling weights of f5, 4 of f7 (FixedResamplingTensor). */
    int64_t resamplingTensor (int32_t number) const noexcept { return resampling[number - 1]; }
};

/** What a back end uploads of a model when it loads it, read from the ONNX bytes the checker
    accepted with `config`: the fixed tensors packed in one buffer, `offsets` saying where each
    starts. False, with nothing to upload, for null or unreadable bytes, a fixed tensor missing or
    of the wrong size, or a static model whose weights are not its layer-weight float count. */
bool packFixedWeights (const ModelConfig& config, const uint8_t* onnxBytes, size_t length, std::vector<float>& packed,
                       FixedWeightOffsets& offsets);

} // namespace quillfen::gpu
