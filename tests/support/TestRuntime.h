#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aureline::test
{

/** Makes ONNX Runtime available to the test process the way the plug-in finds it: a temporary
    bundle folder whose Contents/Frameworks holds the runtime library (a link to the one in
    deps/) under its private name, handed to ModuleContext as the module folder. Only the first
    call does the work; true when the API table is available. */
bool loadOnnxRuntime();

/** Runs /usr/bin/python3 on a script in tests/support with the given arguments; returns the
    exit code (-1 when it could not start) and, when asked, what it printed. */
int runSupportScript (const std::string& script, const std::vector<std::string>& arguments, std::string* output = nullptr);

std::vector<uint8_t> readBinaryFile (const std::string& path);
void writeBinaryFile (const std::string& path, const std::vector<uint8_t>& bytes);

/** A fresh temporary folder, deleted with the object. */
class TemporaryFolder
{
public:
    explicit TemporaryFolder (const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    const std::string& path() const { return folder; }
    std::string file (const std::string& name) const { return folder + "/" + name; }

private:
    std::string folder;
};

} // namespace aureline::test
