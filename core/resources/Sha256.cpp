#include "core/resources/Sha256.h"

#include <cstring>

namespace aureline
{
namespace
{
    constexpr uint32_t roundConstants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
    };

    inline uint32_t rotateRight (uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }
}

void secureZero (void* data, size_t length) noexcept
{
    auto* p = static_cast<volatile uint8_t*> (data);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0;
}

Sha256::Sha256() noexcept { reset(); }

Sha256::~Sha256() { wipe(); }

void Sha256::reset() noexcept
{
    static constexpr uint32_t initial[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    std::memcpy (h, initial, sizeof (h));
    pendingLength = 0;
    totalLength = 0;
}

void Sha256::wipe() noexcept
{
    secureZero (h, sizeof (h));
    secureZero (pending, sizeof (pending));
    pendingLength = 0;
    totalLength = 0;
}

void Sha256::compress (const uint8_t block[64]) noexcept
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t) block[4 * i] << 24 | (uint32_t) block[4 * i + 1] << 16
             | (uint32_t) block[4 * i + 2] << 8 | (uint32_t) block[4 * i + 3];
    for (int i = 16; i < 64; ++i)
    {
        const uint32_t s0 = rotateRight (w[i - 15], 7) ^ rotateRight (w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotateRight (w[i - 2], 17) ^ rotateRight (w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i)
    {
        const uint32_t s1 = rotateRight (e, 6) ^ rotateRight (e, 11) ^ rotateRight (e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = k + s1 + choose + roundConstants[i] + w[i];
        const uint32_t s0 = rotateRight (a, 2) ^ rotateRight (a, 13) ^ rotateRight (a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += k;

    // The message schedule is derived from secret input.
    secureZero (w, sizeof (w));
}

void Sha256::update (const void* data, size_t length) noexcept
{
    const auto* bytes = static_cast<const uint8_t*> (data);
    totalLength += length;

    if (pendingLength > 0)
    {
        const size_t take = length < 64 - pendingLength ? length : 64 - pendingLength;
        std::memcpy (pending + pendingLength, bytes, take);
        pendingLength += take;
        bytes += take;
        length -= take;
        if (pendingLength < 64)
            return;
        compress (pending);
        pendingLength = 0;
    }

    for (; length >= 64; bytes += 64, length -= 64)
        compress (bytes);

    if (length > 0)
    {
        std::memcpy (pending, bytes, length);
        pendingLength = length;
    }
}

void Sha256::finish (uint8_t digest[digestSize]) noexcept
{
    const uint64_t bitLength = totalLength * 8;
    pending[pendingLength++] = 0x80;
    if (pendingLength > 56)
    {
        std::memset (pending + pendingLength, 0, 64 - pendingLength);
        compress (pending);
        pendingLength = 0;
    }
    std::memset (pending + pendingLength, 0, 56 - pendingLength);
    for (int i = 0; i < 8; ++i)
        pending[56 + i] = (uint8_t) (bitLength >> (56 - 8 * i));
    compress (pending);

    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = (uint8_t) (h[i] >> (24 - 8 * j));

    wipe();
    reset();
}

void sha256 (const void* data, size_t length, uint8_t digest[Sha256::digestSize]) noexcept
{
    Sha256 hash;
    hash.update (data, length);
    hash.finish (digest);
}

} // namespace aureline
