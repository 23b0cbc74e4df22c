#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/model/FixedModelWeights.h"
#include "gpu/kernels/KernelArgs.h"
#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

/** The audio network described by a `ModelConfig`, computed plainly on the CPU: the oracle that
    the ONNX Runtime path and the GPU back ends are checked against.

    It runs one block the way a back end does, role by role through the functions of
    ReferenceKernels.h and the same `GA0`/`GA1` argument blocks, so it also documents how a back
    end fills them for each step. Written for clarity and exactness, not speed: it allocates and
    is for tests and tools only, never the audio thread.

    Tensors are column after column (one column = one stream), channel after channel. A column's
    state is the packed network state: for each present layer whose first convolution has k > 1,
    in slot order, in-channels x (k - 1) floats, channel after channel, oldest frame first. */
class ReferenceNetwork
{
public:
    /** Takes a copy of the model. False, with the reason in `error` when given, for a model this
        computation cannot run: more than one io channel, channels or factors that do not form the
        network, layer weight tensors missing or of the wrong size, or fixed weights of the wrong
        size. A failed load leaves the network unloaded. */
    bool load (const ModelConfig& config, const FixedModelWeights& fixedWeights, std::string* error = nullptr);

    bool isLoaded() const noexcept { return loaded; }
    const ModelConfig& getConfig() const noexcept { return config; }
    const FixedModelWeights& getFixedWeights() const noexcept { return fixed; }

    int64_t stateFloatsPerStream() const noexcept { return config.stateFloatsPerStream(); }

    /** Floats of one instance's layer-weight buffer: the model's tensors in supply order. */
    int64_t layerWeightFloats() const noexcept { return config.layerWeightFloats(); }

    /** Offset of one layer tensor in a layer-weight buffer; -1 when the model has no such tensor. */
    int64_t tensorOffset (int slot, bool pointwise, bool isBias) const noexcept;

    /** One block of `length` samples (a positive multiple of `minBlock`) for `columns` columns.
        - input, output: columns x length floats, column after column.
        - columnWeights: per column its layer-weight buffer; null: every column uses the model's
          static weights (false for a model without them).
        - stateIn: per column the state before the block; null: every column starts from silence.
        - stateOut: per column where the state after the block goes (may be the same buffers as
          stateIn); null: the new state is dropped.
        False, with the reason in `error` when given, for arguments that do not fit; nothing is
        written then. */
    bool process (const float* input, float* output, int length, int columns,
                  const float* const* columnWeights, const float* const* stateIn, float* const* stateOut,
                  std::string* error = nullptr) const;

    /** The same, with the state of all columns in one packed buffer, column after column
        (`columns` x stateFloatsPerStream floats), read before and replaced after the block. */
    bool processPacked (const float* input, float* output, int length, int columns,
                        const float* const* columnWeights, std::vector<float>& packedState,
                        std::string* error = nullptr) const;

private:
    struct TensorSlot
    {
        int64_t offset = -1;
        int64_t floats = 0;
    };

    // [slot][pointwise][isBias]
    TensorSlot tensorSlots[kLayerCount][2][2] {};
    ModelConfig config;
    FixedModelWeights fixed;
    bool loaded = false;
};

} // namespace quillfen::gpu
