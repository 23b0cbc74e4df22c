#include "gpu/reference/ReferenceNetwork.h"

#include <algorithm>

#include "gpu/reference/ReferenceKernels.h"

namespace quillfen::gpu
{
namespace
{
    bool fail (std::string* error, const std::string& text)
    {
        if (error != nullptr)
            *error = text;
        return false;
    }

    int log2OfFactor (int32_t factor)
    {
        int shift = 0;
        while ((1 << shift) < factor)
            ++shift;
        return shift;
    }

    bool isDownFactor (int32_t f)
    {
        return f == 2 || f == 4 || f == 8;
    }

    std::string layerText (int slot)
    {
        return std::string ("layer ") + layerName (slot);
    }

    bool checkSize (const std::vector<float>& values, int64_t expected, const char* what, std::string* error)
    {
        if ((int64_t) values.size() == expected)
            return true;
        return fail (error, std::string (what) + " has " + std::to_string (values.size()) + " floats, expected "
                                + std::to_string (expected));
    }

    bool checkLayers (const ModelConfig& config, std::string* error)
    {
        for (int slot = 0; slot < kLayerCount; ++slot)
        {
            const LayerDesc& layer = config.layers[slot];
            if (! layer.present)
            {
                if (slot == kOcSlot)
                    continue;
                return fail (error, layerText (slot) + " is missing");
            }

            const int32_t in = kLayerShapes[slot].inMultiple == 0 ? config.ioChannels : kLayerShapes[slot].inMultiple * config.D;
            const int32_t out = kLayerShapes[slot].outMultiple * config.D;
            const bool pair = layer.pointwiseOut > 0;
            const int32_t effectiveOut = pair ? layer.pointwiseOut : layer.outChannels;
            if (layer.inChannels != in || effectiveOut != out)
                return fail (error, layerText (slot) + " has channels " + std::to_string (layer.inChannels) + " -> "
                                        + std::to_string (effectiveOut) + ", expected " + std::to_string (in) + " -> "
                                        + std::to_string (out));
            if (layer.kernel < 1)
                return fail (error, layerText (slot) + " has kernel " + std::to_string (layer.kernel));
            if (pair && ! (layer.group == layer.inChannels && layer.outChannels == layer.inChannels))
                return fail (error, layerText (slot) + ": a pair must start with a depthwise convolution");
            if (! pair && layer.group != 1)
                return fail (error, layerText (slot) + ": a single convolution must have group 1");
        }
        return true;
    }

    bool checkFactors (const ModelConfig& config, std::string* error)
    {
        const int32_t* f = config.factors;
        for (int n = 0; n < 4; ++n)
            if (! isDownFactor (f[n]))
                return fail (error, "factor " + std::to_string (n) + " is " + std::to_string (f[n]) + ", not 2, 4 or 8");
        if (f[4] != f[3] || f[5] != f[2] || f[6] != f[1] || f[7] != f[0])
            return fail (error, "up-sampling factors do not mirror the decimation factors");
        return true;
    }

    int64_t expectedTensorFloats (const LayerDesc& layer, bool pointwise, bool isBias)
    {
        if (pointwise)
            return isBias ? layer.pointwiseOut : (int64_t) layer.pointwiseOut * layer.outChannels;
        if (isBias)
            return layer.outChannels;
        return (int64_t) layer.outChannels * (layer.inChannels / layer.group) * layer.kernel;
    }

