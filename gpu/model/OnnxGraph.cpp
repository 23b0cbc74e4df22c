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

namespace
{

// What a message reader did with one field.
enum class FieldRead
{
    read,   // it took the value (the cursor is past it)
    skip,   // not a field it takes: skipped, whatever its wire type
    failed  // the value is malformed or breaks a limit
};

FieldRead readIf (bool ok)
{
    return ok ? FieldRead::read : FieldRead::failed;
}

// Walks the fields of one message in [p, end), handing each key to `read` (field number, wire
// type, the cursor at the value, the end of the message). False on a malformed key or value.
template <typename Reader>
bool forEachField (const uint8_t* p, const uint8_t* end, Reader&& read)
{
    while (p < end)
    {
        uint64_t field = 0;
        uint32_t wireType = 0;
        if (! readKey (p, end, field, wireType))
            return false;
        const FieldRead result = read (field, wireType, p, end);
        if (result == FieldRead::failed)
            return false;
        if (result == FieldRead::skip && ! OnnxGraph::skipField (p, end, wireType))
            return false;
    }
    return true;
}

// A length-delimited value read as the byte range of an embedded message, handed to `parse`.
template <typename Parser>
FieldRead readMessage (const uint8_t*& p, const uint8_t* end, Parser&& parse)
{
    const uint8_t* begin = nullptr;
    const uint8_t* stop = nullptr;
    return readIf (readRange (p, end, begin, stop) && parse (begin, stop));
}

} // namespace

bool OnnxGraph::parseModel (const uint8_t* bytes, size_t length)
{
    initializers.clear();
    nodes.clear();
    inputs.clear();
    attributeTensor = {};

    if (bytes == nullptr || length == 0 || length > kMaxModelBytes)
        return false;

    const bool ok = forEachField (bytes, bytes + length, [this] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* end) {
        if (field != 7 || wireType != kLengthDelimited)
            return FieldRead::skip;
        return readMessage (p, end, [this] (const uint8_t* b, const uint8_t* e) { return parseGraph (b, e); });
    });
    return ok && ! nodes.empty();
}

bool OnnxGraph::parseGraph (const uint8_t* begin, const uint8_t* end)
{
    return forEachField (begin, end, [this] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (wireType != kLengthDelimited || (field != 1 && field != 5 && field != 11))
            return FieldRead::skip;

        return readMessage (p, stop, [this, field] (const uint8_t* b, const uint8_t* e) {
            if (field == 1)
                return nodes.size() < kMaxNodes && parseNode (b, e);
            if (field == 11)
                return inputs.size() < kMaxGraphInputs && parseValueInfo (b, e);

            OnnxTensor tensor;
            std::string name;
            if (! parseTensor (b, e, tensor, name))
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
            return true;
        });
    });
}

bool OnnxGraph::parseNode (const uint8_t* begin, const uint8_t* end)
{
    OnnxNode node;
    attributeTensor = {};
    size_t attributeCount = 0;

    const bool ok = forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (wireType != kLengthDelimited || field < 1 || field > 5)
            return FieldRead::skip;

        switch (field)
        {
            case 1:
            case 2:
            {
                auto& names = field == 1 ? node.inputs : node.outputs;
                if (names.size() >= kMaxNodeIo)
                    return FieldRead::failed;
                names.emplace_back();
                return readIf (readString (p, stop, names.back()));
            }
            case 3:
                return readIf (readString (p, stop, node.name));
            case 4:
                return readIf (readString (p, stop, node.opType));
            default:
                if (++attributeCount > kMaxNodeAttributes)
                    return FieldRead::failed;
                return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) { return parseAttribute (b, e, node); });
        }
    });
    if (! ok)
        return false;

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

bool OnnxGraph::parseAttribute (const uint8_t* begin, const uint8_t* end, OnnxNode& node)
{
    std::string name;
    bool hasInt = false;
    int64_t intValue = 0;
    std::vector<int64_t> ints;

    const bool ok = forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (field == 1 && wireType == kLengthDelimited)
            return readIf (readString (p, stop, name));
        if (field == 3 && wireType == kVarint)
        {
            uint64_t v = 0;
            if (! readVarint (p, stop, v))
                return FieldRead::failed;
            intValue = int64_t (v);
            hasInt = true;
            return FieldRead::read;
        }
        if (field == 5 && wireType == kLengthDelimited)
            return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) {
                OnnxTensor tensor;
                std::string ignoredName;
                if (! parseTensor (b, e, tensor, ignoredName))
                    return false;
                attributeTensor = std::move (tensor);
                return true;
            });
        // Every value takes at least one byte, so the list cannot outgrow the message.
        if (field == 8 && (wireType == kVarint || wireType == kLengthDelimited))
            return readIf (readInt64s (p, stop, wireType, ints, SIZE_MAX));
        return FieldRead::skip;
    });
    if (! ok)
        return false;

    if (hasInt)
        node.intAttributes[name] = intValue;
    if (! ints.empty())
        node.intListAttributes[name] = std::move (ints);
    return true;
}

