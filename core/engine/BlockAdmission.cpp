/*
 * Decides per host block whether the network runs. A user's quality, dual-mono or GPU switch is
 * held while holding is on, the processor has not released it, and the streams have played a block
 * since they last started afresh. Otherwise the housekeeping requests get the reload or re-prime,
 * and the switch flags are cleared. A pending load or re-prime defers the block before pair
 * usability or block size are looked at.
 */
#include "core/engine/BlockAdmission.h"

#include "core/engine/Housekeeping.h"

namespace aureline
{

bool BlockAdmission::holdSwitch() noexcept
{
    if (! holdSwitches.load (std::memory_order_relaxed))
        return false;
    switchRequested = true;
    return true;
}

BlockAdmission::Verdict BlockAdmission::refuseUnsupportedRate() noexcept
{
    rateUnsupported.store (true, std::memory_order_relaxed);
    return Verdict::refused;
}

BlockAdmission::Result BlockAdmission::admit (const Block& block, Housekeeping& requests) noexcept
{
    rateUnsupported.store (false, std::memory_order_relaxed);

    const bool networkSwitch = switchRequested.load() && (block.streamsDiffer || block.qualityDiffers);
    const bool gpuSwitch = holdSwitches.load (std::memory_order_relaxed) && block.gpuSwitchPending;
    // A switch request alone holds nothing: only a real difference in streams or quality, or a
    // pending GPU switch, can hold the block.
    const bool held = (networkSwitch || gpuSwitch) && ! switchReleased.load() && ! nothingPlayed;
    if (! held)
    {
        if (block.streamsDiffer)
            requests.requestReprime();
        if (block.qualityDiffers)
            requests.requestReload();
        switchRequested = false;
        switchReleased = false;
    }
    switchWaiting.store (held, std::memory_order_relaxed);

    Result result;
    result.switchesServed = ! held;
    // Checked after serving, so a switch served in this very block already defers it.
    if (requests.isReloadRequested() || requests.isReprimeRequested())
        result.verdict = Verdict::deferred;
    else if (! block.pairUsable)
        result.verdict = Verdict::refused;
    else
    {
        // New weights are asked for even when the block is then refused for being empty.
        if (block.gainChanged)
            requests.requestWeights();
        // An empty block carries no audio; it must not count as a change of the host's block size.
        if (block.samples <= 0 || block.channels <= 0)
            result.verdict = Verdict::refused;
        else
            result.verdict = block.chunkLost ? Verdict::deferred : Verdict::admitted;
    }
    return result;
}

} // namespace aureline
