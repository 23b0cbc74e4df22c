#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/engine/models/ModelPairLoader.h"
#include "core/inference/AudioNetSession.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/TestRuntime.h"

using aureline::ModelPairLoader;
using aureline::WeightExchange;
namespace test = aureline::test;

namespace
{
constexpr int block = 256;

std::vector<float> noise (int count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> value (-0.5f, 0.5f);
    std::vector<float> v ((size_t) count);
    for (auto& x : v)
        x = value (random);
    return v;
}

/** The first blocks a settled network plays on noise. */
std::vector<float> firstBlocks (aureline::AudioNetSession& session, const std::vector<float*>& weights, int streams)
{
    std::vector<float> out;
    for (unsigned b = 0; b < 4; ++b)
    {
        const auto in = noise (streams * block, b);
        const float* result = session.run (in.data(), weights, block);
        out.insert (out.end(), result, result + streams * block);
    }
    return out;
}
} // namespace

// A network starts from the same state however it got its weights: built with the gain, built
// with another gain and settled again on new weights (a gain that arrived before the first
// block), or rebuilt on the set it is given (a re-prime). The warm-up settles on the weights
// that will play last, after every other set and planned length has run once; the network
// (random_c) remembers about 1000 frames, so any other order would show in its first blocks.
TEST (ModelPairLoader, ANetworkStartsFromTheSameStateHoweverItGotItsWeights)
{
    ASSERT_TRUE (test::loadOnnxRuntime());
    test::ModelBundle bundle;
    bundle.installEverywhere (test::testModelPath ("random_c_hyper.onnx"), test::testModelPath ("random_c_audio.onnx"));
    ModelPairLoader loader;
    loader.setModuleFolder (bundle.moduleFolder());
    const auto pair = aureline::modelPairFor (48000, 1.0f);
    ASSERT_TRUE (pair.has_value());
    std::vector<float> mono ((size_t) (2 * block)), planar ((size_t) (4 * block));
    const ModelPairLoader::RunPlan plan { { 256, 512 }, mono.data(), planar.data() };

    auto files = loader.read (*pair);
    ASSERT_TRUE (files.has_value());
    auto withGain = loader.build (std::move (*files), 0.9f, plan, block);
    ASSERT_TRUE (withGain.has_value());
    // Four sets of the gain's weights, each in buffers of its own.
    const auto expected = loader.runHypernetwork (*withGain->hypernet, 0.9f);
    for (size_t s = 0; s < WeightExchange::setCount; ++s)
    {
        ASSERT_EQ (withGain->weights[s].pointers.size(), expected.size());
        for (size_t t = 0; t < expected.size(); ++t)
        {
            const std::vector<float> tensor (expected.data (t), expected.data (t) + expected.elementCount (t));
            ASSERT_EQ (tensor, withGain->weights[s].data[t]);
            if (s > 0)
            {
                EXPECT_NE (withGain->weights[s].pointers[t], withGain->weights[0].pointers[t]);
            }
        }
    }
    const auto reference = firstBlocks (*withGain->audioNet, withGain->weights[0].pointers, 1);

    // Built with another gain, then new weights nobody heard yet: settled again on those.
    files = loader.read (*pair);
    ASSERT_TRUE (files.has_value());
    auto otherGain = loader.build (std::move (*files), 0.1f, plan, block);
    ASSERT_TRUE (otherGain.has_value());
    for (size_t t = 0; t < expected.size(); ++t)
        std::copy (expected.data (t), expected.data (t) + expected.elementCount (t), otherGain->weights[2].data[t].begin());
    ModelPairLoader::warmUp (*otherGain->audioNet, otherGain->weights, 2, 1, block, plan.lengths);
    const auto settled = firstBlocks (*otherGain->audioNet, otherGain->weights[2].pointers, 1);

    // Rebuilt from the pair's bytes on the set it is given.
    files = loader.read (*pair);
    ASSERT_TRUE (files.has_value());
    auto rebuilt = loader.rebuild (files->audioNet.data.get(), files->audioNet.length, 1, plan, otherGain->weights, 2, block);
    ASSERT_TRUE (rebuilt.has_value());
    const auto reprimed = firstBlocks (*rebuilt->audioNet, otherGain->weights[2].pointers, 1);

    double largest = 0.0;
    for (size_t i = 0; i < reference.size(); ++i)
    {
        ASSERT_NEAR (settled[i], reference[i], 1e-6f) << "sample " << i;
        ASSERT_NEAR (reprimed[i], reference[i], 1e-6f) << "sample " << i;
        largest = std::max (largest, (double) std::abs (reference[i]));
    }
    EXPECT_GT (largest, 1e-3);

    // The fade's state buffers have room for every state tensor of the session.
    const auto& states = rebuilt->fadeStates;
    ASSERT_EQ ((int) states.counts.size(), rebuilt->audioNet->getStateCount());
    size_t total = 0;
    for (const size_t c : states.counts)
        total += c;
    EXPECT_EQ (states.fadeFrom.size(), total);
    EXPECT_EQ (states.newChain.size(), total);
}
