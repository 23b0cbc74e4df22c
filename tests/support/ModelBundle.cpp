#include "tests/support/ModelBundle.h"

#include <juce_core/juce_core.h>

#include "core/resources/ChaCha20.h"
#include "core/resources/ResourceFile.h"

namespace aureline::test
{

const std::vector<std::string>& modelFileNames()
{
    static const std::vector<std::string> names { "common1.rsc", "table.rsc",  "common2.rsc", "style.rsc",  "sec1.rsc",  "paramAtt.rsc",
                                                  "sec2.rsc",    "paramRel.rsc", "common3.rsc", "tableL.rsc", "common4.rsc", "styleL.rsc",
                                                  "sec3.rsc",    "paramIn.rsc", "sec4.rsc",    "paramOut.rsc" };
    return names;
}

std::string keyNameForModelFile (const std::string& fileName)
{
    const auto& names = modelFileNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == fileName)
        {
            const auto& lite = names[i % 8];
            return lite.substr (0, lite.size() - 4);
        }
    return {};
}

std::vector<uint8_t> encipherModelFile (const std::vector<uint8_t>& payload, const std::string& fileName)
{
    char material[resourceKeyBufferSize] = {};
    lookupResourceKey (keyNameForModelFile (fileName).c_str(), material);
    uint8_t key[32], nonce[12];
    deriveResourceKey (material, key);
    deriveResourceNonce (fileName.c_str(), nonce);

    std::vector<uint8_t> file (payload);
    file.insert (file.begin(), std::begin (resourceFileMagic), std::end (resourceFileMagic));
    chacha20Xor (file.data() + 8, payload.size(), key, nonce);
    return file;
}

std::string testModelPath (const std::string& fileName)
{
    return std::string (AURELINE_BINARY_DIR) + "/test-models/" + fileName;
}

ModelBundle::ModelBundle()
    : folder ("aureline-model-bundle")
{
    const juce::File contents = juce::File (folder.path()).getChildFile ("Contents");
    contents.getChildFile ("x86_64-linux").createDirectory();
    contents.getChildFile ("Resources").createDirectory();
    const auto frameworks = contents.getChildFile ("Frameworks");
    frameworks.createDirectory();
    const juce::File library (juce::String (AURELINE_SOURCE_DIR) + "/deps/onnxruntime/lib/libonnxruntime.so.1");
    library.createSymbolicLink (frameworks.getChildFile (AURELINE_ORT_PRIVATE_NAME), true);
}

std::string ModelBundle::moduleFolder() const
{
    return folder.path() + "/Contents/x86_64-linux";
}

std::string ModelBundle::resourcePath (const std::string& fileName) const
{
    return folder.path() + "/Contents/Resources/" + fileName;
}

void ModelBundle::installPair (int pairIndex, const std::string& hypernetOnnx, const std::string& audioNetOnnx)
{
    const auto& names = modelFileNames();
    const auto first = (size_t) (2 * pairIndex);
    writeResource (names[first], encipherModelFile (readBinaryFile (hypernetOnnx), names[first]));
    writeResource (names[first + 1], encipherModelFile (readBinaryFile (audioNetOnnx), names[first + 1]));
}

void ModelBundle::installEverywhere (const std::string& hypernetOnnx, const std::string& audioNetOnnx)
{
    for (int pair = 0; pair < 8; ++pair)
        installPair (pair, hypernetOnnx, audioNetOnnx);
}

void ModelBundle::installGarbage()
{
    juce::Random random (42);
    for (const auto& name : modelFileNames())
    {
        std::vector<uint8_t> payload (2048);
        for (auto& b : payload)
            b = (uint8_t) random.nextInt (256);
        writeResource (name, encipherModelFile (payload, name));
    }
}

void ModelBundle::writeResource (const std::string& fileName, const std::vector<uint8_t>& bytes) const
{
    writeBinaryFile (resourcePath (fileName), bytes);
}

std::vector<uint8_t> ModelBundle::readResource (const std::string& fileName) const
{
    return readBinaryFile (resourcePath (fileName));
}

void ModelBundle::removeResource (const std::string& fileName) const
{
    juce::File (resourcePath (fileName)).deleteFile();
}

std::string builtBundleModuleFolder()
{
    const juce::File artefacts (juce::String (AURELINE_BINARY_DIR) + "/AURELINE_artefacts");
    for (const auto& config : artefacts.findChildFiles (juce::File::findDirectories, false))
    {
        const auto resources = config.getChildFile ("VST3/AURELINE.vst3/Contents/Resources");
        if (resources.getChildFile ("styleL.rsc").existsAsFile())
            return resources.getSiblingFile ("x86_64-linux").getFullPathName().toStdString();
    }
    return {};
}

} // namespace aureline::test
