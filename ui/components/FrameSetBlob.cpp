#include "ui/components/FrameSetBlob.h"

#include <cstring>

namespace Gui
{

namespace
{
    std::uint32_t readU32 (const unsigned char* p)
    {
        return static_cast<std::uint32_t> (p[0])
             | static_cast<std::uint32_t> (p[1]) << 8
             | static_cast<std::uint32_t> (p[2]) << 16
             | static_cast<std::uint32_t> (p[3]) << 24;
    }

    std::int32_t readI32 (const unsigned char* p)
    {
        const auto u = readU32 (p);
        std::int32_t s;
        std::memcpy (&s, &u, sizeof s);
        return s;
    }
}

FrameSetBlob FrameSetBlob::parse (const void* data, std::size_t size)
{
    FrameSetBlob blob;
    const auto* bytes = static_cast<const unsigned char*> (data);
    if (bytes == nullptr || size < headerSize || std::memcmp (bytes, "QFS1", 4) != 0)
        return blob;

    const auto count = readU32 (bytes + 4);
    const auto width = readI32 (bytes + 8);
    const auto height = readI32 (bytes + 12);
    if (count < 1 || count > maxFrames || width <= 0 || height <= 0
        || size < headerSize + entrySize * count)
        return blob;

    std::vector<Entry> entries (count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto* entry = bytes + headerSize + entrySize * i;
        const auto offset = readU32 (entry);
        const auto length = readU32 (entry + 4);
        // Written so that neither side can overflow: offset <= size first, then the rest.
        if (offset > size || length > size - offset)
            return blob;
        entries[i] = { offset, length };
    }

    blob.frameWidth = width;
    blob.frameHeight = height;
    blob.entries = std::move (entries);
    return blob;
}

} // namespace Gui
