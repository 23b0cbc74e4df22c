#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Gui
{

/** The table of a frame-set blob, read without looking at the pictures.

    Layout (little-endian, offsets from the blob's first byte): "QFS1", uint32 frame count N,
    int32 frame width, int32 frame height, then N entries of uint32 offset and uint32 size of one
    PNG each. Valid when the blob holds the header and the whole table, 1 <= N <= 4096, width and
    height are positive and every payload lies inside the blob (it may be empty and may end at the
    blob's last byte; payloads may come in any order, overlap or leave gaps).

    Plain C++ with no framework, so the fuzzer can take it alone. */
struct FrameSetBlob
{
    static constexpr std::uint32_t maxFrames = 4096;
    static constexpr std::size_t headerSize = 16;
    static constexpr std::size_t entrySize = 8;

    struct Entry
    {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };

    int frameWidth = 0;
    int frameHeight = 0;
    std::vector<Entry> entries;   // empty when the blob is invalid

    bool isValid() const { return ! entries.empty(); }

    /** Never reads outside [data, data + size); a null pointer or an invalid blob gives an
        empty table. */
    static FrameSetBlob parse (const void* data, std::size_t size);
};

} // namespace Gui
