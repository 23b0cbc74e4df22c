#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "core/resources/ChaCha20.h"
#include "core/resources/ResourceFile.h"
#include "tests/support/TestRuntime.h"

using namespace aureline;
using aureline::test::TemporaryFolder;
using aureline::test::readBinaryFile;
using aureline::test::runSupportScript;
using aureline::test::writeBinaryFile;

namespace
{
const std::string keysFile = std::string (AURELINE_SOURCE_DIR) + "/config/resource_keys.json";

const char* const lookupNames[] = { "common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel" };

juce::var readKeySettings()
{
    return juce::JSON::parse (juce::File (keysFile));
}

std::vector<uint8_t> withMagic (std::vector<uint8_t> payload, uint8_t formatByte = 0x01)
{
    const uint8_t magic[] { 'r', 'e', '8', 'h', 'X', 'O', 'o', formatByte };
    payload.insert (payload.begin(), std::begin (magic), std::end (magic));
    return payload;
}

std::vector<uint8_t> patternBytes (size_t n)
{
    std::vector<uint8_t> bytes (n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t) (i * 131 + 7);
    return bytes;
}

std::string keyFor (const char* lookupName)
{
    char key[resourceKeyBufferSize];
    EXPECT_TRUE (lookupResourceKey (lookupName, key));
    return key;
}

std::vector<uint8_t> asVector (const ResourceBytes& r)
{
    return r ? std::vector<uint8_t> (r.data.get(), r.data.get() + r.length) : std::vector<uint8_t> {};
}
} // namespace

// Every lookup name yields its configured key material; anything else yields an empty text.
TEST (ResourceFileTest, LookupGivesConfiguredKeyMaterial)
{
    const auto settings = readKeySettings();
    ASSERT_TRUE (settings.isObject());
    for (const char* name : lookupNames)
    {
        char key[resourceKeyBufferSize];
        std::memset (key, 'x', sizeof (key));
        ASSERT_TRUE (lookupResourceKey (name, key)) << name;
        EXPECT_EQ (std::string (key), settings["keyMaterial"][name].toString().toStdString()) << name;
    }

    for (const char* unknown : { "common3", "tableL", "", "Common1", "common1 " })
    {
        char key[resourceKeyBufferSize];
        std::memset (key, 'x', sizeof (key));
        EXPECT_FALSE (lookupResourceKey (unknown, key)) << unknown;
        EXPECT_EQ (key[0], 0) << unknown;
    }
    char key[resourceKeyBufferSize] = { 'x' };
    EXPECT_FALSE (lookupResourceKey (nullptr, key));
    EXPECT_EQ (key[0], 0);
}

// The key texts are compiled in scrambled: none of them appears in clear in the test binary or,
// when it has been built, the plug-in module.
TEST (ResourceFileTest, ClearKeyTextsAreNotInTheBinary)
{
    const auto settings = readKeySettings();
    std::vector<std::string> secrets { settings["text48"].toString().toStdString(), settings["text40"].toString().toStdString(),
                                       settings["noncePrefix"].toString().toStdString() };
    for (const char* name : lookupNames)
        secrets.push_back (settings["keyMaterial"][name].toString().toStdString());

    std::vector<std::string> binaries { "/proc/self/exe" };
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (AURELINE_BINARY_DIR).getChildFile ("AURELINE_artefacts"),
                                                            true, "AURELINE.so"))
        binaries.push_back (entry.getFile().getFullPathName().toStdString());

    for (const auto& path : binaries)
    {
        const auto binary = readBinaryFile (path);
        ASSERT_GT (binary.size(), 100000u) << path;
        for (const auto& secret : secrets)
        {
            ASSERT_FALSE (secret.empty());
            // Half of each text identifies it and also catches a partly folded copy.
            const std::string probe = secret.substr (0, secret.size() / 2);
            EXPECT_EQ (memmem (binary.data(), binary.size(), probe.data(), probe.size()), nullptr)
                << path << " holds a key text of " << secret.size() << " characters in clear";
        }
    }
}

