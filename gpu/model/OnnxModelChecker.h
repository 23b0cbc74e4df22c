#pragma once

#include "gpu/model/ModelConfig.h"
#include "gpu/model/OnnxGraph.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::gpu
{

// Upper bounds on a layer's shape. The back ends and the state hand-over size buffers from
// these numbers, so anything beyond them is refused before it is used; the shipped networks
// stay far below them.
constexpr int64_t kMaxLayerChannels = 4096;
constexpr int64_t kMaxLayerKernel = 256;

// Reads an audio network's ONNX bytes and verifies that the graph is the fixed U-shaped
// topology the GPU path runs. True: config is filled. False: *errorText (when given) holds a
// short refusal code ("not an ONNX ModelProto", "e1" ... "e22") and config is untouched.
// Logs nothing and touches no other state. Allocates: never call it on the audio thread.
bool checkEffectModel (const uint8_t* bytes, size_t length, ModelConfig& config, std::string* errorText = nullptr);

// Assigns text when there is a target; always false, so a failing check can return it.
bool setErrorText (std::string* errorText, const char* text);

// First element of an integer-list attribute, or defaultValue when absent or empty. Values
// outside the int range saturate, so an absurd value can never wrap into a plausible one.
int attrIntFirst (const OnnxNode& node, const std::string& name, int defaultValue);

// An integer attribute, or defaultValue; saturates like attrIntFirst.
int attrInt (const OnnxNode& node, const std::string& name, int defaultValue);

// The index-th non-empty "/"-separated component of the node's name, or "".
std::string nameComponent (const OnnxNode& node, int index);

// Every node, in graph order and once each, that reads the tensor, except "Shape" nodes
// (which read only its shape).
std::vector<const OnnxNode*> tensorConsumers (const OnnxGraph& graph, const std::string& tensorName);

// Layer slot 0..13 named by a node-name component, or -1.
int layerSlotForName (const std::string& component);

} // namespace quillfen::gpu
