#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen::gpu
{

// The fixed U-shaped network has 14 layer slots and 8 resampling factors; every table and
// state layout in the GPU path is indexed by these.
constexpr int kLayerCount = 14;
constexpr int kFactorCount = 8;

// Slot order: C1 C2 C3 C4 C5 OC U5 UC5 U4 UC4 U3 UC3 U2 UC2. "OC" (slot 5) is the only
// layer a model may leave out.
constexpr int kOcSlot = 5;

// Returns "C1" ... "UC2" for slots 0..13, "" otherwise.
inline const char* layerName (int slot) noexcept
{
    static constexpr const char* names[kLayerCount] = { "C1", "C2", "C3", "C4", "C5", "OC", "U5",
                                                         "UC5", "U4", "UC4", "U3", "UC3", "U2", "UC2" };
    return (slot >= 0 && slot < kLayerCount) ? names[slot] : "";
}

// Channel counts an accepted model has in each slot, as multiples of the base width D;
// a multiplier of 0 on the input side of C1 stands for the model's io channel count.
struct LayerShape
{
    int32_t inMultiple;
    int32_t outMultiple;
};

constexpr LayerShape kLayerShapes[kLayerCount] = {
    { 0, 1 },   // C1: io -> D
    { 1, 2 },   // C2
    { 2, 4 },   // C3
    { 4, 8 },   // C4
    { 8, 16 },  // C5
    { 1, 1 },   // OC
    { 16, 8 },  // U5
    { 16, 8 },  // UC5
    { 8, 4 },   // U4
    { 8, 4 },   // UC4
    { 4, 2 },   // U3
    { 4, 2 },   // UC3
    { 2, 1 },   // U2
    { 2, 1 },   // UC2
};

struct LayerDesc
{
    bool present = true;
    int32_t inChannels = 0;          // of the first convolution: group x weight dimension 1
    int32_t outChannels = 0;         // of the first convolution: weight dimension 0
    int32_t kernel = 1;              // k; the layer keeps k - 1 past frames per input channel
    int32_t group = 1;
    int32_t activation = 0;          // 0 tanh, 1 half tanh / half x*sigmoid(x), 2 identity
    int32_t pointwiseOut = 0;        // 0 for a single-convolution layer
    int32_t pointwiseActivation = 0;
};

// One layer weight or bias tensor, in the order the weights are supplied.
struct DynamicTensorDesc
{
    int32_t layer = -1;     // slot 0..13, -1 while unassigned
    uint8_t pointwise = 0;  // 1: belongs to the pointwise convolution of a pair
    uint8_t isBias = 0;
    int64_t floatCount = 0;
};

struct ModelConfig
{
    int32_t D = 0;
    int32_t ioChannels = 1;
    LayerDesc layers[kLayerCount] {};
    // [0..3] decimation after C1..C4, [4..7] up-sampling into U5, U4, U3, U2.
    int32_t factors[kFactorCount] { 4, 4, 4, 4, 4, 4, 4, 4 };
    bool isStatic = false;
    std::vector<DynamicTensorDesc> tensors;
    std::vector<float> staticWeights;
    int32_t stateInput[kLayerCount] { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };

    ModelConfig() = default;
    ModelConfig (const ModelConfig&) = default;
    ModelConfig& operator= (const ModelConfig&) = default;
    ModelConfig (ModelConfig&&) noexcept = default;
    ModelConfig& operator= (ModelConfig&&) noexcept = default;

    // Every block length the GPU processes is a multiple of this.
    int32_t minBlock() const noexcept
    {
        return factors[0] * factors[1] * factors[2] * factors[3];
    }

    // History floats of one layer in one stream's state: inChannels x (kernel - 1), 0 when absent.
    int64_t layerStateFloats (int slot) const noexcept
    {
        if (slot < 0 || slot >= kLayerCount || ! layers[slot].present || layers[slot].kernel <= 1)
            return 0;
        return (int64_t) layers[slot].inChannels * (int64_t) (layers[slot].kernel - 1);
    }

    // Offset of a layer's history within one stream's state: the shares of present layers before it.
    int64_t layerStateOffset (int slot) const noexcept
    {
        int64_t offset = 0;
        for (int s = 0; s < slot && s < kLayerCount; ++s)
            offset += layerStateFloats (s);
        return offset;
    }

    int64_t stateFloatsPerStream() const noexcept
    {
        return layerStateOffset (kLayerCount);
    }

    // Floats of one instance's layer weights: the sum of every tensor's float count.
    int64_t layerWeightFloats() const noexcept
    {
        int64_t total = 0;
        for (const auto& t : tensors)
            total += t.floatCount;
        return total;
    }
};

} // namespace quillfen::gpu
