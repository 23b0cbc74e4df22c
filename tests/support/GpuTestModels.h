#pragma once

// Small audio networks for the GPU engine and back-end tests, made in code: the ONNX bytes, the
// configuration the model checker gives them, and the reference computation as the oracle.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/ModelConfig.h"
#include "gpu/reference/ReferenceNetwork.h"
#include "tests/support/OnnxModelBuilder.h"

namespace aureline::test
{

struct GpuTestModel
{
    std::vector<uint8_t> bytes;
    quillfen::gpu::ModelConfig config;
    quillfen::gpu::ReferenceNetwork reference;

    int32_t minBlock() const { return config.minBlock(); }
    int64_t stateFloatsPerStream() const { return config.stateFloatsPerStream(); }
    int64_t weightFloats() const { return config.layerWeightFloats(); }

    /** The weights a new instance starts with: the static weights, or zeros. */
    std::vector<float> defaultWeights() const;

    /** Weights for a hypernet model that differ from zero and from each other, chosen by seed. */
    std::vector<float> someWeights (uint32_t seed) const;

    /** One block for `streams` streams (stream after stream) from the given packed state, which
        is replaced by the state after the block. Null weights: the defaults. */
    std::vector<float> run (const std::vector<float>& input, int length, int streams, std::vector<float>& state,
                            const std::vector<float>* weights = nullptr) const;
};

/** The network the options describe; fails the calling test on a refusal. */
GpuTestModel makeGpuTestModel (const onnxtest::AudioNetOptions& options);

/** A tiny static network with history in every layer (minBlock 16). */
onnxtest::AudioNetOptions tinyStaticNet();
/** The same fed by per-call weights. */
onnxtest::AudioNetOptions tinyHypernetNet();
/** A tiny static network without history (every kernel 1): a block's output depends on that
    block alone, so long runs can be checked against precomputed outputs. */
onnxtest::AudioNetOptions statelessNet();

} // namespace aureline::test
