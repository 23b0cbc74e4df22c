#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/resources/ChaCha20.h"

namespace
{
std::vector<uint8_t> fromHex (const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back ((uint8_t) std::stoi (text.substr (i, 2), nullptr, 16));
    return bytes;
}

std::array<uint8_t, 32> sequentialKey()
{
    std::array<uint8_t, 32> key {};
    for (int i = 0; i < 32; ++i)
        key[(size_t) i] = (uint8_t) i;
    return key;
}
} // namespace

// RFC 8439 section 2.3.2: the block function with counter 1.
TEST (ChaCha20Test, BlockFunctionVector)
{
    const uint32_t state[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                 0x00000001, 0x09000000, 0x4a000000, 0x00000000 };
    uint8_t out[64];
    aureline::chacha20Block (state, out);
    const auto expected = fromHex ("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                                   "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ (std::vector<uint8_t> (out, out + 64), expected);
}

// RFC 8439 section 2.4.2: encryption starting at counter 1, 114 bytes (a partial last block);
// applying the key stream again restores the text.
TEST (ChaCha20Test, EncryptionVectorAndRoundTrip)
{
    const std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                              "future, sunscreen would be it.";
    const auto key = sequentialKey();
    const auto nonce = fromHex ("000000000000004a00000000");
    std::vector<uint8_t> data (plain.begin(), plain.end());

    aureline::chacha20Xor (data.data(), data.size(), key.data(), nonce.data());
    EXPECT_EQ (data, fromHex ("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                              "5af90bbf74a35be6b40b8eedf2785e42874d"));

    aureline::chacha20Xor (data.data(), data.size(), key.data(), nonce.data());
    EXPECT_EQ (std::string (data.begin(), data.end()), plain);
}

// 65 bytes take two blocks: bytes 0..63 from counter 1 and byte 64 from counter 2.
TEST (ChaCha20Test, SecondBlockUsesNextCounter)
{
    const auto key = sequentialKey();
    const auto nonce = fromHex ("000000090000004a00000000");
    std::vector<uint8_t> data (65, 0);
    aureline::chacha20Xor (data.data(), data.size(), key.data(), nonce.data());

    uint32_t state[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
    for (int i = 0; i < 8; ++i)
        std::memcpy (&state[4 + i], key.data() + 4 * i, 4);
    for (int i = 0; i < 3; ++i)
        std::memcpy (&state[13 + i], nonce.data() + 4 * i, 4);
    uint8_t block[64];

    state[12] = 1;
    aureline::chacha20Block (state, block);
    EXPECT_EQ (std::vector<uint8_t> (data.begin(), data.begin() + 64), std::vector<uint8_t> (block, block + 64));

    state[12] = 2;
    aureline::chacha20Block (state, block);
    EXPECT_EQ (data[64], block[0]);
}
