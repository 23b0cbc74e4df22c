#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/engine/WeightExchange.h"
#include "core/engine/models/WeightFade.h"
#include "core/inference/AudioNetSession.h"
#include "tests/support/SessionTestModels.h"
#include "tests/support/TestRuntime.h"

using aureline::AudioNetSession;
using aureline::HypernetSession;
using aureline::WeightExchange;
using aureline::WeightFade;
namespace test = aureline::test;

namespace
{
/** One network of the session tests (causal convolutions with state, one stream) with its
    weights in an exchange and a fade, run block by block the way the model-pair host runs
    played blocks. */
struct FadingNetwork
{
    std::unique_ptr<HypernetSession> hypernet = test::makeHypernet (test::sessionTestModels() + "/chain_hyper.onnx");
    std::unique_ptr<AudioNetSession> session = test::makeAudioNet (test::sessionTestModels() + "/chain_audio.onnx");
    WeightExchange weights;
    WeightFade fade;
    int fadesStarted = 0;

    HypernetSession::Result weightsFor (float gain)
    {
        const float input[1] = { gain };
        return hypernet->run ({ input });
    }

    explicit FadingNetwork (int fadeLength)
    {
        WeightExchange::Sets sets;
        EXPECT_TRUE (WeightExchange::makeSets (sets, *hypernet, weightsFor (0.2f)));
        weights.replaceLocked (sets);
        auto states = WeightFade::statesFor (*session);
        fade.swapStatesLocked (states);
        fade.setLength (fadeLength);
    }

    void publish (float gain)
    {
        const int set = weights.takeSpare();
        ASSERT_TRUE (weights.fill (set, weightsFor (gain)));
        weights.publish (set);
    }

    /** One played block of `n` frames. */
    void play (const float* input, int n, float* output)
    {
        weights.adoptPublishedLocked();
        if (! weights.isFadingLocked() && weights.hasWaitingLocked())
        {
            fade.startLocked (weights, n);
            ++fadesStarted;
        }
        if (weights.isFadingLocked())
        {
            ASSERT_TRUE (fade.runLocked (*session, weights, input, n, 1, output, nullptr));
            return;
        }
        const float* out = session->run (input, weights.playingLocked(), n);
        std::copy (out, out + n, output);
    }

    /** `input` played in blocks of the lengths given (cycled), with new weights published before
        the block that starts at `updateAt`. */
    std::vector<float> playAll (const std::vector<float>& input, const std::vector<int>& blocks, int updateAt, float gain)
    {
        std::vector<float> output (input.size());
        size_t which = 0;
        for (int start = 0; start < (int) input.size();)
        {
            if (start == updateAt)
                publish (gain);
            const int n = std::min (blocks[which++ % blocks.size()], (int) input.size() - start);
            play (input.data() + start, n, output.data() + start);
            start += n;
        }
        return output;
    }
};
} // namespace

// A fade lasts its length in samples, whatever the blocks it falls in: the same signal played in
// blocks of other lengths comes out the same, sample for sample, through the fade and after it
// (where each block's two runs start from their own chain's state, saved and restored between
// blocks), and once the fade is over the output is that of the new weights alone.
TEST (WeightFade, AFadeIsTheSameWhateverTheBlocksItFallsIn)
{
    ASSERT_TRUE (test::loadOnnxRuntime());
    ASSERT_FALSE (test::sessionTestModels().empty());
    struct Case
    {
        int fadeLength;
        std::vector<int> blocks, otherBlocks;
    };
    // Every sequence has a block start at the update.
    const Case cases[] = { { 640, { 128 }, { 512 } }, { 640, { 256 }, { 64, 192, 256 } }, { 1000, { 8 }, { 1000, 24 } },
                           { 96, { 512 }, { 32 } } };
    const auto input = test::testSignal (4096, 7);
    constexpr int updateAt = 1024;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "fade " << c.fadeLength << ", blocks of " << c.blocks[0] << " against " << c.otherBlocks[0]);
        FadingNetwork one (c.fadeLength), other (c.fadeLength), kept (c.fadeLength), taken (c.fadeLength);
        const auto a = one.playAll (input, c.blocks, updateAt, 0.9f);
        const auto b = other.playAll (input, c.otherBlocks, updateAt, 0.9f);
        // Neither fades: one keeps the old weights, the other plays the new ones from the update on.
        const auto old = kept.playAll (input, { 256 }, -1, 0.0f);
        std::vector<float> fresh (input.size());
        for (int start = 0; start < (int) input.size(); start += 256)
        {
            if (start == updateAt)
            {
                taken.publish (0.9f);
                taken.weights.adoptPublishedLocked();
                taken.weights.settleLocked();
            }
            const float* out = taken.session->run (input.data() + start, taken.weights.playingLocked(), 256);
            std::copy (out, out + 256, fresh.begin() + start);
        }

        ASSERT_EQ (one.fadesStarted, 1);
        ASSERT_EQ (other.fadesStarted, 1);
        EXPECT_FALSE (one.weights.isFadingLocked());
        double largestDifference = 0.0;
        for (size_t i = 0; i < input.size(); ++i)
        {
            ASSERT_NEAR (a[i], b[i], 1e-6f) << "sample " << i;
            if ((int) i < updateAt)
            {
                ASSERT_NEAR (a[i], old[i], 1e-6f) << "sample " << i;
            }
            else if ((int) i >= updateAt + c.fadeLength)
            {
                ASSERT_NEAR (a[i], fresh[i], 1e-6f) << "sample " << i;
            }
            largestDifference = std::max (largestDifference, (double) std::abs (fresh[i] - old[i]));
        }
        EXPECT_GT (largestDifference, 1e-3); // the new weights do sound different
    }
}
