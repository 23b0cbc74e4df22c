#include "gpu/model/OnnxGraph.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace quillfen::gpu
{

namespace
{

constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

constexpr int64_t kFloatType = 1;
constexpr int64_t kInt64Type = 7;

// Base-128, little-endian, at most 10 bytes; a tenth byte that still continues is malformed.
bool readVarint (const uint8_t*& p, const uint8_t* end, uint64_t& value)
{
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i)
    {
        if (p >= end)
            return false;
        const uint8_t byte = *p++;
        result |= uint64_t (byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0)
        {
            value = result;
            return true;
        }
    }
    return false;
}

bool readKey (const uint8_t*& p, const uint8_t* end, uint64_t& fieldNumber, uint32_t& wireType)
{
    uint64_t key = 0;
    if (! readVarint (p, end, key))
        return false;
    fieldNumber = key >> 3;
    wireType = uint32_t (key & 7);
    return true;
}

// A length prefix and the byte range it announces, which must lie inside [p, end).
bool readRange (const uint8_t*& p, const uint8_t* end, const uint8_t*& begin, const uint8_t*& stop)
{
    uint64_t length = 0;
    if (! readVarint (p, end, length) || length > uint64_t (end - p))
        return false;
    begin = p;
    stop = p + length;
    p = stop;
    return true;
}

bool readString (const uint8_t*& p, const uint8_t* end, std::string& text)
{
    const uint8_t* begin = nullptr;
    const uint8_t* stop = nullptr;
    if (! readRange (p, end, begin, stop))
        return false;
    text.assign (reinterpret_cast<const char*> (begin), size_t (stop - begin));
    return true;
}

// Wire values are little-endian whatever the host's order is.
float floatFromLittleEndian (const uint8_t* bytes)
{
    const uint32_t bits = uint32_t (bytes[0]) | (uint32_t (bytes[1]) << 8) | (uint32_t (bytes[2]) << 16)
                          | (uint32_t (bytes[3]) << 24);
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}

int64_t int64FromLittleEndian (const uint8_t* bytes)
{
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | bytes[i];
    return int64_t (bits);
}

// Appends one varint (wire type 0) or a packed run of them (wire type 2) to values; other
// wire types are skipped. A varint that runs past its packed run is malformed.
bool readInt64s (const uint8_t*& p, const uint8_t* end, uint32_t wireType, std::vector<int64_t>& values,
                 size_t maxCount)
{
    if (wireType == kVarint)
    {
        uint64_t v = 0;
        if (! readVarint (p, end, v) || values.size() >= maxCount)
            return false;
        values.push_back (int64_t (v));
        return true;
    }
    if (wireType != kLengthDelimited)
        return OnnxGraph::skipField (p, end, wireType);

    const uint8_t* q = nullptr;
    const uint8_t* stop = nullptr;
    if (! readRange (p, end, q, stop))
        return false;
    while (q < stop)
    {
        uint64_t v = 0;
        if (! readVarint (q, stop, v) || values.size() >= maxCount)
            return false;
        values.push_back (int64_t (v));
    }
    return true;
}

} // namespace

bool OnnxGraph::skipField (const uint8_t*& cursor, const uint8_t* end, uint32_t wireType)
{
    switch (wireType)
    {
        case kVarint:
        {
            uint64_t ignored = 0;
            return readVarint (cursor, end, ignored);
        }
        case kFixed64:
            if (end - cursor < 8)
                return false;
            cursor += 8;
            return true;
        case kLengthDelimited:
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            return readRange (cursor, end, begin, stop);
        }
        case kFixed32:
            if (end - cursor < 4)
                return false;
            cursor += 4;
            return true;
        default:
            return false; // 3 and 4 (groups), 6 and 7 (undefined)
    }
}

bool OnnxGraph::parseModel (const uint8_t* bytes, size_t length)
{
    initializers.clear();
    nodes.clear();
    inputs.clear();
    attributeTensor = {};

    if (bytes == nullptr || length == 0 || length > kMaxModelBytes)
        return false;

    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + length;
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        if (field == 7 && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            if (! readRange (p, end, begin, stop) || ! parseGraph (begin, stop))
                return false;
        }
        else if (! skipField (p, end, wireType))
        {
            return false;
        }
    }
    return ! nodes.empty();
}

