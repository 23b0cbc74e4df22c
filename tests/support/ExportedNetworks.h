#pragma once

// The audio networks the export tool writes for the tests (its test networks and the eight
// shipped ones), each prepared for both sides: ONNX Runtime with the hypernetwork's weights, and
// the reference computation with the same weights as one layer-weight buffer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "gpu/reference/ReferenceNetwork.h"

namespace aureline::test
{

/** Where the build leaves the export tool's networks for the tests. */
std::string exportedModelPath (const std::string& name);

struct NetworkFiles
{
    std::string name;
    std::string hypernet; // empty for a network that holds its own layer weights
    std::string audio;
};

/** The test networks and the unenciphered networks of the eight shipped pairs. */
std::vector<NetworkFiles> exportedNetworks();

/** Test signal: a sweep-like tone over noise, different in every stream and block. */
std::vector<float> makeSignal (int streams, int frames, int blockIndex);

/** Everything one network needs on both sides. */
struct Prepared
{
    quillfen::gpu::ModelConfig config;
    quillfen::gpu::ReferenceNetwork reference;
    std::vector<uint8_t> audioBytes;
    int stateInputs = 0;
    std::unique_ptr<aureline::HypernetSession> hypernet;
    std::vector<float*> sessionWeights;  // the hypernetwork's outputs at `gain`, one per weight input
    std::vector<float> referenceWeights; // the same tensors as one layer-weight buffer
};

/** Checks, reads and loads one network; the hypernetwork runs at `gain`. ONNX Runtime must be loaded. */
::testing::AssertionResult prepare (const NetworkFiles& files, Prepared& p, float gain);

/** Largest difference between the session's state tensors and a packed state, relative to the
    value where it exceeds 1; INFINITY with `problem` when they cannot be compared. */
float stateDifference (const Prepared& p, const aureline::AudioNetSession& session, int streams,
                       const std::vector<float>& packed, std::string& problem);

} // namespace aureline::test
