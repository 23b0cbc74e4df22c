#pragma once

#include <vector>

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

} // namespace quillfen::gpu
