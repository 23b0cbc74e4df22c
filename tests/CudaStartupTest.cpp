// Start-up of the CUDA back end: the device checks and the failure text of every step, driven
// through fake runtime calls (no machine that builds the plug-in has a GPU).

#include <gtest/gtest.h>

#include <string>

#include "gpu/cuda/CudaStartup.h"

namespace
{
    using namespace quillfen::gpu;

    // A runtime with one device of the given capability on which every call succeeds, until a
    // test makes one of them fail.
    struct FakeRuntime
    {
        int devices = 1;
        CudaDeviceInfo device { "GeForce Test 4070", 8, 9, 46 };
        int probeValue = 1;
        int failingStep = -1;  // index into the step order below; -1: nothing fails
        int error = 209;       // the code a failing step reports
        std::string calls;

        enum Step { count, properties, setDevice, computeStream, uploadStream, readbackStream, event, probeAlloc, probeRun };

        int result (Step step, const char* name)
        {
            calls += name;
            calls += ' ';
            return failingStep == step ? error : 0;
        }

        CudaStartupSteps steps()
        {
            CudaStartupSteps s;
            s.deviceCount = [this] (int& n) { n = devices; return result (count, "count"); };
            s.deviceProperties = [this] (CudaDeviceInfo& d) { d = device; return result (properties, "properties"); };
            s.driverVersion = [] { return 12020; };
            s.runtimeVersion = [] { return 11080; };
            s.setDevice = [this] { return result (setDevice, "set"); };
            s.createComputeStream = [this] { return result (computeStream, "compute"); };
            s.createUploadStream = [this] { return result (uploadStream, "upload"); };
            s.createReadbackStream = [this] { return result (readbackStream, "readback"); };
            s.createReadbackEvent = [this] { return result (event, "event"); };
            s.allocateProbe = [this] { return result (probeAlloc, "malloc"); };
            s.runProbe = [this] (int& value) { value = probeValue; return result (probeRun, "probe"); };
            s.errorText = [] (int e) { return "runtime text " + std::to_string (e); };
            return s;
        }
    };
}

TEST (CudaStartup, ComputeCapabilityRuleAcceptsSixOneAndNewer)
{
    struct Case { int major, minor; bool accepted; };
    const Case cases[] = { { 3, 7, false }, { 5, 2, false }, { 6, 0, false }, { 6, 1, true }, { 6, 2, true },
                           { 7, 0, true }, { 7, 2, true }, { 7, 5, true }, { 8, 6, true }, { 9, 0, true }, { 12, 0, true } };
    for (const auto& c : cases)
        EXPECT_EQ (meetsComputeCapability (c.major, c.minor), c.accepted) << c.major << "." << c.minor;
}

TEST (CudaStartup, EachFailedStepGivesItsTextAndEndsTheStartUp)
{
    struct Case
    {
        FakeRuntime::Step step;
        const char* reason;
        const char* callsMade;
    };
    const Case cases[] = {
        { FakeRuntime::count, "cudaGetDeviceCount: runtime text 209 (209)", "count " },
        { FakeRuntime::properties, "cudaGetDeviceProperties: runtime text 209 (209)", "count properties " },
        { FakeRuntime::setDevice, "cudaSetDevice: runtime text 209 (209)", "count properties set " },
        { FakeRuntime::computeStream, "stream create (driver 12020 runtime 11080): runtime text 209 (209)",
          "count properties set compute " },
        { FakeRuntime::uploadStream, "stream create: runtime text 209 (209)", "count properties set compute upload " },
        { FakeRuntime::readbackStream, "stream create: runtime text 209 (209)",
          "count properties set compute upload readback " },
        { FakeRuntime::event, "event create: runtime text 209 (209)",
          "count properties set compute upload readback event " },
        { FakeRuntime::probeAlloc, "cudaMalloc: runtime text 209 (209)",
          "count properties set compute upload readback event malloc " },
        { FakeRuntime::probeRun, "probe on GeForce Test 4070 sm_89 (driver 12020 runtime 11080): runtime text 209 (209)",
          "count properties set compute upload readback event malloc probe " },
    };
    for (const auto& c : cases)
    {
        FakeRuntime runtime;
        runtime.failingStep = c.step;
        CudaDeviceInfo device;
        std::string reason;
        EXPECT_FALSE (runCudaStartup (runtime.steps(), device, reason));
        EXPECT_EQ (reason, c.reason);
        EXPECT_EQ (runtime.calls, c.callsMade);
    }
}

TEST (CudaStartup, DeviceChecksAndProbeValue)
{
    struct Case
    {
        const char* what;
        int devices;
        int major, minor;
        int probeValue;
        const char* reason;  // empty: start-up succeeds
    };
    const Case cases[] = {
        { "no device", 0, 8, 9, 1, "no CUDA device" },
        { "Maxwell 5.2", 1, 5, 2, 1, "compute capability < 6.1" },
        { "Pascal P100 6.0", 1, 6, 0, 1, "compute capability < 6.1" },
        { "Pascal 6.1", 1, 6, 1, 1, "" },
        { "Volta 7.0", 1, 7, 0, 1, "" },
        { "Turing 7.5", 1, 7, 5, 1, "" },
        { "Blackwell 12.0", 1, 12, 0, 1, "" },
        // The kernel ran without an error but wrote nothing: error 0 in the text.
        { "silent probe", 1, 8, 6, 0, "probe on GeForce Test 4070 sm_86 (driver 12020 runtime 11080): runtime text 0 (0)" },
    };
    for (const auto& c : cases)
    {
        FakeRuntime runtime;
        runtime.devices = c.devices;
        runtime.device.major = c.major;
        runtime.device.minor = c.minor;
        runtime.probeValue = c.probeValue;
        CudaDeviceInfo device;
        std::string reason;
        const bool started = runCudaStartup (runtime.steps(), device, reason);
        EXPECT_EQ (started, std::string (c.reason).empty()) << c.what;
        EXPECT_EQ (reason, c.reason) << c.what;
        if (started)
        {
            EXPECT_EQ (device.name, "GeForce Test 4070");
            EXPECT_EQ (device.multiprocessors, 46);
        }
    }
}
