// The audio networks run through ONNX Runtime (the CPU path) against the reference computation
// that the GPU back ends follow: same output and same packed state, block after block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "gpu/model/FixedModelWeights.h"
#include "gpu/model/OnnxGraph.h"
#include "gpu/model/OnnxModelChecker.h"
#include "gpu/reference/ReferenceNetwork.h"
#include "tests/support/ExportedNetworks.h"
#include "tests/support/TestRuntime.h"

using namespace quillfen::gpu;

namespace
{
constexpr float tolerance = 1e-5f;
constexpr float gain = 0.37f;


using namespace aureline::test;

TEST (ReferenceNetworkOnnx, RuntimeAndReferenceAgreeBlockAfterBlock)
{
    const auto networks = exportedNetworks();
    if (networks.empty())
        GTEST_SKIP() << "no exported networks in " << exportedModelPath ("")
                     << ": build the aureline_test_models target (tools/export_models.py) first";
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    // Several consecutive blocks of each length, and changes of length in between, all on one
    // carried state.
    const int lengths[] = { 256, 256, 256, 512, 512, 4096, 4096, 256 };

    for (const auto& files : networks)
    {
        SCOPED_TRACE (files.name);
        Prepared p;
        ASSERT_TRUE (prepare (files, p, gain));

        for (const int streams : { 1, 2 })
        {
            SCOPED_TRACE ("streams " + std::to_string (streams));
            auto session = aureline::AudioNetSession::create (p.audioBytes.data(), p.audioBytes.size(), p.stateInputs);
            ASSERT_EQ (session->setStreamCount (streams), streams);

            // Both streams of the batch use the instance's one weight set.
            std::vector<const float*> columnWeights ((size_t) streams, p.referenceWeights.data());
            const float* const* referenceWeights = p.config.isStatic ? nullptr : columnWeights.data();
            std::vector<float> packedState ((size_t) (streams * p.reference.stateFloatsPerStream()), 0.0f);

            int blockIndex = 0;
            for (const int frames : lengths)
            {
                ASSERT_EQ (frames % p.config.minBlock(), 0);
                const auto input = makeSignal (streams, frames, blockIndex);

                const float* runtimeOutput = session->run (input.data(), p.sessionWeights, frames);
                std::vector<float> referenceOutput ((size_t) (streams * frames));
                std::string error;
                ASSERT_TRUE (p.reference.processPacked (input.data(), referenceOutput.data(), frames, streams,
                                                        referenceWeights, packedState, &error))
                    << error;

                float worst = 0.0f, peak = 0.0f;
                size_t worstAt = 0;
                for (size_t n = 0; n < referenceOutput.size(); ++n)
                {
                    const float difference = std::fabs (runtimeOutput[n] - referenceOutput[n]);
                    peak = std::max (peak, std::fabs (referenceOutput[n]));
                    if (difference > worst)
                        worst = difference, worstAt = n;
                }
                EXPECT_LE (worst, tolerance) << "block " << blockIndex << " of " << frames << " frames, sample " << worstAt
                                             << ": runtime " << runtimeOutput[worstAt] << ", reference "
                                             << referenceOutput[worstAt];
                EXPECT_GT (peak, 1e-3f) << "block " << blockIndex << ": the output is silent, which proves nothing";

                std::string problem;
                const float stateWorst = stateDifference (p, *session, streams, packedState, problem);
                EXPECT_LE (stateWorst, tolerance) << "block " << blockIndex << " " << problem;
                ++blockIndex;
            }
        }
    }
}

} // namespace
