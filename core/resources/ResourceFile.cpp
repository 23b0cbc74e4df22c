#include "core/resources/ResourceFile.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "ResourceKeys.h"
#include "core/resources/ChaCha20.h"
#include "core/resources/Sha256.h"

namespace aureline
{
namespace
{
    // The clear texts exist only in short-lived scratch buffers that are wiped before return.
    size_t unscramble (const resourcekeys::ScrambledText& text, uint8_t* out) noexcept
    {
        // Read through volatile so the optimiser cannot fold the clear text into the binary.
        const unsigned salt = *static_cast<const volatile uint8_t*> (&text.salt);
        for (unsigned i = 0; i < text.length; ++i)
        {
            const unsigned mask = ((salt + 0x35u * (i + 1)) ^ (i * 0x1Bu + (salt >> 3))) & 0xFFu;
            out[i] = (uint8_t) (text.bytes[i] ^ mask);
        }
        return text.length;
    }

    void hashScrambled (Sha256& hash, const resourcekeys::ScrambledText& text) noexcept
    {
        uint8_t clear[sizeof (text.bytes)];
        hash.update (clear, unscramble (text, clear));
        secureZero (clear, sizeof (clear));
    }

    const char* baseNameOf (const char* path) noexcept
    {
        const char* base = path;
        for (const char* p = path; *p != 0; ++p)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        return base;
    }

    struct FileCloser
    {
        void operator() (std::FILE* f) const noexcept { std::fclose (f); }
    };
}

bool lookupResourceKey (const char* lookupName, char buffer[resourceKeyBufferSize]) noexcept
{
    if (buffer == nullptr)
        return false;
    buffer[0] = 0;
    if (lookupName == nullptr)
        return false;

    for (const auto& entry : resourcekeys::keyMaterial)
    {
        if (std::strcmp (entry.name, lookupName) != 0)
            continue;
        const size_t length = unscramble (entry, reinterpret_cast<uint8_t*> (buffer));
        buffer[length] = 0;
        return true;
    }
    return false;
}

void deriveResourceKey (const char* keyMaterial, uint8_t key[32]) noexcept
{
    Sha256 hash;
    if (keyMaterial != nullptr)
        hash.update (keyMaterial, strnlen (keyMaterial, resourceKeyBufferSize - 1));
    hashScrambled (hash, resourcekeys::separator);
    hashScrambled (hash, resourcekeys::text48);
    hashScrambled (hash, resourcekeys::separator);
    hashScrambled (hash, resourcekeys::text40);
    hash.finish (key);
}

void deriveResourceNonce (const char* baseName, uint8_t nonce[12]) noexcept
{
    Sha256 hash;
    hashScrambled (hash, resourcekeys::noncePrefix);
    if (baseName != nullptr)
        hash.update (baseName, std::strlen (baseName));
    uint8_t digest[Sha256::digestSize];
    hash.finish (digest);
    std::memcpy (nonce, digest, 12);
    secureZero (digest, sizeof (digest));
}

ResourceBytes readResourceFile (const char* path, const char* keyMaterial)
{
    if (path == nullptr || keyMaterial == nullptr)
        return {};

    std::unique_ptr<std::FILE, FileCloser> file (std::fopen (path, "rb"));
    if (file == nullptr || std::fseek (file.get(), 0, SEEK_END) != 0)
        return {};

    // The format takes sizes as 32-bit signed integers; larger files are refused rather than
    // truncated.
    const long size = std::ftell (file.get());
    if (size <= (long) sizeof (resourceFileMagic) || size > (long) INT32_MAX)
        return {};
    if (std::fseek (file.get(), 0, SEEK_SET) != 0)
        return {};

    uint8_t header[sizeof (resourceFileMagic)];
    if (std::fread (header, 1, sizeof (header), file.get()) != sizeof (header)
        || std::memcmp (header, resourceFileMagic, sizeof (header)) != 0)
        return {};

    const size_t payloadLength = (size_t) size - sizeof (resourceFileMagic);
    std::unique_ptr<uint8_t[]> payload (new (std::nothrow) uint8_t[payloadLength]);
    if (payload == nullptr || std::fread (payload.get(), 1, payloadLength, file.get()) != payloadLength)
        return {};
    file.reset();

    uint8_t key[32];
    uint8_t nonce[12];
    deriveResourceKey (keyMaterial, key);
    deriveResourceNonce (baseNameOf (path), nonce);
    chacha20Xor (payload.get(), payloadLength, key, nonce);
    secureZero (key, sizeof (key));
    secureZero (nonce, sizeof (nonce));

    return { std::move (payload), payloadLength };
}

} // namespace aureline
