#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace aureline
{

/** The deciphered content of one model resource file (an ONNX model), owned by the caller.
    Empty ({null, 0}) when the file could not be read. */
struct ResourceBytes
{
    std::unique_ptr<uint8_t[]> data;
    size_t length = 0;

    explicit operator bool() const noexcept { return data != nullptr; }
};

/** Size of the buffer `lookupResourceKey` fills; callers wipe it right after `readResourceFile`. */
constexpr size_t resourceKeyBufferSize = 65;

/** The first eight bytes of every resource file: "re8hXOo" and the format byte 1. */
constexpr uint8_t resourceFileMagic[8] = { 'r', 'e', '8', 'h', 'X', 'O', 'o', 0x01 };

/** Writes the unscrambled key material of a lookup name ("common1", "table", ...) and a
    terminating zero into `buffer`. An unknown or null name leaves an empty text and returns false. */
bool lookupResourceKey (const char* lookupName, char buffer[resourceKeyBufferSize]) noexcept;

/** Reads and deciphers one resource file: the 8-byte magic, then the ChaCha20-enciphered model
    up to the end of the file. The key comes from `keyMaterial` (a zero-terminated text from
    `lookupResourceKey`), the nonce from the path's base name. Any failure (missing or
    unreadable file, 8 bytes or fewer, 2 GiB or more, short read, wrong magic, no memory) gives
    {null, 0} and reports nothing. A wrong key is not noticed here: the bytes are then simply
    not a model. Housekeeping thread: allocates and does file I/O. */
ResourceBytes readResourceFile (const char* path, const char* keyMaterial);

/** SHA-256 of key material (up to its first zero byte, at most 64 bytes), separator, the
    48-character text, separator, the 40-character text. */
void deriveResourceKey (const char* keyMaterial, uint8_t key[32]) noexcept;

/** The first 12 bytes of SHA-256 of the 21-character prefix followed by the base name. */
void deriveResourceNonce (const char* baseName, uint8_t nonce[12]) noexcept;

} // namespace aureline
