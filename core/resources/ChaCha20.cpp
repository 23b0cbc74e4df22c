#include "core/resources/ChaCha20.h"

#include "core/resources/Sha256.h"

namespace aureline
{
namespace
{
    inline uint32_t rotateLeft (uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

    inline void quarterRound (uint32_t* x, int a, int b, int c, int d) noexcept
    {
        x[a] += x[b]; x[d] ^= x[a]; x[d] = rotateLeft (x[d], 16);
        x[c] += x[d]; x[b] ^= x[c]; x[b] = rotateLeft (x[b], 12);
        x[a] += x[b]; x[d] ^= x[a]; x[d] = rotateLeft (x[d], 8);
        x[c] += x[d]; x[b] ^= x[c]; x[b] = rotateLeft (x[b], 7);
    }

    inline uint32_t readLittleEndian (const uint8_t* p) noexcept
    {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
    }
}

void chacha20Block (const uint32_t state[16], uint8_t out[64]) noexcept
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = state[i];

    for (int round = 0; round < 10; ++round)
    {
        quarterRound (x, 0, 4, 8, 12);
        quarterRound (x, 1, 5, 9, 13);
        quarterRound (x, 2, 6, 10, 14);
        quarterRound (x, 3, 7, 11, 15);
        quarterRound (x, 0, 5, 10, 15);
        quarterRound (x, 1, 6, 11, 12);
        quarterRound (x, 2, 7, 8, 13);
        quarterRound (x, 3, 4, 9, 14);
    }

    for (int i = 0; i < 16; ++i)
    {
        const uint32_t word = x[i] + state[i];
        out[4 * i] = (uint8_t) word;
        out[4 * i + 1] = (uint8_t) (word >> 8);
        out[4 * i + 2] = (uint8_t) (word >> 16);
        out[4 * i + 3] = (uint8_t) (word >> 24);
    }
    secureZero (x, sizeof (x));
}

void chacha20Xor (uint8_t* data, size_t length, const uint8_t key[32], const uint8_t nonce[12]) noexcept
{
    uint32_t state[16] = { 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574 };
    for (int i = 0; i < 8; ++i)
        state[4 + i] = readLittleEndian (key + 4 * i);
    state[12] = 1;
    for (int i = 0; i < 3; ++i)
        state[13 + i] = readLittleEndian (nonce + 4 * i);

    uint8_t keyStream[64];
    for (size_t offset = 0; offset < length; offset += 64)
    {
        chacha20Block (state, keyStream);
        const size_t n = length - offset < 64 ? length - offset : 64;
        for (size_t i = 0; i < n; ++i)
            data[offset + i] ^= keyStream[i];
        ++state[12];
    }

    secureZero (keyStream, sizeof (keyStream));
    secureZero (state, sizeof (state));
}

} // namespace aureline
