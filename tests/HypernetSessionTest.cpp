#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/inference/HypernetSession.h"
#include "core/base/ModuleContext.h"
#include "tests/support/SessionTestModels.h"
#include "tests/support/TestRuntime.h"

using namespace aureline;
using namespace aureline::test;

namespace
{
class HypernetSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (loadOnnxRuntime()) << ModuleContext::runtimeError();
        ASSERT_FALSE (sessionTestModels().empty()) << "tests/support/make_session_models.py failed";
    }

    static std::string model (const std::string& name) { return sessionTestModels() + "/" + name; }

    static std::vector<float> flatten (const HypernetSession::Result& r)
    {
        std::vector<float> all;
        for (size_t i = 0; i < r.size(); ++i)
            all.insert (all.end(), r.data (i), r.data (i) + r.elementCount (i));
        return all;
    }
};
} // namespace

// The test hypernetwork computes gain x A + B per weight tensor: its outputs have the declared
// shapes, are linear in the gain, and copyOutputs puts them into the weight buffers (zero until
// then) in output order.
TEST_F (HypernetSessionTest, RunsAndCopiesTheWeights)
{
    auto session = makeHypernet (model ("chain_hyper.onnx"));
    ASSERT_EQ (session->getInputCount(), 1u);
    ASSERT_EQ (session->getOutputCount(), 14u);
    for (size_t i = 0; i < 14; ++i)
    {
        const int64_t k = 2 + (int64_t) i % 3;
        EXPECT_EQ (session->getOutputElementCount (i), k);
        EXPECT_EQ (session->getOutput (i).shape, (std::vector<int64_t> { 1, 1, k }));
        for (int64_t j = 0; j < k; ++j)
            EXPECT_EQ (session->getOutputs()[i][j], 0.0f);
    }

    const float g0[1] = { 0.0f }, g1[1] = { 1.0f }, gHalf[1] = { 0.5f };
    const auto at0 = flatten (session->run ({ g0 }));
    const auto at1 = flatten (session->run ({ g1 }));
    const auto result = session->run ({ gHalf });
    ASSERT_EQ (result.size(), 14u);
    EXPECT_EQ (result.shape (4), (std::vector<int64_t> { 1, 1, 3 }));
    const auto atHalf = flatten (result);
    ASSERT_EQ (atHalf.size(), at0.size());
    for (size_t i = 0; i < atHalf.size(); ++i)
        EXPECT_NEAR (atHalf[i], 0.5f * (at0[i] + at1[i]), 1e-6f);
    EXPECT_NE (at0, at1);

    ASSERT_TRUE (session->copyOutputs (result));
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ (std::vector<float> (session->getOutputs()[i], session->getOutputs()[i] + result.elementCount (i)),
                   std::vector<float> (result.data (i), result.data (i) + result.elementCount (i)))
            << "weight " << i;
}

// The engine's six-value input vector fits a hypernetwork that takes six values.
TEST_F (HypernetSessionTest, TakesTheSixValueInputVector)
{
    auto session = makeHypernet (model ("six_inputs_hyper.onnx"));
    ASSERT_EQ (session->getInputElementCount (0), 6);
    const std::vector<float> input { 0.25f, 0, 0, 0, 0, 0 };
    const auto result = session->run ({ input.data() });
    EXPECT_TRUE (session->copyOutputs (result));
}

// Bad calls and unusable models throw; a result that does not match the buffers is not copied
// at all, so the weights are never left half old, half new.
TEST_F (HypernetSessionTest, RefusesWhatItCannotUse)
{
    auto session = makeHypernet (model ("chain_hyper.onnx"));
    const float gain[1] = { 0.4f };
    EXPECT_THROW (session->run ({}), Ort::Exception);
    EXPECT_THROW (session->run ({ gain, gain }), Ort::Exception);
    EXPECT_THROW (session->run ({ nullptr }), Ort::Exception);

    auto shorter = makeHypernet (model ("short_hyper.onnx"));
    const auto foreign = shorter->run ({ gain });
    EXPECT_FALSE (session->copyOutputs (foreign));
    for (size_t i = 0; i < session->getOutputCount(); ++i)
        for (int64_t j = 0; j < session->getOutputElementCount (i); ++j)
            ASSERT_EQ (session->getOutputs()[i][j], 0.0f);

    try
    {
        makeHypernet (model ("open_input_hyper.onnx"));
        ADD_FAILURE() << "an open input dimension was accepted";
    }
    catch (const Ort::Exception& e)
    {
        EXPECT_NE (std::string (e.what()).find ("open dimension"), std::string::npos) << e.what();
    }
    const std::vector<uint8_t> garbage (100, 0x33);
    EXPECT_THROW (HypernetSession::create (garbage.data(), garbage.size()), Ort::Exception);
}
