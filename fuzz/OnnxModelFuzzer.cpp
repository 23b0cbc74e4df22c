// libFuzzer target for the bytes the GPU path reads from model files: the ONNX reader and
// the audio-network checker. Besides crashes, hangs and sanitizer reports it traps when an
// accepted model breaks a promise the rest of the GPU path builds on.

#include "gpu/model/OnnxModelChecker.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillfen::gpu;

namespace
{

void require (bool condition)
{
    if (! condition)
        __builtin_trap();
}

void checkAcceptedConfig (const ModelConfig& c)
{
    require (c.D > 0 && c.D <= kMaxLayerChannels);
    require (c.ioChannels == 1 || c.ioChannels == 2);
    for (int i = 0; i < 4; ++i)
        require (c.factors[i] == 2 || c.factors[i] == 4 || c.factors[i] == 8);
    require (c.minBlock() >= 16 && c.minBlock() <= 4096);

    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const LayerDesc& l = c.layers[slot];
        require (l.present || slot == kOcSlot);
        if (! l.present)
        {
            require (c.stateInput[slot] == -1);
            continue;
        }
        require (l.inChannels > 0 && l.outChannels > 0 && l.kernel >= 1 && l.kernel <= kMaxLayerKernel);
        require (l.group >= 1 && l.pointwiseOut >= 0);
    }

    int64_t total = 0;
    for (const auto& t : c.tensors)
    {
        require (t.layer >= 0 && t.layer < kLayerCount && c.layers[t.layer].present);
        require (t.floatCount > 0);
        total += t.floatCount;
    }
    require (total == c.layerWeightFloats());
    if (c.isStatic)
        require (int64_t (c.staticWeights.size()) == total);
    else
        require (c.staticWeights.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    OnnxGraph graph;
    if (graph.parseModel (data, size))
    {
        require (! graph.nodes.empty());
        for (const auto& node : graph.nodes)
            for (const auto& input : node.inputs)
                (void) graph.findInitializer (input);
    }

    ModelConfig config;
    std::string error;
    if (checkEffectModel (data, size, config, &error))
        checkAcceptedConfig (config);
    else
        require (! error.empty());
    return 0;
}
