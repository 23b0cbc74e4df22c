#include "tests/support/SessionTestModels.h"

#include <cmath>

#include "tests/support/TestRuntime.h"

namespace aureline::test
{

const std::string& sessionTestModels()
{
    static TemporaryFolder folder ("aureline-session-models");
    static const std::string path = [] {
        std::string output;
        return runSupportScript ("make_session_models.py", { folder.path() }, &output) == 0 ? folder.path() : std::string();
    }();
    return path;
}

std::string exportedTestModel (const std::string& name)
{
    return std::string (AURELINE_BINARY_DIR) + "/test-models/" + name;
}

std::unique_ptr<HypernetSession> makeHypernet (const std::string& path)
{
    const auto bytes = readBinaryFile (path);
    return HypernetSession::create (bytes.data(), bytes.size());
}

std::unique_ptr<AudioNetSession> makeAudioNet (const std::string& path, int stateCount)
{
    const auto bytes = readBinaryFile (path);
    return AudioNetSession::create (bytes.data(), bytes.size(), stateCount);
}

std::vector<float> testSignal (size_t count, uint32_t seed)
{
    std::vector<float> signal (count);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i)
    {
        state = state * 1664525u + 1013904223u;
        const float noise = (float) (state >> 8) / (float) (1u << 24) - 0.5f;
        const double t = (double) i + seed * 17.0;
        signal[i] = (float) (0.5 * std::sin (0.031 * t) + 0.3 * std::sin (0.17 * t + 1.0)) + 0.1f * noise;
    }
    return signal;
}

} // namespace aureline::test
