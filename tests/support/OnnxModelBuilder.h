#pragma once

// Builds ONNX model bytes in code, so the reader and checker tests need no binary fixtures:
// a raw protobuf writer for hand-made (and deliberately broken) messages, plain descriptions
// of graphs, nodes and tensors that serialise to a ModelProto, and a generator of complete
// audio networks in the layout the GPU path accepts, which tests then bend into variants.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace onnxtest
{

class ProtoWriter
{
public:
    static constexpr uint32_t kVarint = 0;
    static constexpr uint32_t kFixed64 = 1;
    static constexpr uint32_t kLengthDelimited = 2;
    static constexpr uint32_t kFixed32 = 5;

    ProtoWriter& key (uint64_t field, uint32_t wireType);
    ProtoWriter& varint (uint64_t field, uint64_t value);
    ProtoWriter& fixed32 (uint64_t field, uint32_t value);
    ProtoWriter& fixed64 (uint64_t field, uint64_t value);
    ProtoWriter& floatValue (uint64_t field, float value);
    ProtoWriter& bytes (uint64_t field, const std::vector<uint8_t>& data);
    ProtoWriter& string (uint64_t field, const std::string& text);
    ProtoWriter& message (uint64_t field, const ProtoWriter& inner);
    ProtoWriter& packedVarints (uint64_t field, const std::vector<int64_t>& values);
    ProtoWriter& packedFloats (uint64_t field, const std::vector<float>& values);
    ProtoWriter& raw (const std::vector<uint8_t>& data);
    ProtoWriter& raw (std::initializer_list<uint8_t> data);
    ProtoWriter& rawVarint (uint64_t value);

    const std::vector<uint8_t>& data() const { return out; }
    size_t size() const { return out.size(); }

    static std::vector<uint8_t> floatBytes (const std::vector<float>& values);
    static std::vector<uint8_t> int64Bytes (const std::vector<int64_t>& values);

private:
    std::vector<uint8_t> out;
};

struct TensorSpec
{
    enum class Encoding
    {
        rawData,         // raw_data, little-endian floats
        floatData,       // float_data, one fixed32 field per value
        packedFloatData, // float_data, one packed run
    };

    TensorSpec() = default;
    TensorSpec (std::string name_, std::vector<int64_t> dims_, std::vector<float> values_, Encoding encoding_ = Encoding::rawData)
        : name (std::move (name_)), dims (std::move (dims_)), values (std::move (values_)), encoding (encoding_)
    {
    }

    std::string name;
    std::vector<int64_t> dims;
    std::vector<float> values;
    Encoding encoding = Encoding::rawData;

    ProtoWriter toProto() const;
};

struct NodeSpec
{
    NodeSpec() = default;
    NodeSpec (std::string name_, std::string opType_, std::vector<std::string> inputs_ = {}, std::vector<std::string> outputs_ = {})
        : name (std::move (name_)), opType (std::move (opType_)), inputs (std::move (inputs_)), outputs (std::move (outputs_))
    {
    }

    std::string name;
    std::string opType;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::pair<std::string, int64_t>> ints;
    std::vector<std::pair<std::string, std::vector<int64_t>>> intLists;
    std::optional<TensorSpec> valueTensor; // written as the tensor attribute "value"

    ProtoWriter toProto() const;
    void setInt (const std::string& attribute, int64_t value);
    void setIntList (const std::string& attribute, std::vector<int64_t> values);
    void removeAttribute (const std::string& attribute);
};

struct InputSpec
{
    std::string name;
    std::vector<int64_t> dims; // a negative entry is written as a symbolic dimension

    ProtoWriter toProto() const;
};

struct GraphSpec
{
    std::vector<NodeSpec> nodes;
    std::vector<TensorSpec> initializers;
    std::vector<InputSpec> inputs;

    ProtoWriter toProto() const;
    // A ModelProto: ir_version, producer, opset import, then the graph.
    std::vector<uint8_t> modelBytes() const;

    NodeSpec* node (const std::string& name);
    TensorSpec* initializer (const std::string& name);
    InputSpec* input (const std::string& name);
    bool removeNode (const std::string& name);
    bool removeInitializer (const std::string& name);
    bool removeInput (const std::string& name);
};

// ---------------------------------------------------------------------------------------
// Audio networks in the accepted layout.

struct AudioNetOptions
{
    int D = 2;
    int io = 1;
    std::array<int, 4> factors { 2, 4, 2, 4 }; // f0 .. f3; the up path mirrors them
    bool hypernet = false;                       // per-call "_k"/"_b" weights instead of initializers
    bool withOc = true;
    bool stateInputs = true;                     // "<layer>_s" inputs for layers with kernel > 1
    bool scalesAsConstant = true;                // Resize scales from Constant nodes, else initializers
    std::array<bool, 14> pair {};                // depthwise + pointwise instead of one convolution
    std::array<int, 14> kernel { 5, 3, 3, 3, 3, 1, 3, 3, 3, 3, 3, 3, 3, 3 };
    std::array<int, 14> activation { 0, 0, 0, 0, 0, 2, 1, 0, 1, 0, 1, 0, 1, 2 };
    int pointwiseActivation = 0;
};

// Expected channels of a slot in a model of base width D and io channels.
int expectedInChannels (int slot, int D, int io);
int expectedOutChannels (int slot, int D);

std::string layerModule (int slot);                        // "enc_1", "bottleneck_oc", "up5", "upconv_5", ...
std::string layerConvNode (int slot, bool pointwise);      // "/enc_1/Conv", "/enc_1/pw/Conv"
std::string layerConvOutput (int slot, bool pointwise);    // the convolution's output tensor
std::string layerWeightName (int slot, bool pointwise, bool bias, bool hypernet);

// Deterministic static weight values that identify their tensor: slot, pointwise and bias
// flags and the index inside the tensor can be read back from a value.
float staticWeightValue (int slot, bool pointwise, bool bias, int64_t index);

GraphSpec buildAudioNet (const AudioNetOptions& options = {});

} // namespace onnxtest
