#include "OnnxModelBuilder.h"

#include <algorithm>
#include <cstring>

namespace onnxtest
{

// ---------------------------------------------------------------------------------------
// ProtoWriter

ProtoWriter& ProtoWriter::rawVarint (uint64_t value)
{
    do
    {
        uint8_t byte = uint8_t (value & 0x7f);
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out.push_back (byte);
    } while (value != 0);
    return *this;
}

ProtoWriter& ProtoWriter::key (uint64_t field, uint32_t wireType)
{
    return rawVarint ((field << 3) | wireType);
}

ProtoWriter& ProtoWriter::varint (uint64_t field, uint64_t value)
{
    return key (field, kVarint).rawVarint (value);
}

ProtoWriter& ProtoWriter::fixed32 (uint64_t field, uint32_t value)
{
    key (field, kFixed32);
    for (int i = 0; i < 4; ++i)
        out.push_back (uint8_t (value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::fixed64 (uint64_t field, uint64_t value)
{
    key (field, kFixed64);
    for (int i = 0; i < 8; ++i)
        out.push_back (uint8_t (value >> (8 * i)));
    return *this;
}

ProtoWriter& ProtoWriter::floatValue (uint64_t field, float value)
{
    uint32_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    return fixed32 (field, bits);
}

ProtoWriter& ProtoWriter::bytes (uint64_t field, const std::vector<uint8_t>& data)
{
    key (field, kLengthDelimited).rawVarint (data.size());
    out.insert (out.end(), data.begin(), data.end());
    return *this;
}

ProtoWriter& ProtoWriter::string (uint64_t field, const std::string& text)
{
    return bytes (field, std::vector<uint8_t> (text.begin(), text.end()));
}

ProtoWriter& ProtoWriter::message (uint64_t field, const ProtoWriter& inner)
{
    return bytes (field, inner.data());
}

ProtoWriter& ProtoWriter::packedVarints (uint64_t field, const std::vector<int64_t>& values)
{
    ProtoWriter run;
    for (const int64_t v : values)
        run.rawVarint (uint64_t (v));
    return bytes (field, run.data());
}

ProtoWriter& ProtoWriter::packedFloats (uint64_t field, const std::vector<float>& values)
{
    return bytes (field, floatBytes (values));
}

ProtoWriter& ProtoWriter::raw (const std::vector<uint8_t>& data)
{
    out.insert (out.end(), data.begin(), data.end());
    return *this;
}

ProtoWriter& ProtoWriter::raw (std::initializer_list<uint8_t> data)
{
    out.insert (out.end(), data.begin(), data.end());
    return *this;
}

std::vector<uint8_t> ProtoWriter::floatBytes (const std::vector<float>& values)
{
    std::vector<uint8_t> result;
    for (const float v : values)
    {
        uint32_t bits;
        std::memcpy (&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i)
            result.push_back (uint8_t (bits >> (8 * i)));
    }
    return result;
}

std::vector<uint8_t> ProtoWriter::int64Bytes (const std::vector<int64_t>& values)
{
    std::vector<uint8_t> result;
    for (const int64_t v : values)
        for (int i = 0; i < 8; ++i)
            result.push_back (uint8_t (uint64_t (v) >> (8 * i)));
    return result;
}

// ---------------------------------------------------------------------------------------
// Message descriptions

ProtoWriter TensorSpec::toProto() const
{
    ProtoWriter w;
    if (! dims.empty())
        w.packedVarints (1, dims);
    w.varint (2, 1); // FLOAT
    switch (encoding)
    {
        case Encoding::rawData:
            w.bytes (9, ProtoWriter::floatBytes (values));
            break;
        case Encoding::floatData:
            for (const float v : values)
                w.floatValue (4, v);
            break;
        case Encoding::packedFloatData:
            w.packedFloats (4, values);
            break;
    }
    if (! name.empty())
        w.string (8, name);
    return w;
}

ProtoWriter NodeSpec::toProto() const
{
    ProtoWriter w;
    for (const auto& in : inputs)
        w.string (1, in);
    for (const auto& o : outputs)
        w.string (2, o);
    if (! name.empty())
        w.string (3, name);
    w.string (4, opType);
    for (const auto& [attribute, value] : ints)
        w.message (5, ProtoWriter().string (1, attribute).varint (20, 2).varint (3, uint64_t (value)));
    for (const auto& [attribute, values] : intLists)
        w.message (5, ProtoWriter().string (1, attribute).varint (20, 7).packedVarints (8, values));
    if (valueTensor)
        w.message (5, ProtoWriter().string (1, "value").varint (20, 4).message (5, valueTensor->toProto()));
    w.string (7, "a node of the test graph"); // doc_string, which the reader skips
    return w;
}

void NodeSpec::setInt (const std::string& attribute, int64_t value)
{
    removeAttribute (attribute);
    ints.emplace_back (attribute, value);
}

void NodeSpec::setIntList (const std::string& attribute, std::vector<int64_t> values)
{
    removeAttribute (attribute);
    intLists.emplace_back (attribute, std::move (values));
}

void NodeSpec::removeAttribute (const std::string& attribute)
{
    ints.erase (std::remove_if (ints.begin(), ints.end(), [&] (const auto& a) { return a.first == attribute; }), ints.end());
    intLists.erase (std::remove_if (intLists.begin(), intLists.end(), [&] (const auto& a) { return a.first == attribute; }),
                    intLists.end());
}

ProtoWriter InputSpec::toProto() const
{
    ProtoWriter shape;
    for (size_t i = 0; i < dims.size(); ++i)
    {
        if (dims[i] >= 0)
            shape.message (1, ProtoWriter().varint (1, uint64_t (dims[i])));
        else
            shape.message (1, ProtoWriter().string (2, "dim" + std::to_string (i)));
    }
    const ProtoWriter tensorType = ProtoWriter().varint (1, 1).message (2, shape);
    return ProtoWriter().string (1, name).message (2, ProtoWriter().message (1, tensorType));
}

ProtoWriter GraphSpec::toProto() const
{
    ProtoWriter w;
    for (const auto& n : nodes)
        w.message (1, n.toProto());
    w.string (2, "audio_net");
    for (const auto& t : initializers)
        w.message (5, t.toProto());
    for (const auto& in : inputs)
        w.message (11, in.toProto());
    w.message (12, InputSpec { "audio_out", { 1, 1, -1 } }.toProto()); // output, not taken
    return w;
}

std::vector<uint8_t> GraphSpec::modelBytes() const
{
    ProtoWriter model;
    model.varint (1, 8);                                                     // ir_version
    model.string (2, "onnxtest");                                            // producer_name
    model.message (8, ProtoWriter().string (1, "").varint (2, 17));          // opset_import
    model.message (7, toProto());
    return model.data();
}

NodeSpec* GraphSpec::node (const std::string& name)
{
    for (auto& n : nodes)
        if (n.name == name)
            return &n;
    return nullptr;
}

TensorSpec* GraphSpec::initializer (const std::string& name)
{
    for (auto& t : initializers)
        if (t.name == name)
            return &t;
    return nullptr;
}

InputSpec* GraphSpec::input (const std::string& name)
{
    for (auto& in : inputs)
        if (in.name == name)
            return &in;
    return nullptr;
}

namespace
{

template <typename T, typename Pred>
bool eraseFirst (std::vector<T>& items, Pred pred)
{
    const auto found = std::find_if (items.begin(), items.end(), pred);
    if (found == items.end())
        return false;
    items.erase (found);
    return true;
}

} // namespace

bool GraphSpec::removeNode (const std::string& name)
{
    return eraseFirst (nodes, [&] (const NodeSpec& n) { return n.name == name; });
}

bool GraphSpec::removeInitializer (const std::string& name)
{
    return eraseFirst (initializers, [&] (const TensorSpec& t) { return t.name == name; });
}

bool GraphSpec::removeInput (const std::string& name)
{
    return eraseFirst (inputs, [&] (const InputSpec& in) { return in.name == name; });
}

// ---------------------------------------------------------------------------------------
// Audio networks

namespace
{

constexpr int kInMultiple[14] = { 0, 1, 2, 4, 8, 1, 16, 16, 8, 8, 4, 4, 2, 2 };
constexpr int kOutMultiple[14] = { 1, 2, 4, 8, 16, 1, 8, 8, 4, 4, 2, 2, 1, 1 };
const char* const kLayerNames[14] = { "C1", "C2", "C3", "C4", "C5", "OC", "U5", "UC5", "U4", "UC4", "U3", "UC3", "U2", "UC2" };

std::vector<float> filled (int64_t count, float first, float step)
{
    std::vector<float> values (static_cast<size_t> (count));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = first + step * float (i);
    return values;
}

class AudioNetWriter
{
public:
    explicit AudioNetWriter (const AudioNetOptions& o) : opt (o) {}

    GraphSpec build()
    {
        const int D = opt.D;
        const auto& f = opt.factors;

        if (opt.stateInputs)
            for (int slot = 0; slot < 14; ++slot)
                if ((slot != 5 || opt.withOc) && opt.kernel[size_t (slot)] > 1)
                    g.inputs.push_back ({ std::string (kLayerNames[slot]) + "_s",
                                          { 1, expectedInChannels (slot, D, opt.io), opt.kernel[size_t (slot)] - 1 } });
        if (opt.hypernet)
            for (int slot = 0; slot < 14; ++slot)
                if (slot != 5 || opt.withOc)
                    declarePerCallInputs (slot);
        g.inputs.push_back ({ "audio_in", { 1, opt.io, -1 } });

        const std::string c1 = layer (0, "audio_in");
        const std::string c2 = layer (1, strided ("dec_f0", "Conv", c1, D, f[0]));
        const std::string c3 = layer (2, pool ("pool_f1", c2, f[1]));
        const std::string c4 = layer (3, strided ("dec_f2", "Conv", c3, 4 * D, f[2]));
        std::string x = layer (4, pool ("pool_f3", c4, f[3]));
        if (opt.withOc)
        {
            const std::string slice = simple ("/bottleneck_oc/Slice", "Slice", { x });
            const std::string oc = layer (5, slice);
            x = simple ("/bottleneck_oc/Concat", "Concat", { x, oc });
        }
        x = layer (7, gate (0, layer (6, resize ("up_r4", x, f[3])), c4, 8 * D));
        x = layer (9, gate (1, layer (8, strided ("up_f5", "ConvTranspose", x, 8 * D, f[2])), c3, 4 * D));
        x = layer (11, gate (2, layer (10, resize ("up_r6", x, f[1])), c2, 2 * D));
        x = layer (13, gate (3, layer (12, strided ("up_f7", "ConvTranspose", x, 2 * D, f[0])), c1, D));

        g.initializers.push_back ({ "out_head.weight", { opt.io, D, 1 }, filled (int64_t (opt.io) * D, 0.5f, 0.25f) });
        g.initializers.push_back ({ "out_head.bias", { opt.io }, filled (opt.io, 0.125f, 0.0f) });
        g.nodes.push_back ({ "/out_head/Conv", "Conv", { x, "out_head.weight", "out_head.bias" }, { "audio_out" } });
        return g;
    }

private:
    const AudioNetOptions& opt;
    GraphSpec g;

    bool present (int slot) const { return slot != 5 || opt.withOc; }

    void declarePerCallInputs (int slot)
    {
        const int in = expectedInChannels (slot, opt.D, opt.io);
        const int out = expectedOutChannels (slot, opt.D);
        const int k = opt.kernel[size_t (slot)];
        if (opt.pair[size_t (slot)])
        {
            g.inputs.push_back ({ layerWeightName (slot, false, false, true), { in, 1, k } });
            g.inputs.push_back ({ layerWeightName (slot, false, true, true), { in } });
            g.inputs.push_back ({ layerWeightName (slot, true, false, true), { out, in, 1 } });
            g.inputs.push_back ({ layerWeightName (slot, true, true, true), { out } });
        }
        else
        {
            g.inputs.push_back ({ layerWeightName (slot, false, false, true), { out, in, k } });
            g.inputs.push_back ({ layerWeightName (slot, false, true, true), { out } });
        }
    }

    std::string simple (const std::string& name, const std::string& op, std::vector<std::string> inputs)
    {
        const std::string output = name + "_output_0";
        g.nodes.push_back ({ name, op, std::move (inputs), { output } });
        return output;
    }

    // One convolution of a layer with its weights and its activation node(s).
    std::string conv (int slot, bool pointwise, const std::string& input, int in, int out, int k, int group, int activation)
    {
        const std::string weight = layerWeightName (slot, pointwise, false, opt.hypernet);
        const std::string bias = layerWeightName (slot, pointwise, true, opt.hypernet);
        if (! opt.hypernet)
        {
            const int64_t count = int64_t (out) * (in / group) * k;
            std::vector<float> w (static_cast<size_t> (count)), b (static_cast<size_t> (out));
            for (int64_t i = 0; i < count; ++i)
                w[size_t (i)] = staticWeightValue (slot, pointwise, false, i);
            for (int i = 0; i < out; ++i)
                b[size_t (i)] = staticWeightValue (slot, pointwise, true, i);
            g.initializers.push_back ({ weight, { out, in / group, k }, w });
            g.initializers.push_back ({ bias, { out }, b, TensorSpec::Encoding::packedFloatData });
        }

        NodeSpec node { layerConvNode (slot, pointwise), "Conv", { input, weight, bias }, { layerConvOutput (slot, pointwise) } };
        node.setIntList ("kernel_shape", { k });
        node.setIntList ("pads", { 0, 0 });
        if (group != 1)
            node.setInt ("group", group);
        g.nodes.push_back (node);

        const std::string prefix = "/" + layerModule (slot) + (pointwise ? "/pw" : "");
        const std::string y = layerConvOutput (slot, pointwise);
        const std::string act = prefix + "/act_output_0";
        if (activation == 0)
        {
            g.nodes.push_back ({ prefix + "/Tanh", "Tanh", { y }, { act } });
        }
        else if (activation == 1)
        {
            // First half tanh, second half x * sigmoid(x), joined again.
            g.nodes.push_back ({ prefix + "/Slice", "Slice", { y, "", "" }, { prefix + "/lo" } });
            g.nodes.push_back ({ prefix + "/Slice_1", "Slice", { y, "", "" }, { prefix + "/hi" } });
            g.nodes.push_back ({ prefix + "/Tanh", "Tanh", { prefix + "/lo" }, { prefix + "/lo_t" } });
            g.nodes.push_back ({ prefix + "/Sigmoid", "Sigmoid", { prefix + "/hi" }, { prefix + "/hi_s" } });
            g.nodes.push_back ({ prefix + "/Mul", "Mul", { prefix + "/hi", prefix + "/hi_s" }, { prefix + "/hi_m" } });
            g.nodes.push_back ({ prefix + "/Concat", "Concat", { prefix + "/lo_t", prefix + "/hi_m" }, { act } });
        }
        else
        {
            g.nodes.push_back ({ prefix + "/Identity", "Identity", { y }, { act } });
        }
        return act;
    }

    std::string layer (int slot, const std::string& input)
    {
        if (! present (slot))
            return input;
        const int in = expectedInChannels (slot, opt.D, opt.io);
        const int out = expectedOutChannels (slot, opt.D);
        const int k = opt.kernel[size_t (slot)];
        const int act = opt.activation[size_t (slot)];
        if (! opt.pair[size_t (slot)])
            return conv (slot, false, input, in, out, k, 1, act);
        const std::string depthwise = conv (slot, false, input, in, in, k, in, act);
        return conv (slot, true, depthwise, in, out, 1, 1, opt.pointwiseActivation);
    }

    std::string strided (const std::string& module, const std::string& op, const std::string& input, int channels, int factor)
    {
        const std::string weight = module + ".weight";
        g.initializers.push_back ({ weight, { channels, 1, factor }, filled (int64_t (channels) * factor, 1.0f / float (factor), 0.0f) });
        NodeSpec node { "/" + module + "/" + op, op, { input, weight }, { "/" + module + "/" + op + "_output_0" } };
        node.setIntList ("kernel_shape", { factor });
        node.setIntList ("strides", { factor });
        node.setInt ("group", channels);
        g.nodes.push_back (node);
        return node.outputs.front();
    }

    std::string pool (const std::string& module, const std::string& input, int factor)
    {
        NodeSpec node { "/" + module + "/AveragePool", "AveragePool", { input }, { "/" + module + "/AveragePool_output_0" } };
        node.setIntList ("kernel_shape", { factor });
        node.setIntList ("strides", { factor });
        g.nodes.push_back (node);
        return node.outputs.front();
    }

    std::string resize (const std::string& module, const std::string& input, int factor)
    {
        const std::string scales = "/" + module + "/Constant_output_0";
        const TensorSpec tensor { opt.scalesAsConstant ? "" : scales, { 3 }, { 1.0f, 1.0f, float (factor) } };
        if (opt.scalesAsConstant)
        {
            NodeSpec constant { "/" + module + "/Constant", "Constant", {}, { scales } };
            constant.valueTensor = tensor;
            g.nodes.push_back (constant);
        }
        else
        {
            g.initializers.push_back (tensor);
        }
        NodeSpec node { "/" + module + "/Resize", "Resize", { input, "", scales }, { "/" + module + "/Resize_output_0" } };
        g.nodes.push_back (node);
        return node.outputs.front();
    }

    // Skip gate n between decoder tensor u and encoder tensor s, both C channels; returns
    // the concatenation [gated s; u] that the UC layer reads.
    std::string gate (int n, const std::string& u, const std::string& s, int channels)
    {
        const std::string m = "sk_" + std::to_string (n);
        const int hidden = channels / 2;
        auto add = [&] (const std::string& suffix, std::vector<int64_t> dims) {
            int64_t count = 1;
            for (const auto d : dims)
                count *= d;
            g.initializers.push_back ({ m + suffix, std::move (dims), filled (count, 0.01f, 0.01f) });
        };
        add (".gate.weight", { hidden, channels, 1 });
        add (".gate.bias", { hidden });
        add (".skip.weight", { hidden, channels, 1 });
        add (".skip.bias", { hidden });
        add (".score.weight", { 1, hidden, 1 });
        add (".score.bias", { 1 });
        const std::string a = simple ("/" + m + "/gate/Conv", "Conv", { u, m + ".gate.weight", m + ".gate.bias" });
        const std::string b = simple ("/" + m + "/skip/Conv", "Conv", { s, m + ".skip.weight", m + ".skip.bias" });
        const std::string sum = simple ("/" + m + "/Add", "Add", { a, b });
        const std::string lrelu = simple ("/" + m + "/LeakyRelu", "LeakyRelu", { sum });
        const std::string score = simple ("/" + m + "/score/Conv", "Conv", { lrelu, m + ".score.weight", m + ".score.bias" });
        const std::string sig = simple ("/" + m + "/Sigmoid", "Sigmoid", { score });
        const std::string gated = simple ("/" + m + "/Mul", "Mul", { s, sig });
        return simple ("/" + m + "/Concat", "Concat", { gated, u });
    }
};

} // namespace

int expectedInChannels (int slot, int D, int io)
{
    return slot == 0 ? io : kInMultiple[slot] * D;
}

int expectedOutChannels (int slot, int D)
{
    return kOutMultiple[slot] * D;
}

std::string layerModule (int slot)
{
    if (slot < 5)
        return "enc_" + std::to_string (slot + 1);
    if (slot == 5)
        return "bottleneck_oc";
    const int level = 5 - (slot - 6) / 2; // 6,7 -> 5; 8,9 -> 4; ...; 12,13 -> 2
    return ((slot % 2 == 0) ? "up" : "upconv_") + std::to_string (level);
}

std::string layerConvNode (int slot, bool pointwise)
{
    return "/" + layerModule (slot) + (pointwise ? "/pw" : "") + "/Conv";
}

std::string layerConvOutput (int slot, bool pointwise)
{
    return layerConvNode (slot, pointwise) + "_output_0";
}

std::string layerWeightName (int slot, bool pointwise, bool bias, bool hypernet)
{
    if (hypernet)
        return std::string (kLayerNames[slot]) + (pointwise ? "pw" : "") + (bias ? "_b" : "_k");
    return layerModule (slot) + (pointwise ? ".pw" : "") + (bias ? ".bias" : ".weight");
}

float staticWeightValue (int slot, bool pointwise, bool bias, int64_t index)
{
    return float (slot * 100000 + (pointwise ? 50000 : 0) + (bias ? 25000 : 0) + index);
}

GraphSpec buildAudioNet (const AudioNetOptions& options)
{
    return AudioNetWriter (options).build();
}

} // namespace onnxtest
