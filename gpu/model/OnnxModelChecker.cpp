#include "gpu/model/OnnxModelChecker.h"

#include "gpu/model/EffectModelNames.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace quillfen::gpu
{

namespace names = modelnames;

namespace
{

int saturateToInt (int64_t value)
{
    return value < INT_MIN ? INT_MIN : (value > INT_MAX ? INT_MAX : int (value));
}

// Truncation toward zero; a value with no int counterpart (NaN, infinities, huge) becomes 0,
// which no mirror or range check accepts.
int truncateFactor (float value)
{
    if (! (value > -2147483648.0f && value < 2147483648.0f))
        return 0;
    return int (value);
}

bool endsWith (const std::string& text, const char* suffix)
{
    const size_t n = std::char_traits<char>::length (suffix);
    return text.size() >= n && text.compare (text.size() - n, n, suffix) == 0;
}

bool startsWith (const std::string& text, const char* prefix)
{
    const size_t n = std::char_traits<char>::length (prefix);
    return text.size() >= n && text.compare (0, n, prefix) == 0;
}

int positionOf (const std::vector<std::string>& list, const std::string& name)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == name)
            return int (i);
    return -1;
}

} // namespace

bool setErrorText (std::string* errorText, const char* text)
{
    if (errorText != nullptr)
        *errorText = text;
    return false;
}

int attrIntFirst (const OnnxNode& node, const std::string& name, int defaultValue)
{
    const auto found = node.intListAttributes.find (name);
    if (found == node.intListAttributes.end() || found->second.empty())
        return defaultValue;
    return saturateToInt (found->second.front());
}

int attrInt (const OnnxNode& node, const std::string& name, int defaultValue)
{
    const auto found = node.intAttributes.find (name);
    return found == node.intAttributes.end() ? defaultValue : saturateToInt (found->second);
}

std::string nameComponent (const OnnxNode& node, int index)
{
    if (index < 0)
        return {};
    const std::string& name = node.name;
    size_t pos = 0;
    int seen = 0;
    while (pos < name.size())
    {
        const size_t slash = name.find ('/', pos);
        const size_t stop = slash == std::string::npos ? name.size() : slash;
        if (stop > pos)
        {
            if (seen == index)
                return name.substr (pos, stop - pos);
            ++seen;
        }
        pos = stop + 1;
    }
    return {};
}

std::vector<const OnnxNode*> tensorConsumers (const OnnxGraph& graph, const std::string& tensorName)
{
    std::vector<const OnnxNode*> consumers;
    for (const auto& node : graph.nodes)
    {
        if (node.opType == "Shape")
            continue;
        if (std::find (node.inputs.begin(), node.inputs.end(), tensorName) != node.inputs.end())
            consumers.push_back (&node);
    }
    return consumers;
}

int layerSlotForName (const std::string& c)
{
    if (c == names::kBottleneckName)
        return kOcSlot;
    if (c.size() == 5 && startsWith (c, names::kEncoderPrefix) && c[4] >= '1' && c[4] <= '5')
        return c[4] - '1';
    // U2..U5 and UC2..UC5 sit in mirrored order after OC: U5 6, UC5 7, U4 8, ... U2 12, UC2 13.
    if (c.size() == 3 && startsWith (c, names::kDecoderPrefix) && c[2] >= '2' && c[2] <= '5')
        return 12 - 2 * (c[2] - '2');
    if (c.size() == 8 && startsWith (c, names::kMergePrefix) && c[7] >= '2' && c[7] <= '5')
        return 13 - 2 * (c[7] - '2');
    return -1;
}

