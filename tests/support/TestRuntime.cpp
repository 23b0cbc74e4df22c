#include "tests/support/TestRuntime.h"

#include <fstream>
#include <memory>

#include <juce_core/juce_core.h>

#include "core/base/ModuleContext.h"

namespace aureline::test
{

TemporaryFolder::TemporaryFolder (const std::string& prefix)
{
    auto f = juce::File::createTempFile (prefix);
    f.createDirectory();
    folder = f.getFullPathName().toStdString();
}

TemporaryFolder::~TemporaryFolder()
{
    juce::File (folder).deleteRecursively();
}

bool loadOnnxRuntime()
{
    static const bool available = [] {
        // Lives until the process ends; the library stays mapped after its link is gone.
        static TemporaryFolder bundle ("aureline-runtime-bundle");
        const juce::File contents = juce::File (bundle.path()).getChildFile ("Contents");
        const juce::File moduleFolder = contents.getChildFile ("x86_64-linux");
        const juce::File frameworks = contents.getChildFile ("Frameworks");
        moduleFolder.createDirectory();
        frameworks.createDirectory();
        const juce::File library (juce::String (AURELINE_SOURCE_DIR) + "/deps/onnxruntime/lib/libonnxruntime.so.1");
        library.createSymbolicLink (frameworks.getChildFile (AURELINE_ORT_PRIVATE_NAME), true);
        ModuleContext::useModuleDirectory (moduleFolder.getFullPathName().toStdString());
        return ModuleContext::isRuntimeAvailable();
    }();
    return available;
}

int runSupportScript (const std::string& script, const std::vector<std::string>& arguments, std::string* output)
{
    juce::StringArray command { "/usr/bin/python3", juce::String (AURELINE_SOURCE_DIR) + "/tests/support/" + script };
    for (const auto& a : arguments)
        command.add (a);

    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;
    const auto printed = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (120000))
        return -1;
    if (output != nullptr)
        *output = printed.toStdString();
    return (int) process.getExitCode();
}

std::vector<uint8_t> readBinaryFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return {};
    std::vector<uint8_t> bytes ((size_t) in.tellg());
    in.seekg (0);
    in.read (reinterpret_cast<char*> (bytes.data()), (std::streamsize) bytes.size());
    bytes.resize ((size_t) in.gcount());
    return bytes;
}

void writeBinaryFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

} // namespace aureline::test
