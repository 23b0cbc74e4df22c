#include "tests/support/TestBundle.h"

#include "core/ChaCha20.h"
#include "core/ModuleContext.h"
#include "core/ResourceFile.h"

namespace aureline::test
{

bool writeResourceFile (const juce::File& target, const juce::MemoryBlock& plain, const char* lookupName)
{
    char keyMaterial[resourceKeyBufferSize] {};
    if (! lookupResourceKey (lookupName, keyMaterial))
        return false;

    uint8_t key[32], nonce[12];
    deriveResourceKey (keyMaterial, key);
    deriveResourceNonce (target.getFileName().toRawUTF8(), nonce);

    juce::MemoryBlock payload (plain);
    chacha20Xor (static_cast<uint8_t*> (payload.getData()), payload.getSize(), key, nonce);

    juce::MemoryBlock file (resourceFileMagic, sizeof (resourceFileMagic));
    file.append (payload.getData(), payload.getSize());
    return target.replaceWithData (file.getData(), file.getSize());
}

juce::File TestBundle::testModelsFolder()
{
    return juce::File (AURELINE_BINARY_DIR).getChildFile ("test-models");
}

juce::File TestBundle::builtBundle()
{
    auto found = juce::File (AURELINE_BINARY_DIR).getChildFile ("AURELINE_artefacts")
                     .findChildFiles (juce::File::findDirectories, true, "AURELINE.vst3");
    return found.isEmpty() ? juce::File() : found[0];
}

TestBundle::TestBundle (const std::string& networkName)
{
    root = juce::File::createTempFile ("aureline-bundle");
    moduleDirectory().createDirectory();
    resources().createDirectory();

    const auto frameworks = builtBundle().getChildFile ("Contents/Frameworks");
    frameworks.copyDirectoryTo (root.getChildFile ("Contents/Frameworks"));

    juce::MemoryBlock hyper, audio;
    testModelsFolder().getChildFile (networkName + "_hyper.onnx").loadFileAsData (hyper);
    testModelsFolder().getChildFile (networkName + "_audio.onnx").loadFileAsData (audio);
    jassert (hyper.getSize() > 0 && audio.getSize() > 0);

    // file 1 / file 2 of each family and quality, and the key name each is enciphered with.
    struct Pair
    {
        const char* hyperFile;
        const char* audioFile;
        const char* hyperKey;
        const char* audioKey;
    };
    const Pair pairs[] = {
        { "common1", "table", "common1", "table" },   { "common3", "tableL", "common1", "table" },
        { "common2", "style", "common2", "style" },   { "common4", "styleL", "common2", "style" },
        { "sec1", "paramAtt", "sec1", "paramAtt" },   { "sec3", "paramIn", "sec1", "paramAtt" },
        { "sec2", "paramRel", "sec2", "paramRel" },   { "sec4", "paramOut", "sec2", "paramRel" },
    };
    for (const auto& p : pairs)
    {
        writeResourceFile (resources().getChildFile (juce::String (p.hyperFile) + ".rsc"), hyper, p.hyperKey);
        writeResourceFile (resources().getChildFile (juce::String (p.audioFile) + ".rsc"), audio, p.audioKey);
    }
}

TestBundle::~TestBundle()
{
    root.deleteRecursively();
}

void TestBundle::makeCurrent() const
{
    ModuleContext::useModuleDirectory (moduleDirectory().getFullPathName().toStdString());
}

} // namespace aureline::test