    bool checkFixedWeights (const ModelConfig& config, const FixedModelWeights& w, std::string* error)
    {
        const int64_t d = config.D;
        const int32_t* f = config.factors;
        if (! checkSize (w.decimationF0, d * f[0], "decimation weights of factors[0]", error)
            || ! checkSize (w.decimationF2, 4 * d * f[2], "decimation weights of factors[2]", error)
            || ! checkSize (w.upsamplingF5, 8 * d * f[5], "up-sampling weights of factors[5]", error)
            || ! checkSize (w.upsamplingF7, 2 * d * f[7], "up-sampling weights of factors[7]", error)
            || ! checkSize (w.headWeight, d, "head weight", error)
            || ! checkSize (w.headBias, 1, "head bias", error))
            return false;

        for (int n = 0; n < 4; ++n)
        {
            const int64_t channels = (8 * d) >> n;
            const int64_t hidden = channels / 2;
            const SkipGateWeights& g = w.gates[n];
            const std::string name = "skip gate " + std::to_string (n) + " ";
            if (! checkSize (g.gateWeights, hidden * channels, (name + "gate weights").c_str(), error)
                || ! checkSize (g.gateBias, hidden, (name + "gate bias").c_str(), error)
                || ! checkSize (g.skipWeights, hidden * channels, (name + "skip weights").c_str(), error)
                || ! checkSize (g.skipBias, hidden, (name + "skip bias").c_str(), error)
                || ! checkSize (g.scoreWeights, hidden, (name + "score weights").c_str(), error)
                || ! checkSize (g.scoreBias, 1, (name + "score bias").c_str(), error))
                return false;
        }
        return true;
    }

    InputView plainView (const std::vector<float>& tensor, int32_t channels, int32_t length)
    {
        return InputView { tensor.data(), channels, length, 0, nullptr, (int64_t) channels * length, 0 };
    }

    // A view that reads `channels` of a tensor of `tensorChannels` x `sourceLength`, up-sampled
    // by repetition (mode 1) or by per-channel phase weights (mode 2).
    InputView upsampledView (const float* base, int32_t channels, int32_t tensorChannels, int32_t sourceLength,
                             int32_t factor, const float* upWeights)
    {
        return InputView { base,
                           channels,
                           sourceLength,
                           upWeights != nullptr ? 2 : 1,
                           upWeights,
                           (int64_t) tensorChannels * sourceLength,
                           log2OfFactor (factor) };
    }

