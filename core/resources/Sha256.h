#pragma once

#include <cstddef>
#include <cstdint>

namespace aureline
{

/** SHA-256 (FIPS 180-4), fed in chunks. The resource-file key and nonce are hashed from texts
    that are never assembled in one buffer, so the secret parts never sit next to each other in
    memory. The destructor and `finish` wipe the internal state. */
class Sha256
{
public:
    static constexpr size_t digestSize = 32;

    Sha256() noexcept;
    ~Sha256();

    Sha256 (const Sha256&) = delete;
    Sha256& operator= (const Sha256&) = delete;

    void update (const void* data, size_t length) noexcept;

    /** Writes the digest and wipes the state; the object then starts over as if new. */
    void finish (uint8_t digest[digestSize]) noexcept;

private:
    void reset() noexcept;
    void wipe() noexcept;
    void compress (const uint8_t block[64]) noexcept;

    uint32_t h[8];
    uint8_t pending[64];
    size_t pendingLength = 0;
    uint64_t totalLength = 0;
};

/** One-shot SHA-256 of `length` bytes. */
void sha256 (const void* data, size_t length, uint8_t digest[Sha256::digestSize]) noexcept;

/** Overwrites memory with zeros in a way the optimiser may not drop, for key texts and scratch. */
void secureZero (void* data, size_t length) noexcept;

} // namespace aureline
