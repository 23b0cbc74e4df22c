#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/inference/ModelPairCheck.h"
#include "core/base/ModuleContext.h"
#include "tests/support/SessionTestModels.h"
#include "tests/support/TestRuntime.h"

using namespace aureline;
using namespace aureline::test;

namespace
{
class ModelPairCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (loadOnnxRuntime()) << ModuleContext::runtimeError();
        ASSERT_FALSE (sessionTestModels().empty()) << "tests/support/make_session_models.py failed";
    }

    static std::string model (const std::string& name) { return sessionTestModels() + "/" + name; }
};
} // namespace

// Each case bends one thing of a fitting pair; the reason names it, and checkModelPair throws
// the runtime's exception type so a loader's existing handler refuses the pair.
TEST_F (ModelPairCheckTest, RefusesPairsThatDoNotFit)
{
    const struct
    {
        const char* hypernet;
        const char* audioNet;
        int stateCount;
        const char* reason; // empty: the pair fits
    } cases[] = {
        { "chain_hyper.onnx", "chain_audio.onnx", 14, "" },
        { "six_inputs_hyper.onnx", "chain_audio.onnx", 14, "" },
        { "wide_input_hyper.onnx", "chain_audio.onnx", 14, "holds 7 values" },
        { "short_hyper.onnx", "chain_audio.onnx", 14, "13 outputs" },
        { "chain_hyper.onnx", "swapped_weights_audio.onnx", 14, "weight tensor 0" },
        { "chain_hyper.onnx", "states13_audio.onnx", 13, "carries 13 state tensors" },
    };
    for (const auto& c : cases)
    {
        auto hypernet = makeHypernet (model (c.hypernet));
        auto audioNet = makeAudioNet (model (c.audioNet), c.stateCount);
        const auto reason = findModelPairMismatch (*hypernet, *audioNet);
        const std::string label = std::string (c.hypernet) + " + " + c.audioNet;
        if (*c.reason == 0)
        {
            EXPECT_EQ (reason, "") << label;
            EXPECT_NO_THROW (checkModelPair (*hypernet, *audioNet)) << label;
            continue;
        }
        EXPECT_NE (reason.find (c.reason), std::string::npos) << label << ": " << reason;
        try
        {
            checkModelPair (*hypernet, *audioNet);
            ADD_FAILURE() << label << " was accepted";
        }
        catch (const Ort::Exception& e)
        {
            EXPECT_NE (std::string (e.what()).find (reason), std::string::npos) << e.what();
        }
    }
}

// The export tool's networks, test and shipped, fit together and run with one and two streams.
TEST_F (ModelPairCheckTest, ExportedPairsFitAndRun)
{
    std::vector<std::string> pairs { "identity", "gain_scale", "random_a", "random_b", "random_c" };
    for (const char* rate : { "44100", "48000", "88200", "96000" })
        for (const char* quality : { "LITE", "PRO" })
            pairs.push_back (std::string ("shipped/") + rate + "_" + quality);

    for (const auto& name : pairs)
    {
        auto hypernet = makeHypernet (exportedTestModel (name + "_hyper.onnx"));
        auto audioNet = makeAudioNet (exportedTestModel (name + "_audio.onnx"));
        ASSERT_EQ (findModelPairMismatch (*hypernet, *audioNet), "") << name;

        std::vector<float> input (6, 0.0f);
        input[0] = 0.5f;
        std::vector<float> gainOnly (input.begin(), input.begin() + hypernet->getInputElementCount (0));
        ASSERT_TRUE (hypernet->copyOutputs (hypernet->run ({ gainOnly.data() }))) << name;

        for (const int streams : { 1, 2 })
        {
            audioNet->setStreamCount (streams);
            const auto signal = testSignal ((size_t) streams * 512, 3);
            for (int block = 0; block < 2; ++block)
            {
                const float* out = audioNet->run (signal.data(), hypernet->getOutputs(), 512);
                for (size_t i = 0; i < (size_t) streams * 512; ++i)
                    ASSERT_TRUE (std::isfinite (out[i])) << name << " stream count " << streams;
            }
        }
    }
}
