/*
 * Parses the ONNX bytes, reads the model's fixed tensors and appends them one after another into a
 * single float vector. Each tensor's starting float index is recorded in `offsets`, in the order
 * resampling, gates, head.
 */
#include "gpu/backend/FixedWeightOffsets.h"

#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/OnnxGraph.h"

namespace quillfen::gpu
{

bool packFixedWeights (const ModelConfig& config, const uint8_t* onnxBytes, size_t length, std::vector<float>& packed,
                       FixedWeightOffsets& offsets)
{
    OnnxGraph graph;
    FixedModelWeights fixed;
    if (onnxBytes == nullptr || ! graph.parseModel (onnxBytes, length) || ! readFixedModelWeights (graph, config, fixed))
        return false;
    // A static model's weights must match the layer-weight float count exactly. A mismatch fails
    // before `packed` is cleared, so on any failure `packed` keeps its earlier contents.
    if (config.isStatic && (int64_t) config.staticWeights.size() != config.layerWeightFloats())
        return false;

    packed.clear();
    auto append = [&packed] (const std::vector<float>& tensor)
    {
        // The offset is the float count before this tensor is appended. The first tensor starts at
        // 0, and if it holds 3 floats, the next starts at 3.
        const auto offset = (int64_t) packed.size();
        packed.insert (packed.end(), tensor.begin(), tensor.end());
        return offset;
    };
    offsets.resampling[0] = append (fixed.decimationF0);
    offsets.resampling[1] = append (fixed.decimationF2);
    offsets.resampling[2] = append (fixed.upsamplingF5);
    offsets.resampling[3] = append (fixed.upsamplingF7);
    for (int g = 0; g < 4; ++g)
    {
        const SkipGateWeights& gate = fixed.gates[g];
        const std::vector<float>* tensors[6] = { &gate.gateWeights, &gate.gateBias, &gate.skipWeights,
                                                 &gate.skipBias, &gate.scoreWeights, &gate.scoreBias };
        for (int t = 0; t < 6; ++t)
            offsets.gates[g][t] = append (*tensors[t]);
    }
    offsets.headWeight = append (fixed.headWeight);
    offsets.headBias = append (fixed.headBias);
    return true;
}

} // namespace quillfen::gpu