// Files enciphered by an independent implementation (python3-cryptography's ChaCha20 and
// hashlib's SHA-256) decipher to the original payload: key from the lookup name's material,
// nonce from the file's own base name, also for the PRO file of a pair (which borrows the LITE
// file's key material) and for a path whose last separator is a backslash.
TEST (ResourceFileTest, DeciphersFilesFromAnIndependentImplementation)
{
    TemporaryFolder folder ("aureline-rsc");
    const auto payload = patternBytes (1000); // 15 full key-stream blocks and a partial one
    writeBinaryFile (folder.file ("payload.bin"), payload);

    const struct
    {
        const char* fileName;
        const char* lookupName;
    } cases[] = { { "table.rsc", "table" }, { "tableL.rsc", "table" }, { "sec4.rsc", "sec2" }, { "x\\styleL.rsc", "style" } };

    for (const auto& c : cases)
    {
        const auto path = folder.file (c.fileName);
        std::string output;
        ASSERT_EQ (runSupportScript ("encipher_resource.py", { keysFile, c.lookupName, folder.file ("payload.bin"), path }, &output), 0)
            << output;
        ASSERT_NE (readBinaryFile (path), withMagic (payload)) << "the payload was not enciphered";

        EXPECT_EQ (asVector (readResourceFile (path.c_str(), keyFor (c.lookupName).c_str())), payload) << c.fileName;

        // Another key name's material or another base name gives other bytes, and nothing notices.
        const auto wrongKey = readResourceFile (path.c_str(), keyFor ("common1").c_str());
        ASSERT_TRUE (wrongKey);
        EXPECT_NE (asVector (wrongKey), payload);
    }

    std::filesystem::copy_file (folder.file ("table.rsc"), folder.file ("common1.rsc"));
    const auto renamed = readResourceFile (folder.file ("common1.rsc").c_str(), keyFor ("table").c_str());
    EXPECT_EQ (renamed.length, payload.size());
    EXPECT_NE (asVector (renamed), payload);
}

// The container: magic and format byte, then at least one payload byte; everything else is
// refused with {null, 0}.
TEST (ResourceFileTest, ContainerEdgeCases)
{
    TemporaryFolder folder ("aureline-rsc");
    const auto key = keyFor ("common2");

    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t expectedLength; // 0: refused
    } cases[] = {
        { "empty", {}, 0 },
        { "short_magic", { 'r', 'e', '8', 'h', 'X' }, 0 },
        { "magic_only", withMagic ({}), 0 },
        { "one_byte", withMagic ({ 0x5a }), 1 },
        { "format_byte_2", withMagic (patternBytes (100), 0x02), 0 },
        { "wrong_magic", [] { auto b = withMagic (patternBytes (100)); b[3] = 'H'; return b; }(), 0 },
        { "large", withMagic (patternBytes (70000)), 70000 },
    };

    for (const auto& c : cases)
    {
        const auto path = folder.file (std::string (c.name) + ".rsc");
        writeBinaryFile (path, c.bytes);
        const auto result = readResourceFile (path.c_str(), key.c_str());
        EXPECT_EQ (result.length, c.expectedLength) << c.name;
        EXPECT_EQ (result.data != nullptr, c.expectedLength > 0) << c.name;
    }

    // One payload byte is deciphered with the first key-stream byte of this file's key and nonce.
    const auto one = readResourceFile (folder.file ("one_byte.rsc").c_str(), key.c_str());
    ASSERT_TRUE (one);
    uint8_t k[32], n[12], expected = 0x5a;
    deriveResourceKey (key.c_str(), k);
    deriveResourceNonce ("one_byte.rsc", n);
    chacha20Xor (&expected, 1, k, n);
    EXPECT_EQ (one.data[0], expected);

    EXPECT_FALSE (readResourceFile (folder.file ("missing.rsc").c_str(), key.c_str()));
    EXPECT_FALSE (readResourceFile (folder.path().c_str(), key.c_str())) << "a folder is not a file";
    EXPECT_FALSE (readResourceFile (nullptr, key.c_str()));
    EXPECT_FALSE (readResourceFile (folder.file ("one_byte.rsc").c_str(), nullptr));
}

// A file of 2 GiB does not fit the format's 32-bit size: it is refused before anything is
// allocated or read (the file is sparse, so the test costs no disk space).
TEST (ResourceFileTest, RefusesFilesOfTwoGibibytesOrMore)
{
    TemporaryFolder folder ("aureline-rsc");
    const auto path = folder.file ("huge.rsc");
    writeBinaryFile (path, withMagic (patternBytes (16)));
    std::error_code error;
    std::filesystem::resize_file (path, (uintmax_t) 1 << 31, error);
    if (error)
        GTEST_SKIP() << "cannot make a 2 GiB sparse file here: " << error.message();

    const auto result = readResourceFile (path.c_str(), keyFor ("common2").c_str());
    EXPECT_FALSE (result);
    EXPECT_EQ (result.length, 0u);
}

// Key and nonce derivation depend on every part of their input.
TEST (ResourceFileTest, KeyAndNonceDependOnTheirInput)
{
    uint8_t a[32], b[32];
    deriveResourceKey ("0123456789abcdef", a);
    deriveResourceKey ("0123456789abcdeg", b);
    EXPECT_NE (std::memcmp (a, b, 32), 0);

    // Only the text up to the first zero byte counts.
    const char withTail[] = "0123456789abcdef\0tail";
    deriveResourceKey (withTail, b);
    EXPECT_EQ (std::memcmp (a, b, 32), 0);

    uint8_t n1[12], n2[12];
    deriveResourceNonce ("common1.rsc", n1);
    deriveResourceNonce ("common3.rsc", n2);
    EXPECT_NE (std::memcmp (n1, n2, 12), 0);
}
