#include <gtest/gtest.h>

#include "core/engine/BlockAdmission.h"
#include "core/engine/Housekeeping.h"

using aureline::BlockAdmission;
using aureline::Housekeeping;
using Verdict = BlockAdmission::Verdict;

namespace
{
/** A block of a playing stereo engine whose pair is loaded and fits. */
BlockAdmission::Block steadyBlock()
{
    BlockAdmission::Block b;
    b.channels = 2;
    b.samples = 512;
    b.pairUsable = true;
    return b;
}

/** Housekeeping with nothing asked for (a fresh one asks for the first load). */
void clearRequests (Housekeeping& h)
{
    struct NoWork final : Housekeeping::Work
    {
        void dropFailedPair() override {}
        void loadModelPair() override {}
        void reprimeCpuNetwork() override {}
        void recomputeWeights() override {}
        void releaseRefusedGpuClient() override {}
    } work;
    h.tick (work);
}

enum class Switch
{
    none,
    quality,  // the user chose another quality
    dualMono, // the user switched dual mono (the streams differ)
    gpu,      // the user's GPU switch waits
    channels  // the host's channel count changed (no switch of the user's)
};
} // namespace

// Which switches wait and which are served at once, and what a served one asks for. A switch of
// the user's waits while the engine holds switches, the streams have played, and the processor
// has not released it; a new channel count never waits, nor does anything before the streams
// have played. A served switch asks for its load or re-prime, which defers the block.
TEST (BlockAdmission, HoldsTheUsersSwitchesUntilReleasedAndServesTheRestAtOnce)
{
    struct Case
    {
        const char* what;
        bool holding, played, released;
        Switch change;
        bool held;            // pending, nothing asked
        Verdict verdict;
        bool reload, reprime; // asked of the housekeeping thread
    };
    const Case cases[] = {
        { "quality, holding, playing", true, true, false, Switch::quality, true, Verdict::admitted, false, false },
        { "dual mono, holding, playing", true, true, false, Switch::dualMono, true, Verdict::admitted, false, false },
        { "GPU, holding, playing", true, true, false, Switch::gpu, true, Verdict::admitted, false, false },
        { "quality, released", true, true, true, Switch::quality, false, Verdict::deferred, true, false },
        { "dual mono, released", true, true, true, Switch::dualMono, false, Verdict::deferred, false, true },
        { "GPU, released", true, true, true, Switch::gpu, false, Verdict::admitted, false, false },
        { "quality, nothing played yet", true, false, false, Switch::quality, false, Verdict::deferred, true, false },
        { "GPU, nothing played yet", true, false, false, Switch::gpu, false, Verdict::admitted, false, false },
        { "channel count, holding, playing", true, true, false, Switch::channels, false, Verdict::deferred, false, true },
        { "quality, not holding", false, true, false, Switch::quality, false, Verdict::deferred, true, false },
        { "GPU, not holding", false, true, false, Switch::gpu, false, Verdict::admitted, false, false },
        { "nothing changed, holding", true, true, false, Switch::none, false, Verdict::admitted, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        BlockAdmission admission;
        Housekeeping requests;
        clearRequests (requests);
        admission.holdSwitchesUntilReleased (c.holding);
        if (c.played)
            admission.blockPlayed();

        auto block = steadyBlock();
        if (c.change == Switch::quality || c.change == Switch::dualMono)
        {
            // As the engine's setters do: held for the admission, or asked for at once.
            const bool quality = c.change == Switch::quality;
            const bool forAdmission = admission.holdSwitch();
            EXPECT_EQ (forAdmission, c.holding);
            if (! forAdmission)
                quality ? requests.requestReload() : requests.requestReprime();
            (quality ? block.qualityDiffers : block.streamsDiffer) = true;
        }
        block.gpuSwitchPending = c.change == Switch::gpu;
        block.streamsDiffer = block.streamsDiffer || c.change == Switch::channels;
        if (c.released)
            admission.releaseSwitch();

        const auto result = admission.admit (block, requests);
        EXPECT_EQ (admission.isSwitchPending(), c.held);
        EXPECT_EQ (result.switchesServed, ! c.held);
        EXPECT_EQ (result.verdict, c.verdict);
        EXPECT_EQ (requests.isReloadRequested(), c.reload);
        EXPECT_EQ (requests.isReprimeRequested(), c.reprime);
    }
}

// A held switch stays held over any number of blocks, and goes with the block after the release;
// after it the next switch is held again (a release is used once).
TEST (BlockAdmission, AHeldSwitchWaitsForTheReleaseAndTheReleaseIsUsedOnce)
{
    BlockAdmission admission;
    Housekeeping requests;
    clearRequests (requests);
    admission.holdSwitchesUntilReleased (true);
    admission.blockPlayed();

    ASSERT_TRUE (admission.holdSwitch());
    auto block = steadyBlock();
    block.qualityDiffers = true;
    for (int b = 0; b < 5; ++b)
    {
        const auto result = admission.admit (block, requests);
        ASSERT_EQ (result.verdict, Verdict::admitted) << b;
        ASSERT_TRUE (admission.isSwitchPending()) << b;
        ASSERT_FALSE (requests.isReloadRequested()) << b;
    }
    admission.releaseSwitch();
    EXPECT_EQ (admission.admit (block, requests).verdict, Verdict::deferred);
    EXPECT_FALSE (admission.isSwitchPending());
    EXPECT_TRUE (requests.isReloadRequested());

    // The load is done; the stream starts afresh and plays again; the next switch waits anew.
    clearRequests (requests);
    admission.streamsStarted();
    block.qualityDiffers = false;
    EXPECT_EQ (admission.admit (block, requests).verdict, Verdict::admitted);
    admission.blockPlayed();
    ASSERT_TRUE (admission.holdSwitch());
    block.streamsDiffer = true;
    EXPECT_EQ (admission.admit (block, requests).verdict, Verdict::admitted);
    EXPECT_TRUE (admission.isSwitchPending());
    EXPECT_FALSE (requests.isReprimeRequested());
}

// The verdicts apart from switches: pending work defers, no usable pair or an empty block
// refuses, a chunk lost between two streams defers; new weights are asked for only when a pair
// would play them. A rate no family serves is refused until a block comes at a served one.
TEST (BlockAdmission, VerdictsAndTheWeightsRequest)
{
    struct Case
    {
        const char* what;
        bool reloadPending, reprimePending, usable;
        int channels, samples;
        bool chunkLost, gainChanged;
        Verdict verdict;
        bool weights;
    };
    const Case cases[] = {
        { "a steady block", false, false, true, 2, 512, false, false, Verdict::admitted, false },
        { "a steady block, new gain", false, false, true, 1, 64, false, true, Verdict::admitted, true },
        { "a load pending", true, false, true, 2, 512, false, true, Verdict::deferred, false },
        { "a re-prime pending", false, true, true, 2, 512, false, true, Verdict::deferred, false },
        { "no usable pair", false, false, false, 2, 512, false, true, Verdict::refused, false },
        { "no samples", false, false, true, 2, 0, false, true, Verdict::refused, true },
        { "no channels", false, false, true, 0, 512, false, false, Verdict::refused, false },
        { "the chunk was lost", false, false, true, 2, 512, true, true, Verdict::deferred, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        BlockAdmission admission;
        Housekeeping requests;
        clearRequests (requests);
        if (c.reloadPending)
            requests.requestReload();
        if (c.reprimePending)
            requests.requestReprime();
        BlockAdmission::Block block;
        block.channels = c.channels;
        block.samples = c.samples;
        block.pairUsable = c.usable;
        block.chunkLost = c.chunkLost;
        block.gainChanged = c.gainChanged;
        EXPECT_EQ (admission.admit (block, requests).verdict, c.verdict);
        EXPECT_EQ (requests.isWeightsRequested(), c.weights);
    }

    BlockAdmission admission;
    Housekeeping requests;
    clearRequests (requests);
    EXPECT_EQ (admission.refuseUnsupportedRate(), Verdict::refused);
    EXPECT_TRUE (admission.isRateUnsupported());
    EXPECT_EQ (admission.refuseUnsupportedRate(), Verdict::refused);
    EXPECT_TRUE (admission.isRateUnsupported());
    EXPECT_EQ (admission.admit (steadyBlock(), requests).verdict, Verdict::admitted);
    EXPECT_FALSE (admission.isRateUnsupported());
}