bool OnnxGraph::parseTensor (const uint8_t* begin, const uint8_t* end, OnnxTensor& tensor, std::string& name)
{
    int64_t dataType = kFloatType;

    return forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (field == 1 && (wireType == kVarint || wireType == kLengthDelimited))
            return readIf (readInt64s (p, stop, wireType, tensor.dims, kMaxDims));
        if (field == 2 && wireType == kVarint)
        {
            uint64_t v = 0;
            if (! readVarint (p, stop, v))
                return FieldRead::failed;
            dataType = int64_t (v);
            return FieldRead::read;
        }
        if (field == 4 && wireType == kFixed32)
        {
            if (stop - p < 4)
                return FieldRead::failed;
            tensor.data.push_back (floatFromLittleEndian (p));
            p += 4;
            return FieldRead::read;
        }
        if (field == 4 && wireType == kLengthDelimited)
            return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) {
                const size_t count = size_t (e - b) / 4;
                tensor.data.reserve (tensor.data.size() + count);
                for (size_t i = 0; i < count; ++i)
                    tensor.data.push_back (floatFromLittleEndian (b + 4 * i));
                return true;
            });
        if (field == 8 && wireType == kLengthDelimited)
            return readIf (readString (p, stop, name));
        if (field == 9 && wireType == kLengthDelimited)
            return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) {
                const size_t length = size_t (e - b);
                if (dataType == kFloatType)
                {
                    tensor.data.assign (length / 4, 0.0f);
                    for (size_t i = 0; i < tensor.data.size(); ++i)
                        tensor.data[i] = floatFromLittleEndian (b + 4 * i);
                }
                else if (dataType == kInt64Type)
                {
                    tensor.data.reserve (tensor.data.size() + length / 8);
                    for (size_t i = 0; i + 8 <= length; i += 8)
                        tensor.data.push_back (float (int64FromLittleEndian (b + i)));
                }
                return true;
            });
        return FieldRead::skip;
    });
}

namespace
{

// TypeProto -> tensor_type (1) -> shape (2) -> dim (1) -> dim_value (0). A dim without a
// value (symbolic or unknown) is -1. A repeated singular message replaces the earlier one.
bool readShapeDims (const uint8_t* begin, const uint8_t* end, std::vector<int64_t>& dims)
{
    dims.clear();
    return forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (field != 1 || wireType != kLengthDelimited)
            return FieldRead::skip;
        if (dims.size() >= OnnxGraph::kMaxDims)
            return FieldRead::failed;
        return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) {
            int64_t value = -1;
            const bool ok = forEachField (b, e, [&] (uint64_t dimField, uint32_t dimWire, const uint8_t*& q, const uint8_t* dimEnd) {
                if (dimField != 1 || dimWire != kVarint)
                    return FieldRead::skip;
                uint64_t v = 0;
                if (! readVarint (q, dimEnd, v))
                    return FieldRead::failed;
                value = int64_t (v);
                return FieldRead::read;
            });
            dims.push_back (value);
            return ok;
        });
    });
}

// Finds the last occurrence of a length-delimited field and hands its range to read; other
// fields are skipped. Used for the singular message fields on the way down to the shape.
template <typename Reader>
bool readSingularMessage (const uint8_t* begin, const uint8_t* end, uint64_t wantedField, Reader&& read)
{
    return forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (field != wantedField || wireType != kLengthDelimited)
            return FieldRead::skip;
        return readMessage (p, stop, read);
    });
}

} // namespace

bool OnnxGraph::parseValueInfo (const uint8_t* begin, const uint8_t* end)
{
    OnnxValueInfo info;
    const bool ok = forEachField (begin, end, [&] (uint64_t field, uint32_t wireType, const uint8_t*& p, const uint8_t* stop) {
        if (field == 1 && wireType == kLengthDelimited)
            return readIf (readString (p, stop, info.name));
        if (field == 2 && wireType == kLengthDelimited)
            return readMessage (p, stop, [&] (const uint8_t* b, const uint8_t* e) {
                info.dims.clear();
                return readSingularMessage (b, e, 1, [&] (const uint8_t* tb, const uint8_t* te) {
                    info.dims.clear();
                    return readSingularMessage (tb, te, 2, [&] (const uint8_t* sb, const uint8_t* se) {
                        return readShapeDims (sb, se, info.dims);
                    });
                });
            });
        return FieldRead::skip;
    });
    if (! ok)
        return false;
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
