#pragma once

#include <cstddef>
#include <cstdint>

namespace aureline
{

/** The ChaCha20 block function (RFC 8439): 10 double rounds over a copy of the 16-word state,
    the input added word by word, written out little-endian. */
void chacha20Block (const uint32_t state[16], uint8_t out[64]) noexcept;

/** XORs the ChaCha20 key stream over `data` in place, block counter starting at 1 (the RFC 8439
    encryption convention). Applying it twice restores the data. The 32-bit counter limits one
    call to 256 GiB, far above any resource file. Key stream and state are wiped afterwards. */
void chacha20Xor (uint8_t* data, size_t length, const uint8_t key[32], const uint8_t nonce[12]) noexcept;

} // namespace aureline
