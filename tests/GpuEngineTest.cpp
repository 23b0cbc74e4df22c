/*
 * Tests the GPU engine's shared model cache, its behaviour with no back end, the copy mode it
 * takes from a back end, and how it reports why no back end is usable. Models are
 * reference-counted per key: a key loads once, and its last release frees it. A null back end, or
 * a scheduler thread that throws when started, leaves an engine that refuses every request and
 * keeps a reason string. Child processes check the user's switches as the process-wide engine
 * reads them when it is first built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "gpu/GpuEngineClient.h"
#include "gpu/engine/GpuInstance.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/GpuTestModels.h"

using Status = quillfen::gpu::GpuEngineClient::Status;

using namespace quillfen::gpu;
using namespace aureline::test;

TEST (GpuEngine, ModelCacheSharesOneLoadPerKey)
{
    const auto model = makeGpuTestModel (tinyStaticNet());
    TestEngine rig;
    GpuEngine& engine = *rig.engine;
    auto acquire = [&] (int32_t key) { return engine.acquireModel (key, model.config, model.bytes.data(), model.bytes.size()); };

    // The same key returns the same index and loads nothing more, so one model stays live until
    // both acquisitions are released.
    const int32_t first = acquire (480001);
    EXPECT_GE (first, 0);
    EXPECT_EQ (acquire (480001), first);
    EXPECT_EQ (rig.backend->liveModels(), 1);
    const int32_t other = acquire (441000);
    EXPECT_NE (other, first);
    EXPECT_EQ (rig.backend->liveModels(), 2);

    engine.releaseModel (first);
    EXPECT_EQ (rig.backend->liveModels(), 2) << "one acquisition of the first key is left";
    engine.releaseModel (first);
    EXPECT_EQ (rig.backend->liveModels(), 1);
    EXPECT_EQ (engine.modelCacheSize(), 1);
    // A third release of the freed index, and a release of -1, change nothing: the other key's
    // model stays loaded.
    engine.releaseModel (first);
    engine.releaseModel (-1);
    EXPECT_EQ (rig.backend->liveModels(), 1);

    // A failed load leaves no entry; the next acquisition tries again.
    rig.backend->failNext (TestBackend::Operation::loadModel);
    // The forced load failure returns -1 without adding to the cache, so the retry with the same
    // key loads and adds one entry.
    EXPECT_EQ (acquire (960002), -1);
    EXPECT_EQ (engine.modelCacheSize(), 1);
    EXPECT_GE (acquire (960002), 0);
    EXPECT_EQ (engine.modelCacheSize(), 2);
}

TEST (GpuEngine, WithoutABackEndNothingIsLoaded)
{
    // With no back end the engine keeps the reason it was given, and every call returns its empty
    // result instead of failing.
    GpuEngine engine (nullptr, "CUDA: x / Vulkan: y");
    const auto model = makeGpuTestModel (tinyStaticNet());
    EXPECT_FALSE (engine.hasBackend());
    EXPECT_EQ (engine.reason(), "CUDA: x / Vulkan: y");
    EXPECT_EQ (engine.acquireModel (1, model.config, model.bytes.data(), model.bytes.size()), -1);
    EXPECT_EQ (engine.modelCacheSize(), 0);
    EXPECT_EQ (engine.createInstance (0, 1, 256), nullptr);
    EXPECT_EQ (engine.deviceDescription(), "");
    engine.releaseModel (0);
}

TEST (GpuEngine, CopyModeFollowsTheBackEndsDeclarationNotItsName)
{
    struct Case
    {
        StateCopyMode declared;
        const char* name;
        bool host;
    };
    // Each declared mode is paired with both names, so only the declared mode can decide
    // hostCopyMode.
    const Case cases[] = { { StateCopyMode::host, "CUDA", true }, { StateCopyMode::host, "Vulkan", true },
                           { StateCopyMode::device, "Vulkan", false }, { StateCopyMode::device, "CUDA", false } };
    for (const auto& c : cases)
    {
        GpuEngine engine (std::make_unique<TestBackend> (c.declared, c.name), "");
        EXPECT_EQ (engine.hostCopyMode(), c.host) << c.name;
        EXPECT_TRUE (engine.reason().empty()) << c.name;
    }
}

TEST (GpuEngine, ASchedulerThreadThatCannotStartLeavesNoBackEnd)
{
    // The starter throws a std::system_error; the constructor must catch it and give up its back
    // end rather than let the exception out.
    auto failing = [] (std::function<void()>) -> std::thread
    {
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
    };
    std::unique_ptr<GpuEngine> engine;
    EXPECT_NO_THROW (engine = std::make_unique<GpuEngine> (std::make_unique<TestBackend>(), "", NanoClock {}, failing));
    EXPECT_FALSE (engine->hasBackend());
    EXPECT_EQ (engine->reason(), "scheduler thread could not be started");
}

// Where neither back end can start. The CUDA one, when built, fails on these machines without a
// driver with the runtime's own text (CudaStartupTest pins its form); the Vulkan one, when built,
// refuses a machine without an AMD adapter before loading Vulkan, and every device that is not
// an AMD discrete GPU (CPU devices included) after.
#if defined(AURELINE_WITH_CUDA)
const std::string cudaPart = "CUDA: .+ \\([0-9]+\\)";
#else
// When a back end is not built, its part of the reason is fixed text; when built, it is a regular
// expression over the runtime's failure text.
const std::string cudaPart = "CUDA: CUDA back end not built";
#endif
#if defined(AURELINE_WITH_VULKAN)
const std::string vulkanPart = "Vulkan: (no AMD discrete GPU, Vulkan not loaded \\(.*\\)|no usable Vulkan GPU \\(.*\\)|no Vulkan device|libvulkan\\.so\\.1 .*)";
#else
const std::string vulkanPart = "Vulkan: Vulkan back end not built";
#endif
// The two parts are joined with " / ", the same form as the reason passed in the no-back-end test.
const std::string neitherBackEnd = cudaPart + " / " + vulkanPart;

TEST (GpuEngine, SelectionReportsWhyNeitherBackEndStarted)
{
    std::string reason;
    EXPECT_EQ (GpuEngine::selectBackend (reason), nullptr);
    EXPECT_THAT (reason, ::testing::MatchesRegex (neitherBackEnd));

    // The plug-in is unchanged without a back end: no engine, status 0.
    EXPECT_FALSE (GpuEngineClient::isEngineAvailable());
    GpuEngineClient client;
    EXPECT_EQ (client.status(), Status::noBackend);
}

namespace
{
// Runs in a child process: the switches as the process-wide engine reads them at its start.
[[noreturn]] void reportReasonAndExit (const char* environmentValue, bool markerFile)
{
    char folder[] = "/tmp/gpuengine-home-XXXXXX";
    if (mkdtemp (folder) == nullptr)
        std::_Exit (3);
    setenv ("HOME", folder, 1);
    setenv ("USERPROFILE", folder, 1);
    if (markerFile)
        if (std::FILE* f = std::fopen ((std::string (folder) + "/.quillfen_gpu_disable").c_str(), "w"))
            std::fclose (f);
    if (environmentValue != nullptr)
        setenv ("QUILLFEN_GPU_DISABLE", environmentValue, 1);
    else
        unsetenv ("QUILLFEN_GPU_DISABLE");

    // The first call to instance() in this child builds the engine, after the variable and marker
    // file are set.
    const GpuEngine& engine = GpuEngine::instance();
    std::fprintf (stderr, "reason=[%s]\n", engine.reason().c_str());
    std::remove ((std::string (folder) + "/.quillfen_gpu_disable").c_str());
    std::remove (folder);
    // std::_Exit skips destructors; the exit code is 0 only if no back end started, which the
    // parent test requires.
    std::_Exit (engine.hasBackend() ? 1 : 0);
}
} // namespace

TEST (GpuEngine, UserSwitchesInAChildProcess)
{
    // The threadsafe style runs each child from a fresh start of the test binary, so no earlier
    // test has built the process-wide engine.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const std::string notBuilt = "reason=\\[" + neitherBackEnd + "\\]";
    const std::string byVariable = "reason=\\[disabled by QUILLFEN_GPU_DISABLE\\]";
    const std::string byFile = "reason=\\[disabled by ~/.quillfen_gpu_disable\\]";
    struct Case
    {
        const char* value; // null: unset
        bool marker;
        std::string expected;
    };
    // Empty, "0" and "0yes" leave the engine enabled, while "1", "yes" and even "false" disable
    // it. The marker file counts when the variable is unset or empty, and a set variable is
    // reported instead of the file.
    const Case cases[] = {
        { nullptr, false, notBuilt }, { "", false, notBuilt },      { "0", false, notBuilt },
        { "0yes", false, notBuilt },  { "1", false, byVariable },   { "yes", false, byVariable },
        { "false", false, byVariable }, { nullptr, true, byFile },  { "", true, byFile },
        { "1", true, byVariable },
    };
    for (const auto& c : cases)
        EXPECT_EXIT (reportReasonAndExit (c.value, c.marker), ::testing::ExitedWithCode (0), c.expected)
            << (c.value ? c.value : "(unset)") << (c.marker ? " with the marker file" : "");
}