bool OnnxGraph::parseGraph (const uint8_t* p, const uint8_t* end)
{
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        const bool taken = wireType == kLengthDelimited && (field == 1 || field == 5 || field == 11);
        if (! taken)
        {
            if (! skipField (p, end, wireType))
                return false;
            continue;
        }

        const uint8_t* begin = nullptr;
        const uint8_t* stop = nullptr;
        if (! readRange (p, end, begin, stop))
            return false;

        if (field == 1)
        {
            if (nodes.size() >= kMaxNodes || ! parseNode (begin, stop))
                return false;
        }
        else if (field == 5)
        {
            OnnxTensor tensor;
            std::string name;
            if (! parseTensor (begin, stop, tensor, name))
                return false;
            if (! name.empty())
            {
                auto found = initializers.find (name);
                if (found != initializers.end())
                    found->second = std::move (tensor);
                else if (initializers.size() >= kMaxInitializers)
                    return false;
                else
                    initializers.emplace (std::move (name), std::move (tensor));
            }
        }
        else
        {
            if (inputs.size() >= kMaxGraphInputs || ! parseValueInfo (begin, stop))
                return false;
        }
    }
    return true;
}

bool OnnxGraph::parseNode (const uint8_t* p, const uint8_t* end)
{
    OnnxNode node;
    attributeTensor = {};
    size_t attributeCount = 0;

    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        if (wireType != kLengthDelimited || field < 1 || field > 5)
        {
            if (! skipField (p, end, wireType))
                return false;
            continue;
        }

        switch (field)
        {
            case 1:
            case 2:
            {
                auto& names = field == 1 ? node.inputs : node.outputs;
                if (names.size() >= kMaxNodeIo)
                    return false;
                names.emplace_back();
                if (! readString (p, end, names.back()))
                    return false;
                break;
            }
            case 3:
                if (! readString (p, end, node.name))
                    return false;
                break;
            case 4:
                if (! readString (p, end, node.opType))
                    return false;
                break;
            default:
            {
                const uint8_t* begin = nullptr;
                const uint8_t* stop = nullptr;
                if (++attributeCount > kMaxNodeAttributes || ! readRange (p, end, begin, stop)
                    || ! parseAttribute (begin, stop, node))
                    return false;
                break;
            }
        }
    }

    // Constant values become initializers named after the tensor they produce, so that the
    // checker and the back ends find scale tensors the same way whichever form the exporter chose.
    if (node.opType == "Constant" && ! node.outputs.empty() && ! attributeTensor.empty())
    {
        auto found = initializers.find (node.outputs.front());
        if (found != initializers.end())
            found->second = std::move (attributeTensor);
        else if (initializers.size() >= kMaxInitializers)
            return false;
        else
            initializers.emplace (node.outputs.front(), std::move (attributeTensor));
    }
    attributeTensor = {};
    nodes.push_back (std::move (node));
    return true;
}

bool OnnxGraph::parseAttribute (const uint8_t* p, const uint8_t* end, OnnxNode& node)
{
    std::string name;
    bool hasInt = false;
    int64_t intValue = 0;
    std::vector<int64_t> ints;

    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        if (field == 1 && wireType == kLengthDelimited)
        {
            if (! readString (p, end, name))
                return false;
        }
        else if (field == 3 && wireType == kVarint)
        {
            uint64_t v = 0;
            if (! readVarint (p, end, v))
                return false;
            intValue = int64_t (v);
            hasInt = true;
        }
        else if (field == 5 && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            OnnxTensor tensor;
            std::string ignoredName;
            if (! readRange (p, end, begin, stop) || ! parseTensor (begin, stop, tensor, ignoredName))
                return false;
            attributeTensor = std::move (tensor);
        }
        else if (field == 8 && (wireType == kVarint || wireType == kLengthDelimited))
        {
            // Every value takes at least one byte, so the list cannot outgrow the message.
            if (! readInt64s (p, end, wireType, ints, SIZE_MAX))
                return false;
        }
        else if (! skipField (p, end, wireType))
        {
            return false;
        }
    }

    if (hasInt)
        node.intAttributes[name] = intValue;
    if (! ints.empty())
        node.intListAttributes[name] = std::move (ints);
    return true;
}

