/*
 * Tracks the host's preparations and block sizes to decide whether the GPU path may run. `prepare`
 * resets the per-preparation state and counts quick re-preparations toward a lockout. `watch` runs
 * on every audio block: it switches the path off when the size leaves `gpuBlockSize`, and proposes
 * a new size after four equal blocks, which the caller confirms with `adopt`. `switchTimeNs` links
 * the two, stamping each switch so a later `prepare` can tell it came within a second.
 */
#include "core/engine/gpu/GpuBlockSizeWatcher.h"

#include <chrono>

#include "core/engine/gpu/GpuEligibility.h"

namespace aureline
{

uint64_t GpuBlockSizeWatcher::monotonicNanos() noexcept
{
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GpuBlockSizeWatcher::PrepareVerdict GpuBlockSizeWatcher::prepare (double r, int b, int c, bool wasEligible, bool eligible)
{
    // Quick re-preparation: a host that prepares again and again right after the GPU path was
    // switched off would otherwise keep switching it back on.
    const bool same = r == lastPrepareRate && b == lastPrepareBlock && c == lastPrepareChannels;
    const uint64_t nowNs = now();
    // Zero means no switch since the last preparation; 1000000000 ns is the one-second window.
    const bool recentSwitch = switchTimeNs != 0 && nowNs - switchTimeNs < 1000000000ull;
    const bool quick = same && wasEligible && recentSwitch;
    const bool allowedBefore = allowed.load (std::memory_order_relaxed);
    const bool wasAllowed = quick && allowedBefore;
    // An adopted size is kept only when it differs from the new host block, e.g. adopted 512
    // against a prepared 1024 gives keepBlock 512.
    const bool keepAdopted = wasAllowed && gpuBlockSize != b;
    const int previousGpuBlock = gpuBlockSize;

    if (quick && allowedBefore)
        repeatedPrepares = 0;
    else if (quick)
    {
        // Counted only while the path is off: the third such quick preparation in a row locks the
        // path out.
        if (++repeatedPrepares >= 3)
            prepareLockout = true;
    }
    else if (same)
        repeatedPrepares = 0;
    else
    {
        prepareLockout = false;
        repeatedPrepares = 0;
    }
    lastPrepareRate = r;
    lastPrepareBlock = b;
    lastPrepareChannels = c;
    switchTimeNs = 0;

    allowed.store (eligible, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    blockSizeLockout = false;
    // Far above any ten seconds of samples, so a size change before any adoption never sets the
    // block-size lockout.
    samplesAtGpuBlock = 1e15;

    PrepareVerdict verdict;
    verdict.quick = quick;
    if (! eligible)
        return verdict;

    if (prepareLockout)
    {
        blockSizeLockout = true;
        allowed.store (false, std::memory_order_relaxed);
    }
    else if (quick && ! wasAllowed)
    {
        allowed.store (false, std::memory_order_relaxed);
    }
    gpuBlockSize = b;
    if (keepAdopted && ! prepareLockout)
        verdict.keepBlock = previousGpuBlock;
    return verdict;
}

void GpuBlockSizeWatcher::settleAfterKeptBlock() noexcept
{
    samplesAtGpuBlock = 1e15;
    switchTimeNs = 0;
}

GpuBlockSizeWatcher::Verdict GpuBlockSizeWatcher::watch (int n, double modelRate, bool clientConfigured, int preparedBlockSize)
{
    Verdict verdict;
    const bool isAllowedNow = allowed.load (std::memory_order_relaxed);
    // At the GPU size the path either runs or is locked out; either way only the sample count
    // grows.
    if (n == gpuBlockSize && (isAllowedNow || blockSizeLockout.load (std::memory_order_relaxed)))
    {
        samplesAtGpuBlock += n;
        return verdict;
    }

    if (isAllowedNow)
    {
        // The host changed its block size while the GPU path ran.
        allowed.store (false, std::memory_order_relaxed);
        verdict.leftGpuPath = true;
        switchTimeNs = now();
        // At a model rate of 48000 the threshold is 480000 samples, so leaving an adopted size
        // sooner locks the path out until the next preparation.
        if (samplesAtGpuBlock < modelRate * 10.0)
            blockSizeLockout = true;
        samplesAtGpuBlock = 0.0;
        candidateBlockSize = candidateRepeats = 0;
        return verdict;
    }

    samplesAtGpuBlock += n;
    if (blockSizeLockout.load (std::memory_order_relaxed) || ! clientConfigured)
        return verdict;

    if (GpuEligibility::isValidGpuBlockSize (n) && n <= preparedBlockSize)
    {
        if (n == candidateBlockSize)
        {
            // The same valid size counts up from 1, so four blocks of 512 in a row propose 512 on
            // the fourth.
            if (++candidateRepeats >= 4)
                verdict.adopt = n;
        }
        else
        {
            candidateBlockSize = n;
            candidateRepeats = 1;
        }
    }
    else
    {
        candidateBlockSize = candidateRepeats = 0;
    }
    return verdict;
}

void GpuBlockSizeWatcher::adopt (int b)
{
    gpuBlockSize = b;
    allowed.store (true, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    samplesAtGpuBlock = 0.0;
    // Stamped so that a preparation within a second counts as quick.
    switchTimeNs = now();
}

void GpuBlockSizeWatcher::liftPrepareLockout() noexcept
{
    if (prepareLockout)
    {
        prepareLockout = false;
        repeatedPrepares = 0;
        blockSizeLockout = false;
    }
}

} // namespace aureline
