#include "gpu/model/FixedModelWeights.h"

#include "gpu/model/EffectModelNames.h"
#include "gpu/model/OnnxGraph.h"

namespace quillfen::gpu
{
namespace
{
    bool take (const OnnxGraph& graph, const std::string& name, int64_t floats, std::vector<float>& target,
               std::string* error)
    {
        const OnnxTensor* tensor = graph.findInitializer (name);
        if (tensor == nullptr)
        {
            if (error != nullptr)
                *error = "fixed weight " + name + " is missing";
            return false;
        }
        if ((int64_t) tensor->data.size() != floats)
        {
            if (error != nullptr)
                *error = "fixed weight " + name + " has " + std::to_string (tensor->data.size()) + " floats, expected "
                         + std::to_string (floats);
            return false;
        }
        target = tensor->data;
        return true;
    }
}

bool readFixedModelWeights (const OnnxGraph& graph, const ModelConfig& config, FixedModelWeights& weights,
                            std::string* error)
{
    namespace names = modelnames;
    const int64_t d = config.D;
    const int32_t* f = config.factors;

    FixedModelWeights read;
    if (! take (graph, names::kDecimateF0Weight, d * f[0], read.decimationF0, error)
        || ! take (graph, names::kDecimateF2Weight, 4 * d * f[2], read.decimationF2, error)
        || ! take (graph, names::kUpsampleF5Weight, 8 * d * f[5], read.upsamplingF5, error)
        || ! take (graph, names::kUpsampleF7Weight, 2 * d * f[7], read.upsamplingF7, error)
        || ! take (graph, names::kHeadWeight, d * config.ioChannels, read.headWeight, error)
        || ! take (graph, names::kHeadBias, config.ioChannels, read.headBias, error))
        return false;

    for (int n = 0; n < 4; ++n)
    {
        const int64_t channels = (8 * d) >> n;
        const int64_t hidden = channels / 2;
        const int64_t floats[6] = { hidden * channels, hidden, hidden * channels, hidden, hidden, 1 };
        std::vector<float>* targets[6] = { &read.gates[n].gateWeights, &read.gates[n].gateBias,
                                           &read.gates[n].skipWeights, &read.gates[n].skipBias,
                                           &read.gates[n].scoreWeights, &read.gates[n].scoreBias };
        const std::string prefix = names::kSkipGatePrefix + std::to_string (n);
        for (int t = 0; t < 6; ++t)
            if (! take (graph, prefix + names::kSkipGateTensorSuffixes[t], floats[t], *targets[t], error))
                return false;
    }

    weights = std::move (read);
    return true;
}

} // namespace quillfen::gpu
