// libFuzzer target for the frame-set blob's header and table (ui/components/FrameSetBlob.cpp).
// Besides crashes and sanitizer reports it traps when an accepted table breaks what the frame
// set relies on: every payload inside the blob, the counts and sizes in range, and an invalid
// blob left wholly empty. Each payload's first and last byte are read, so an entry that points
// outside the buffer shows up under the address sanitizer.
//   FRAMESET_FUZZ_SEEDS=<folder> build-fuzz/FrameSetBlobFuzzer   (writes a few valid blobs, exits)

#include "ui/components/FrameSetBlob.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Gui::FrameSetBlob;

namespace
{

void require (bool condition)
{
    if (! condition)
        __builtin_trap();
}

std::vector<uint8_t> seedBlob (uint32_t frames, uint32_t payloadSize)
{
    std::vector<uint8_t> blob (16 + 8 * frames);
    std::memcpy (blob.data(), "QFS1", 4);
    const uint32_t header[] = { frames, 320, 320 };
    std::memcpy (blob.data() + 4, header, sizeof header);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const uint32_t entry[] = { static_cast<uint32_t> (blob.size()), payloadSize };
        std::memcpy (blob.data() + 16 + 8 * i, entry, sizeof entry);
        blob.insert (blob.end(), payloadSize, static_cast<uint8_t> (i));
    }
    return blob;
}

void writeSeeds (const char* folder)
{
    const struct { uint32_t frames, payload; } seeds[] = { { 1, 0 }, { 1, 8 }, { 3, 5 }, { 65, 2 } };
    for (const auto& s : seeds)
    {
        const auto blob = seedBlob (s.frames, s.payload);
        const auto path = std::string (folder) + "/seed-" + std::to_string (s.frames) + "-" + std::to_string (s.payload) + ".bin";
        if (FILE* f = std::fopen (path.c_str(), "wb"))
        {
            std::fwrite (blob.data(), 1, blob.size(), f);
            std::fclose (f);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    if (const char* folder = std::getenv ("FRAMESET_FUZZ_SEEDS"))
    {
        writeSeeds (folder);
        std::exit (0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto table = FrameSetBlob::parse (data, size);
    if (! table.isValid())
    {
        require (table.frameWidth == 0 && table.frameHeight == 0);
        return 0;
    }

    require (table.entries.size() <= FrameSetBlob::maxFrames);
    require (table.frameWidth > 0 && table.frameHeight > 0);
    require (size >= FrameSetBlob::headerSize + FrameSetBlob::entrySize * table.entries.size());
    volatile uint8_t sink = 0;
    for (const auto& e : table.entries)
    {
        require (e.offset <= size && e.size <= size - e.offset);
        if (e.size > 0)
            sink = static_cast<uint8_t> (sink ^ data[e.offset] ^ data[e.offset + e.size - 1]);
    }
    (void) sink;
    return 0;
}