bool checkEffectModel (const uint8_t* bytes, size_t length, ModelConfig& config, std::string* errorText)
{
    OnnxGraph graph;
    if (! graph.parseModel (bytes, length) || graph.nodes.empty())
        return setErrorText (errorText, "not an ONNX ModelProto");

    ModelConfig cfg;
    for (auto& layer : cfg.layers)
        layer.present = false;

    std::vector<std::string> perCallInputs;
    std::vector<std::string> stateInputs;
    for (const auto& input : graph.inputs)
    {
        if (input.name.size() <= 2)
            continue;
        if (endsWith (input.name, names::kWeightInputSuffix) || endsWith (input.name, names::kBiasInputSuffix))
            perCallInputs.push_back (input.name);
        else if (endsWith (input.name, names::kStateInputSuffix))
            stateInputs.push_back (input.name);
    }
    cfg.isStatic = perCallInputs.empty();

    // Where each static descriptor's floats start in the unsorted staticWeights.
    std::vector<size_t> staticOffsets;
    int meanDecimations = 0;
    int repeatUpsamples = 0;

    for (const auto& node : graph.nodes)
    {
        if (node.opType == names::kMeanDecimationOp)
        {
            if (meanDecimations >= 2)
                return setErrorText (errorText, "e1");
            cfg.factors[meanDecimations == 0 ? 1 : 3] = attrIntFirst (node, "kernel_shape", 4);
            ++meanDecimations;
            continue;
        }

        if (node.opType == names::kRepeatUpsampleOp)
        {
            if (repeatUpsamples >= 2)
                return setErrorText (errorText, "e2");
            int factor = 4;
            if (node.inputs.size() >= 3)
                if (const auto* scales = graph.findInitializer (node.inputs[2]); scales != nullptr && ! scales->data.empty())
                    factor = truncateFactor (scales->data.back());
            cfg.factors[repeatUpsamples == 0 ? 4 : 6] = factor;
            ++repeatUpsamples;
            continue;
        }

        const bool isLayerConv = node.opType == names::kLayerConvOp;
        const bool isUpConv = node.opType == names::kUpConvOp;
        if (! isLayerConv && ! isUpConv)
            continue;

        const std::string module = nameComponent (node, 0);
        if (module == names::kDecimateF0)
        {
            cfg.factors[0] = attrIntFirst (node, "strides", 4);
            continue;
        }
        if (module == names::kDecimateF2)
        {
            cfg.factors[2] = attrIntFirst (node, "strides", 4);
            continue;
        }
        if (isUpConv)
        {
            if (module == names::kUpsampleF5)
                cfg.factors[5] = attrIntFirst (node, "strides", 4);
            else if (module == names::kUpsampleF7)
                cfg.factors[7] = attrIntFirst (node, "strides", 4);
            continue;
        }
        if (startsWith (module, names::kSkipGatePrefix) || module == names::kHeadName)
            continue;

        // A layer convolution.
        const int slot = layerSlotForName (module);
        if (slot < 0)
            return setErrorText (errorText, "e3");
        if (node.inputs.size() < 2)
            return setErrorText (errorText, "e4");

        const std::string& weightName = node.inputs[1];
        const OnnxTensor* weightInitializer = graph.findInitializer (weightName);
        const std::vector<int64_t>* dims = nullptr;
        if (weightInitializer != nullptr)
            dims = &weightInitializer->dims;
        else if (const auto* input = graph.findInput (weightName))
            dims = &input->dims;
        else
            return setErrorText (errorText, "e5");
        if (dims->size() != 3)
            return setErrorText (errorText, "e6");

        // Refuse unusable shapes before any size is derived from them.
        const int64_t out = (*dims)[0];
        const int64_t perGroupIn = (*dims)[1];
        const int64_t kernel = (*dims)[2];
        if (out < 1 || out > kMaxLayerChannels || perGroupIn < 1 || perGroupIn > kMaxLayerChannels || kernel < 1
            || kernel > kMaxLayerKernel)
            return setErrorText (errorText, "e6");
        const int group = attrInt (node, "group", 1);
        if (group < 1 || group > kMaxLayerChannels)
            return setErrorText (errorText, "e19");

        int activation = -1;
        if (! node.outputs.empty() && ! node.outputs.front().empty())
        {
            for (const OnnxNode* consumer : tensorConsumers (graph, node.outputs.front()))
            {
                if (consumer->opType == names::kTanhOp)
                {
                    activation = 0;
                    break;
                }
                if (consumer->opType == names::kSplitActivationOp)
                    activation = 1;
                else if (consumer->opType == names::kLinearActivationOp && activation < 0)
                    activation = 2;
            }
        }
        if (activation < 0)
            return setErrorText (errorText, "e7");

        LayerDesc& layer = cfg.layers[slot];
        const uint8_t pointwise = layer.present ? 1 : 0;
        if (layer.present)
        {
            // Only a depthwise first convolution takes a second one, and only one.
            if (layer.group < 2 || group != 1 || kernel != 1 || layer.pointwiseOut > 0)
                return setErrorText (errorText, "e9");
            if (perGroupIn != layer.outChannels)
                return setErrorText (errorText, "e8");
            layer.pointwiseOut = int32_t (out);
            layer.pointwiseActivation = activation;
        }
        else
        {
            layer.present = true;
            layer.inChannels = int32_t (group * perGroupIn);
            layer.outChannels = int32_t (out);
            layer.kernel = int32_t (kernel);
            layer.group = group;
            layer.activation = activation;
        }

        const int64_t weightFloats = kernel * perGroupIn * out;
        if (weightInitializer != nullptr)
        {
            // A model either carries all its layer weights or takes all of them per call: a
            // mixture would let per-call positions overwrite the static descriptors.
            if (! cfg.isStatic)
                return setErrorText (errorText, "e10");
            const OnnxTensor* bias = node.inputs.size() >= 3 ? graph.findInitializer (node.inputs[2]) : nullptr;
            if (bias == nullptr || int64_t (bias->data.size()) != out)
                return setErrorText (errorText, "e11");
            // The back ends index the weights by shape, so the data must fill the shape exactly.
            if (int64_t (weightInitializer->data.size()) != weightFloats)
                return setErrorText (errorText, "e6");

            staticOffsets.push_back (cfg.staticWeights.size());
            cfg.tensors.push_back ({ slot, pointwise, 0, weightFloats });
            cfg.staticWeights.insert (cfg.staticWeights.end(), weightInitializer->data.begin(), weightInitializer->data.end());
            staticOffsets.push_back (cfg.staticWeights.size());
            cfg.tensors.push_back ({ slot, pointwise, 1, out });
            cfg.staticWeights.insert (cfg.staticWeights.end(), bias->data.begin(), bias->data.end());
        }
        else
        {
            const int weightPosition = positionOf (perCallInputs, weightName);
            const bool hasBias = node.inputs.size() >= 3 && ! node.inputs[2].empty();
            const int biasPosition = hasBias ? positionOf (perCallInputs, node.inputs[2]) : -1;
            if (weightPosition < 0 || (hasBias && biasPosition < 0))
                return setErrorText (errorText, "e10");

            if (cfg.tensors.size() < perCallInputs.size())
                cfg.tensors.resize (perCallInputs.size());
            // One per-call input feeds one tensor: a second user would take over its descriptor
            // and leave the first without weights.
            if (cfg.tensors[size_t (weightPosition)].layer != -1)
                return setErrorText (errorText, "e10");
            cfg.tensors[size_t (weightPosition)] = { slot, pointwise, 0, weightFloats };
            if (hasBias)
            {
                if (cfg.tensors[size_t (biasPosition)].layer != -1)
                    return setErrorText (errorText, "e10");
                cfg.tensors[size_t (biasPosition)] = { slot, pointwise, 1, out };
            }
        }
    }

    for (const auto& tensor : cfg.tensors)
        if (tensor.layer == -1)
            return setErrorText (errorText, "e12");

    const LayerDesc& c1 = cfg.layers[0];
    cfg.D = c1.outChannels;
    if (cfg.D <= 0)
        return setErrorText (errorText, "e13");
    cfg.ioChannels = c1.inChannels;
    if (cfg.ioChannels != 1 && cfg.ioChannels != 2)
        return setErrorText (errorText, "e14");

    const auto* headWeight = graph.findInitializer (names::kHeadWeight);
    const auto* headBias = graph.findInitializer (names::kHeadBias);
    if (headWeight == nullptr || headBias == nullptr
        || int64_t (headWeight->data.size()) != int64_t (cfg.D) * cfg.ioChannels
        || int64_t (headBias->data.size()) != cfg.ioChannels)
        return setErrorText (errorText, "e15");

    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const LayerDesc& layer = cfg.layers[slot];
        if (! layer.present)
        {
            if (slot == kOcSlot)
                continue;
            return setErrorText (errorText, "e16");
        }
        const int64_t expectedIn = slot == 0 ? int64_t (cfg.ioChannels) : int64_t (kLayerShapes[slot].inMultiple) * cfg.D;
        const int64_t expectedOut = int64_t (kLayerShapes[slot].outMultiple) * cfg.D;
        const int64_t effectiveOut = layer.pointwiseOut > 0 ? layer.pointwiseOut : layer.outChannels;
        if (layer.inChannels != expectedIn || effectiveOut != expectedOut)
            return setErrorText (errorText, "e17");
        if (layer.pointwiseOut > 0 && ! (layer.group == layer.inChannels && layer.group == layer.outChannels))
            return setErrorText (errorText, "e18");
        if (layer.pointwiseOut == 0 && layer.group != 1)
            return setErrorText (errorText, "e19");
    }

    bool anyStateByName = false;
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        if (! cfg.layers[slot].present)
            continue;
        const int position = positionOf (stateInputs, std::string (layerName (slot)) + names::kStateInputSuffix);
        cfg.stateInput[slot] = position;
        anyStateByName = anyStateByName || position >= 0;
    }
    if (! anyStateByName && ! stateInputs.empty())
    {
        int next = 0;
        for (int slot = 0; slot < kLayerCount && next < int (stateInputs.size()); ++slot)
            if (cfg.layers[slot].present)
                cfg.stateInput[slot] = next++;
    }

    const int32_t* f = cfg.factors;
    if (f[2] != f[5] || f[0] != f[7])
        return setErrorText (errorText, "e20");
    if (f[3] != f[4] || f[1] != f[6])
        return setErrorText (errorText, "e21");
    for (int i = 0; i < 4; ++i)
        if (f[i] != 2 && f[i] != 4 && f[i] != 8)
            return setErrorText (errorText, "e22");

    if (cfg.isStatic)
    {
        // Supply order: by slot, first convolution before pointwise, weight before bias;
        // stable so that the order of the file never matters for equal keys.
        std::vector<size_t> order (cfg.tensors.size());
        std::iota (order.begin(), order.end(), size_t { 0 });
        std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) {
            const auto& x = cfg.tensors[a];
            const auto& y = cfg.tensors[b];
            if (x.layer != y.layer)
                return x.layer < y.layer;
            if (x.pointwise != y.pointwise)
                return x.pointwise < y.pointwise;
            return x.isBias < y.isBias;
        });

        std::vector<DynamicTensorDesc> sortedTensors;
        std::vector<float> sortedWeights;
        sortedTensors.reserve (order.size());
        sortedWeights.reserve (cfg.staticWeights.size());
        for (const size_t index : order)
        {
            const auto& tensor = cfg.tensors[index];
            const auto first = cfg.staticWeights.begin() + std::ptrdiff_t (staticOffsets[index]);
            sortedWeights.insert (sortedWeights.end(), first, first + std::ptrdiff_t (tensor.floatCount));
            sortedTensors.push_back (tensor);
        }
        cfg.tensors = std::move (sortedTensors);
        cfg.staticWeights = std::move (sortedWeights);
    }

    config = std::move (cfg);
    return true;
}

} // namespace quillfen::gpu
