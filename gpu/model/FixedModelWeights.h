#pragma once

#include <string>
#include <vector>

#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

/** The six tensors of one gated skip connection at a level of C channels, H = C / 2. */
struct SkipGateWeights
{
    std::vector<float> gateWeights;  // H x C
    std::vector<float> gateBias;     // H
    std::vector<float> skipWeights;  // H x C
    std::vector<float> skipBias;     // H
    std::vector<float> scoreWeights; // H
    std::vector<float> scoreBias;    // 1
};

/** The audio network's weights that no hypernetwork supplies: the model file holds them and
    every instance of a model shares them. D is the model's base width. */
struct FixedModelWeights
{
    std::vector<float> decimationF0;  // after C1: per C1 output channel factors[0] taps (D x f0)
    std::vector<float> decimationF2;  // after C3: per C3 output channel factors[2] taps (4D x f2)
    std::vector<float> upsamplingF5;  // into U4: per UC5 output channel factors[5] phases (8D x f5)
    std::vector<float> upsamplingF7;  // into U2: per UC3 output channel factors[7] phases (2D x f7)
    SkipGateWeights gates[4];         // gate n joins U5/C4, U4/C3, U3/C2, U2/C1 for n = 0..3
    std::vector<float> headWeight;    // D
    std::vector<float> headBias;      // 1
};

class OnnxGraph;

/** Takes the fixed weights of an accepted audio network (`config` from its model check) out of
    its graph's initializers, by the names the model files carry. True when every tensor exists
    with the float count the network needs (head of a one-channel model); otherwise false with
    the missing or odd-sized tensor's name in `error`, and `weights` untouched. */
bool readFixedModelWeights (const OnnxGraph& graph, const ModelConfig& config, FixedModelWeights& weights,
                            std::string* error = nullptr);

} // namespace quillfen::gpu
