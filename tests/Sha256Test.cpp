#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/resources/Sha256.h"

using aureline::Sha256;

namespace
{
std::string hex (const uint8_t* bytes, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += { digits[bytes[i] >> 4], digits[bytes[i] & 15] };
    return s;
}

std::string oneShot (const std::string& text)
{
    uint8_t digest[Sha256::digestSize];
    aureline::sha256 (text.data(), text.size(), digest);
    return hex (digest, sizeof (digest));
}
} // namespace

// The FIPS 180-4 examples (one block, empty, two blocks), plus the lengths around the padding
// boundary where the length field no longer fits the last block (55, 56, 64 bytes).
TEST (Sha256Test, KnownDigests)
{
    const struct
    {
        std::string input;
        const char* digest;
    } cases[] = {
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string (55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318" },
        { std::string (56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a" },
        { std::string (64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (oneShot (c.input), c.digest) << "input of " << c.input.size() << " bytes";
}

// Fed in uneven chunks that straddle block boundaries, the digest is the one-shot digest; the
// FIPS million-'a' message checks long inputs and 64-bit length encoding.
TEST (Sha256Test, ChunkedFeedingMatchesOneShot)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += (char) ('a' + (i * 7) % 26);

    for (size_t chunk : { 1u, 3u, 63u, 64u, 65u, 127u })
    {
        Sha256 hash;
        for (size_t at = 0; at < text.size(); at += chunk)
            hash.update (text.data() + at, std::min (chunk, text.size() - at));
        uint8_t digest[Sha256::digestSize];
        hash.finish (digest);
        EXPECT_EQ (hex (digest, sizeof (digest)), oneShot (text)) << "chunks of " << chunk;
    }

    Sha256 hash;
    const std::string thousand (1000, 'a');
    for (int i = 0; i < 1000; ++i)
        hash.update (thousand.data(), thousand.size());
    uint8_t digest[Sha256::digestSize];
    hash.finish (digest);
    EXPECT_EQ (hex (digest, sizeof (digest)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // finish() starts the object over.
    hash.update ("abc", 3);
    hash.finish (digest);
    EXPECT_EQ (hex (digest, sizeof (digest)), oneShot ("abc"));
}
