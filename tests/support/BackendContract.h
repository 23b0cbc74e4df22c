#pragma once

// The behaviour every GPU back end owes the engine, as one parameterised suite. A back end joins
// it from its own test file with
//
//     INSTANTIATE_TEST_SUITE_P (Vulkan, BackendContract,
//                               ::testing::Values (aureline::test::BackendContractTarget {
//                                   "Vulkan", [] (std::string& why) { return createVulkanBackend (why); }, 1e-4f }),
//                               aureline::test::backendContractName);
//
// The test bodies live in BackendContract.cpp (once in the test program). A factory that gives
// no back end (no device on this machine) skips the suite with its reason.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "gpu/backend/Backend.h"
#include "tests/support/GpuTestModels.h"

namespace aureline::test
{

struct BackendContractTarget
{
    std::string label;
    std::function<std::unique_ptr<quillfen::gpu::Backend> (std::string& why)> make;
    // Largest accepted difference from the reference, relative where values exceed 1.
    float tolerance = 1e-5f;
};

/** How gtest shows a target in test listings: its label. */
inline void PrintTo (const BackendContractTarget& target, std::ostream* out)
{
    *out << target.label;
}

inline std::string backendContractName (const ::testing::TestParamInfo<BackendContractTarget>& info)
{
    return info.param.label;
}

class BackendContract : public ::testing::TestWithParam<BackendContractTarget>
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** Loads a model on the back end under test; fails the test when it refuses. */
    int32_t load (const GpuTestModel& model);

    /** One stream's deterministic test signal. */
    static std::vector<float> signal (uint32_t seed, int length);

    /** Differences from `expected` beyond the target's tolerance, as a failure naming `what`. */
    ::testing::AssertionResult close (const float* actual, const std::vector<float>& expected, const std::string& what) const;

    std::unique_ptr<quillfen::gpu::Backend> backend;
    GpuTestModel staticModel;
    GpuTestModel hypernetModel;
};

} // namespace aureline::test
