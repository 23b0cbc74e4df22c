#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestRuntime.h"

namespace aureline::test
{

/** The file names of the 16 model files in the engine's resource order, and the key name each
    one is enciphered with (the LITE file of the same position in its family). */
const std::vector<std::string>& modelFileNames();
std::string keyNameForModelFile (const std::string& fileName);

/** `payload` enciphered as the plug-in's model file `fileName` (magic, then ChaCha20). */
std::vector<uint8_t> encipherModelFile (const std::vector<uint8_t>& payload, const std::string& fileName);

/** A network file written by the export tool's test-models command (in the build folder). */
std::string testModelPath (const std::string& fileName);

/** A temporary plug-in bundle: Contents/x86_64-linux (the module folder the engine is given),
    Contents/Resources (the model files) and Contents/Frameworks (the runtime library, linked). */
class ModelBundle
{
public:
    ModelBundle();

    /** The module folder to hand to the engine (its Resources are "<this>/../Resources"). */
    std::string moduleFolder() const;
    std::string resourcePath (const std::string& fileName) const;

    /** Writes one pair of ONNX files as the model files at `pairIndex` (0..7: LITE 44.1, 48,
        88.2, 96, then PRO in the same order). */
    void installPair (int pairIndex, const std::string& hypernetOnnx, const std::string& audioNetOnnx);
    /** The same pair as all eight pairs, so every family and quality loads it. */
    void installEverywhere (const std::string& hypernetOnnx, const std::string& audioNetOnnx);
    /** Fills every model file with a valid header and a payload that is not a model. */
    void installGarbage();

    void writeResource (const std::string& fileName, const std::vector<uint8_t>& bytes) const;
    std::vector<uint8_t> readResource (const std::string& fileName) const;
    void removeResource (const std::string& fileName) const;

private:
    TemporaryFolder folder;
};

/** The module folder of the bundle the build made, whose Resources hold the shipped model
    files; empty when the bundle has not been built. */
std::string builtBundleModuleFolder();

} // namespace aureline::test