    /** The buffers and pointer tables of one block. */
    struct Block
    {
        int columns = 0;
        std::vector<std::vector<float>> history;  // per column: the state before the block
        std::vector<std::vector<float>> next;     // per column: the state after the block
        std::vector<float*> historyPointers;
        std::vector<float*> nextPointers;
        std::vector<float*> weightPointers;
        float* const* columnWeights = nullptr;
        const float* sharedWeights = nullptr;
    };
}

int64_t ReferenceNetwork::tensorOffset (int slot, bool pointwise, bool isBias) const noexcept
{
    if (! loaded || slot < 0 || slot >= kLayerCount)
        return -1;
    return tensorSlots[slot][pointwise ? 1 : 0][isBias ? 1 : 0].offset;
}

bool ReferenceNetwork::load (const ModelConfig& model, const FixedModelWeights& fixedWeights, std::string* error)
{
    loaded = false;

    if (model.ioChannels != 1)
        return fail (error, "only one-channel models are computed (ioChannels " + std::to_string (model.ioChannels) + ")");
    if (model.D <= 0)
        return fail (error, "base width D is " + std::to_string (model.D));
    if (! checkFactors (model, error) || ! checkLayers (model, error))
        return false;

    TensorSlot slots[kLayerCount][2][2] {};
    int64_t offset = 0;
    for (const DynamicTensorDesc& tensor : model.tensors)
    {
        if (tensor.layer < 0 || tensor.layer >= kLayerCount || ! model.layers[tensor.layer].present)
            return fail (error, "a weight tensor belongs to no present layer");
        const LayerDesc& layer = model.layers[tensor.layer];
        const bool pointwise = tensor.pointwise != 0;
        const bool isBias = tensor.isBias != 0;
        if (pointwise && layer.pointwiseOut <= 0)
            return fail (error, layerText (tensor.layer) + " has no pointwise convolution for its tensor");

        TensorSlot& slot = slots[tensor.layer][pointwise][isBias];
        const char* what = isBias ? " bias" : " weight";
        const std::string name = layerText (tensor.layer) + (pointwise ? " pointwise" : "") + what;
        if (slot.offset >= 0)
            return fail (error, name + " is supplied twice");
        const int64_t expected = expectedTensorFloats (layer, pointwise, isBias);
        if (tensor.floatCount != expected)
            return fail (error, name + " has " + std::to_string (tensor.floatCount) + " floats, expected "
                                    + std::to_string (expected));
        slot.offset = offset;
        slot.floats = tensor.floatCount;
        offset += tensor.floatCount;
    }

    for (int s = 0; s < kLayerCount; ++s)
    {
        if (! model.layers[s].present)
            continue;
        if (slots[s][0][0].offset < 0)
            return fail (error, layerText (s) + " has no weight tensor");
        if (model.layers[s].pointwiseOut > 0 && slots[s][1][0].offset < 0)
            return fail (error, layerText (s) + " has no pointwise weight tensor");
    }

    if (model.isStatic && (int64_t) model.staticWeights.size() != offset)
        return fail (error, "static weights hold " + std::to_string (model.staticWeights.size()) + " floats, expected "
                                + std::to_string (offset));
    if (! checkFixedWeights (model, fixedWeights, error))
        return false;

    config = model;
    fixed = fixedWeights;
    std::copy (&slots[0][0][0], &slots[0][0][0] + kLayerCount * 4, &tensorSlots[0][0][0]);
    loaded = true;
    return true;
}

bool ReferenceNetwork::processPacked (const float* input, float* output, int length, int columns,
                                      const float* const* columnWeights, std::vector<float>& packedState,
                                      std::string* error) const
{
    const int64_t perColumn = stateFloatsPerStream();
    if (columns < 1 || (int64_t) packedState.size() != (int64_t) columns * perColumn)
        return fail (error, "packed state holds " + std::to_string (packedState.size()) + " floats, expected "
                                + std::to_string ((int64_t) std::max (columns, 0) * perColumn));

    std::vector<float*> pointers ((size_t) columns);
    for (int z = 0; z < columns; ++z)
        pointers[(size_t) z] = packedState.data() + (int64_t) z * perColumn;
    return process (input, output, length, columns, columnWeights, pointers.data(), pointers.data(), error);
}

bool ReferenceNetwork::process (const float* input, float* output, int length, int columns,
                                const float* const* columnWeights, const float* const* stateIn, float* const* stateOut,
                                std::string* error) const
{
    if (! loaded)
        return fail (error, "no model loaded");
    if (columns < 1)
        return fail (error, "no columns");
    if (length <= 0 || length % config.minBlock() != 0)
        return fail (error, "block length " + std::to_string (length) + " is not a positive multiple of "
                                + std::to_string (config.minBlock()));
    if (input == nullptr || output == nullptr)
        return fail (error, "no input or output");

    Block block;
    block.columns = columns;
    if (columnWeights != nullptr)
    {
        // The argument block's table is not const; the roles only read through it.
        block.weightPointers.resize ((size_t) columns);
        for (int z = 0; z < columns; ++z)
        {
            if (columnWeights[z] == nullptr)
                return fail (error, "column " + std::to_string (z) + " has no layer weights");
            block.weightPointers[(size_t) z] = const_cast<float*> (columnWeights[z]);
        }
        block.columnWeights = block.weightPointers.data();
    }
    else
    {
        if (! config.isStatic || config.staticWeights.empty())
            return fail (error, "the model has no static weights; each column needs its own");
        block.sharedWeights = config.staticWeights.data();
    }

    const int64_t stateFloats = stateFloatsPerStream();
    for (int z = 0; z < columns; ++z)
    {
        if (stateIn != nullptr && stateIn[z] == nullptr)
            return fail (error, "column " + std::to_string (z) + " has no state");
        if (stateIn != nullptr)
            block.history.emplace_back (stateIn[z], stateIn[z] + stateFloats);
        else
            block.history.emplace_back ((size_t) stateFloats, 0.0f);
    }
    block.next = block.history;
    for (int z = 0; z < columns; ++z)
    {
        block.historyPointers.push_back (block.history[(size_t) z].data());
        block.nextPointers.push_back (block.next[(size_t) z].data());
    }

    const int32_t* f = config.factors;
    const int32_t d = config.D;
    const int32_t len0 = length;
    const int32_t len1 = len0 / f[0];
    const int32_t len2 = len1 / f[1];
    const int32_t len3 = len2 / f[2];
    const int32_t len4 = len3 / f[3];
    auto tensor = [columns] (int32_t channels, int32_t len)
    {
        return std::vector<float> ((size_t) ((int64_t) columns * channels * len), 0.0f);
    };

    // One layer step: the first convolution (or depthwise convolution of a pair) with its history
    // update, then the pointwise convolution of a pair.
    auto runLayer = [&] (int slot, const InputView& a, const InputView& b, int32_t channelOffset, int32_t len,
                         std::vector<float>& layerOutput)
    {
        const LayerDesc& layer = config.layers[slot];
        const bool pair = layer.pointwiseOut > 0;
        const int64_t frames = layer.kernel - 1;
        std::vector<float> historyScratch ((size_t) ((int64_t) columns * layer.inChannels * frames));
        std::vector<float> depthwiseOutput;
        if (pair)
            depthwiseOutput = tensor (layer.outChannels, len);

        GA0 first {};
        first.a = a;
        first.b = b;
        first.inChannels = layer.inChannels;
        first.outChannels = layer.outChannels;
        first.kernel = layer.kernel;
        first.length = len;
        first.historyIn = block.historyPointers.data();
        first.historyOffset = config.layerStateOffset (slot);
        first.historyScratch = historyScratch.data();
        first.columnWeights = block.columnWeights;
        first.sharedWeights = block.sharedWeights;
        first.weightOffset = tensorSlots[slot][0][0].offset;
        first.biasOffset = tensorSlots[slot][0][1].offset;
        first.output = pair ? depthwiseOutput.data() : layerOutput.data();
        first.activation = layer.activation;
        first.channelOffset = channelOffset;
        first.chunkChannels = layer.inChannels;
        first.chunkCount = 1;
        first.timeTiles = 1;
        first.partials = nullptr;

        if (pair)
            referenceDepthwiseConvolution (first, columns);
        else
            referenceConvolution (first, columns);

        if (frames > 0)
        {
            referenceHistoryUpdate (first, columns);
            referenceHistoryCopy (first, block.nextPointers.data(), columns);
        }

        if (! pair)
            return;

        GA0 pointwise = first;
        pointwise.a = plainView (depthwiseOutput, layer.outChannels, len);
        pointwise.b = pointwise.a;
        pointwise.inChannels = layer.outChannels;
        pointwise.outChannels = layer.pointwiseOut;
        pointwise.kernel = 1;
        pointwise.historyIn = nullptr;
        pointwise.historyOffset = 0;
        pointwise.historyScratch = nullptr;
        pointwise.weightOffset = tensorSlots[slot][1][0].offset;
        pointwise.biasOffset = tensorSlots[slot][1][1].offset;
        pointwise.output = layerOutput.data();
        pointwise.activation = layer.pointwiseActivation;
        pointwise.channelOffset = 0;
        pointwise.chunkChannels = layer.outChannels;
        referenceConvolution (pointwise, columns);
    };

    auto skipGate = [&] (int n, const std::vector<float>& gate, const std::vector<float>& skip, int32_t channels,
                         int32_t len, std::vector<float>& gated)
    {
        const SkipGateWeights& w = fixed.gates[n];
        std::vector<float> score ((size_t) ((int64_t) columns * len), 0.0f);
        GA1 args {};
        args.gate = gate.data();
        args.skip = skip.data();
        args.channels = channels;
        args.hidden = channels / 2;
        args.length = len;
        args.gateWeights = w.gateWeights.data();
        args.gateBias = w.gateBias.data();
        args.skipWeights = w.skipWeights.data();
        args.skipBias = w.skipBias.data();
        args.scoreWeights = w.scoreWeights.data();
        args.scoreBias = w.scoreBias.data();
        args.output = gated.data();
        args.score = score.data();
        referenceSkipScore (args, columns);
        referenceSkipApply (args, columns);
    };

    const InputView none {};

    // Down path.
    std::vector<float> blockInput (input, input + (int64_t) columns * len0);
    auto c1 = tensor (d, len0);
    runLayer (0, plainView (blockInput, 1, len0), none, 0, len0, c1);
    auto c1Down = tensor (d, len1);
    referenceDecimate (c1.data(), columns, d, len0, f[0], fixed.decimationF0.data(), c1Down.data());

    auto c2 = tensor (2 * d, len1);
    runLayer (1, plainView (c1Down, d, len1), none, 0, len1, c2);
    auto c2Down = tensor (2 * d, len2);
    referenceDecimate (c2.data(), columns, 2 * d, len1, f[1], nullptr, c2Down.data());

    auto c3 = tensor (4 * d, len2);
    runLayer (2, plainView (c2Down, 2 * d, len2), none, 0, len2, c3);
    auto c3Down = tensor (4 * d, len3);
    referenceDecimate (c3.data(), columns, 4 * d, len2, f[2], fixed.decimationF2.data(), c3Down.data());

    auto c4 = tensor (8 * d, len3);
    runLayer (3, plainView (c3Down, 4 * d, len3), none, 0, len3, c4);
    auto c4Down = tensor (8 * d, len4);
    referenceDecimate (c4.data(), columns, 8 * d, len3, f[3], nullptr, c4Down.data());

    auto c5 = tensor (16 * d, len4);
    runLayer (4, plainView (c4Down, 8 * d, len4), none, 0, len4, c5);

    // Bottom: OC reworks C5's last D channels, which then stand in for them on the way up.
    const bool hasOc = config.layers[kOcSlot].present;
    auto oc = tensor (d, len4);
    if (hasOc)
        runLayer (kOcSlot, plainView (c5, 16 * d, len4), none, 15 * d, len4, oc);

    // Up path.
    auto u5 = tensor (8 * d, len3);
    if (hasOc)
        runLayer (6, upsampledView (c5.data(), 15 * d, 16 * d, len4, f[4], nullptr),
                  upsampledView (oc.data(), d, d, len4, f[4], nullptr), 0, len3, u5);
    else
        runLayer (6, upsampledView (c5.data(), 16 * d, 16 * d, len4, f[4], nullptr), none, 0, len3, u5);
    auto gated4 = tensor (8 * d, len3);
    skipGate (0, u5, c4, 8 * d, len3, gated4);
    auto uc5 = tensor (8 * d, len3);
    runLayer (7, plainView (gated4, 8 * d, len3), plainView (u5, 8 * d, len3), 0, len3, uc5);

    auto u4 = tensor (4 * d, len2);
    runLayer (8, upsampledView (uc5.data(), 8 * d, 8 * d, len3, f[5], fixed.upsamplingF5.data()), none, 0, len2, u4);
    auto gated3 = tensor (4 * d, len2);
    skipGate (1, u4, c3, 4 * d, len2, gated3);
    auto uc4 = tensor (4 * d, len2);
    runLayer (9, plainView (gated3, 4 * d, len2), plainView (u4, 4 * d, len2), 0, len2, uc4);

    auto u3 = tensor (2 * d, len1);
    runLayer (10, upsampledView (uc4.data(), 4 * d, 4 * d, len2, f[6], nullptr), none, 0, len1, u3);
    auto gated2 = tensor (2 * d, len1);
    skipGate (2, u3, c2, 2 * d, len1, gated2);
    auto uc3 = tensor (2 * d, len1);
    runLayer (11, plainView (gated2, 2 * d, len1), plainView (u3, 2 * d, len1), 0, len1, uc3);

    auto u2 = tensor (d, len0);
    runLayer (12, upsampledView (uc3.data(), 2 * d, 2 * d, len1, f[7], fixed.upsamplingF7.data()), none, 0, len0, u2);
    auto gated1 = tensor (d, len0);
    skipGate (3, u2, c1, d, len0, gated1);
    auto uc2 = tensor (d, len0);
    runLayer (13, plainView (gated1, d, len0), plainView (u2, d, len0), 0, len0, uc2);

    referenceOutputHead (uc2.data(), columns, d, len0, fixed.headWeight.data(), fixed.headBias.data(), output);

    if (stateOut != nullptr)
        for (int z = 0; z < columns; ++z)
            if (stateOut[z] != nullptr)
                std::copy (block.next[(size_t) z].begin(), block.next[(size_t) z].end(), stateOut[z]);
    return true;
}

} // namespace quillfen::gpu