bool OnnxGraph::parseTensor (const uint8_t* p, const uint8_t* end, OnnxTensor& tensor, std::string& name)
{
    int64_t dataType = kFloatType;

    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        if (field == 1 && (wireType == kVarint || wireType == kLengthDelimited))
        {
            if (! readInt64s (p, end, wireType, tensor.dims, kMaxDims))
                return false;
        }
        else if (field == 2 && wireType == kVarint)
        {
            uint64_t v = 0;
            if (! readVarint (p, end, v))
                return false;
            dataType = int64_t (v);
        }
        else if (field == 4 && wireType == kFixed32)
        {
            if (end - p < 4)
                return false;
            tensor.data.push_back (floatFromLittleEndian (p));
            p += 4;
        }
        else if (field == 4 && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            if (! readRange (p, end, begin, stop))
                return false;
            const size_t count = size_t (stop - begin) / 4;
            tensor.data.reserve (tensor.data.size() + count);
            for (size_t i = 0; i < count; ++i)
                tensor.data.push_back (floatFromLittleEndian (begin + 4 * i));
        }
        else if (field == 8 && wireType == kLengthDelimited)
        {
            if (! readString (p, end, name))
                return false;
        }
        else if (field == 9 && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            if (! readRange (p, end, begin, stop))
                return false;
            const size_t length = size_t (stop - begin);
            if (dataType == kFloatType)
            {
                tensor.data.assign (length / 4, 0.0f);
                for (size_t i = 0; i < tensor.data.size(); ++i)
                    tensor.data[i] = floatFromLittleEndian (begin + 4 * i);
            }
            else if (dataType == kInt64Type)
            {
                tensor.data.reserve (tensor.data.size() + length / 8);
                for (size_t i = 0; i + 8 <= length; i += 8)
                    tensor.data.push_back (float (int64FromLittleEndian (begin + i)));
            }
        }
        else if (! skipField (p, end, wireType))
        {
            return false;
        }
    }
    return true;
}

namespace
{

// TypeProto -> tensor_type (1) -> shape (2) -> dim (1) -> dim_value (0). A dim without a
// value (symbolic or unknown) is -1. A repeated singular message replaces the earlier one.
bool readShapeDims (const uint8_t* p, const uint8_t* end, std::vector<int64_t>& dims)
{
    dims.clear();
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;
        if (field != 1 || wireType != kLengthDelimited)
        {
            if (! OnnxGraph::skipField (p, end, wireType))
                return false;
            continue;
        }

        const uint8_t* q = nullptr;
        const uint8_t* stop = nullptr;
        if (! readRange (p, end, q, stop) || dims.size() >= OnnxGraph::kMaxDims)
            return false;
        int64_t value = -1;
        while (q < stop)
        {
            uint64_t dimField = 0;
            uint32_t dimWire = 0;
            if (! readKey (q, stop, dimField, dimWire))
                return false;
            if (dimField == 1 && dimWire == kVarint)
            {
                uint64_t v = 0;
                if (! readVarint (q, stop, v))
                    return false;
                value = int64_t (v);
            }
            else if (! OnnxGraph::skipField (q, stop, dimWire))
            {
                return false;
            }
        }
        dims.push_back (value);
    }
    return true;
}

// Finds the last occurrence of a length-delimited field and hands its range to read; other
// fields are skipped. Used for the singular message fields on the way down to the shape.
template <typename Reader>
bool readSingularMessage (const uint8_t* p, const uint8_t* end, uint64_t wantedField, Reader&& read)
{
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;
        if (field == wantedField && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            if (! readRange (p, end, begin, stop) || ! read (begin, stop))
                return false;
        }
        else if (! OnnxGraph::skipField (p, end, wireType))
        {
            return false;
        }
    }
    return true;
}

} // namespace

bool OnnxGraph::parseValueInfo (const uint8_t* p, const uint8_t* end)
{
    OnnxValueInfo info;
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;

        if (field == 1 && wireType == kLengthDelimited)
        {
            if (! readString (p, end, info.name))
                return false;
        }
        else if (field == 2 && wireType == kLengthDelimited)
        {
            const uint8_t* begin = nullptr;
            const uint8_t* stop = nullptr;
            if (! readRange (p, end, begin, stop))
                return false;
            info.dims.clear();
            const bool ok = readSingularMessage (begin, stop, 1, [&] (const uint8_t* tb, const uint8_t* te) {
                info.dims.clear();
                return readSingularMessage (tb, te, 2, [&] (const uint8_t* sb, const uint8_t* se) {
                    return readShapeDims (sb, se, info.dims);
                });
            });
            if (! ok)
                return false;
        }
        else if (! skipField (p, end, wireType))
        {
            return false;
        }
    }
    inputs.push_back (std::move (info));
    return true;
}

const OnnxTensor* OnnxGraph::findInitializer (const std::string& name) const
{
    const auto found = initializers.find (name);
    return found != initializers.end() ? &found->second : nullptr;
}

const OnnxValueInfo* OnnxGraph::findInput (const std::string& name) const
{
    for (const auto& input : inputs)
        if (input.name == name)
            return &input;
    return nullptr;
}

} // namespace quillfen::gpu
