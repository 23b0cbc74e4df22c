#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillfen::gpu
{

struct OnnxTensor
{
    std::vector<int64_t> dims;
    std::vector<float> data;

    bool empty() const noexcept { return dims.empty() && data.empty(); }
};

struct OnnxNode
{
    std::string name;
    std::string opType;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, int64_t> intAttributes;
    std::map<std::string, std::vector<int64_t>> intListAttributes;
};

struct OnnxValueInfo
{
    std::string name;
    std::vector<int64_t> dims; // -1 where the shape has no fixed value
};

// The part of an ONNX ModelProto that the GPU path needs (structure and weights of the audio
// network), decoded straight from the protobuf wire format so that no ONNX Runtime is involved.
// Everything else is skipped field by field.
//
// The bytes come from files on disk, so every length, count and value is checked against the
// bytes that remain: malformed, truncated or hostile input makes a reader return false, never
// read outside its range. Nesting is fixed (no subgraphs are entered), and the number of items
// a model may declare is capped so that memory stays proportional to a sane model.
// Allocates throughout: housekeeping and loading threads only, never the audio thread.
class OnnxGraph
{
public:
    std::map<std::string, OnnxTensor> initializers;
    std::vector<OnnxNode> nodes;
    std::vector<OnnxValueInfo> inputs;
    OnnxTensor attributeTensor; // tensor attribute of the node being read; empty between nodes

    // Caps on what one model may declare; far above the audio network's needs.
    static constexpr size_t kMaxModelBytes = size_t { 1 } << 30;
    static constexpr size_t kMaxNodes = size_t { 1 } << 17;
    static constexpr size_t kMaxInitializers = size_t { 1 } << 17;
    static constexpr size_t kMaxGraphInputs = size_t { 1 } << 16;
    static constexpr size_t kMaxNodeIo = size_t { 1 } << 12;       // inputs or outputs of one node
    static constexpr size_t kMaxNodeAttributes = size_t { 1 } << 10;
    static constexpr size_t kMaxDims = 64;                          // rank of a tensor or shape

    // Clears the graph and reads a ModelProto. True when the bytes decode and the graph has at
    // least one node; on false the graph holds what was read up to the fault.
    bool parseModel (const uint8_t* bytes, size_t length);

    const OnnxTensor* findInitializer (const std::string& name) const;
    const OnnxValueInfo* findInput (const std::string& name) const;

    // Inner readers: each takes the byte range of one message and returns false on malformed input.
    bool parseGraph (const uint8_t* begin, const uint8_t* end);
    bool parseNode (const uint8_t* begin, const uint8_t* end);
    bool parseAttribute (const uint8_t* begin, const uint8_t* end, OnnxNode& node);
    bool parseTensor (const uint8_t* begin, const uint8_t* end, OnnxTensor& tensor, std::string& name);
    bool parseValueInfo (const uint8_t* begin, const uint8_t* end);

    // Advances cursor past one field value of the given wire type; false when the value is
    // malformed, runs past end, or the wire type is not one of 0, 1, 2, 5.
    static bool skipField (const uint8_t*& cursor, const uint8_t* end, uint32_t wireType);
};

} // namespace quillfen::gpu
