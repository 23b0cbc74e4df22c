#pragma once

#include <string>

#include <juce_core/juce_core.h>

namespace aureline::test
{

/** A throw-away copy of the plug-in bundle's layout in a temporary folder: Contents/x86_64-linux
    (the "module folder"), Contents/Frameworks with the built runtime library, and
    Contents/Resources holding all sixteen model files enciphered from one chosen test network
    pair. Lets a test run the real loading path against a network whose output it can predict. */
class TestBundle
{
public:
    /** `networkName` is a test network written by the export tool into the build's test-models
        folder ("identity", "gain_scale", ...). */
    explicit TestBundle (const std::string& networkName);
    ~TestBundle();

    juce::File moduleDirectory() const { return root.getChildFile ("Contents/x86_64-linux"); }
    juce::File resources() const { return root.getChildFile ("Contents/Resources"); }

    /** Points the process's module folder at this bundle (the processor copies it when it is
        constructed). */
    void makeCurrent() const;

    static juce::File testModelsFolder();
    static juce::File builtBundle();

private:
    juce::File root;
};

/** Enciphers `plain` into a resource file at `target`, with the key material of `lookupName`. */
bool writeResourceFile (const juce::File& target, const juce::MemoryBlock& plain, const char* lookupName);

} // namespace aureline::test
