#include "core/engine/gpu/GpuStateHandOver.h"

#include <algorithm>

#include "core/engine/EngineLimits.h"
#include "core/engine/NetworkStatePacking.h"
#include "core/engine/gpu/GpuInputHistory.h"
#include "core/inference/AudioNetSession.h"

namespace aureline
{

void GpuStateHandOver::allocate()
{
    discardL.assign ((size_t) maxModelBlock, 0.0f);
    discardR.assign ((size_t) maxModelBlock, 0.0f);
}

void GpuStateHandOver::configureLocked (const Client& client)
{
    const auto c = (size_t) client.streamCount();
    const auto f = (size_t) client.stateFloatsPerStream();
    gpuStateBuffer.assign (c * f, 0.0f);
    savedCpuState.assign (c * f, 0.0f);

    const auto& config = client.modelConfig();
    size_t largest = 0;
    for (int i = 0; i < quillfen::gpu::kLayerCount; ++i)
        largest = std::max (largest, (size_t) config.layerStateFloats (i) * c);
    stateScratch.assign (largest, 0.0f);
}

void GpuStateHandOver::restartLocked (Client& client) noexcept
{
    lastDiscontinuitySeq = client.discontinuitySeq();
    cpuStateStale = true;
    skipIdleReset = false;
    cpuHoldBlocks = 0;
}

void GpuStateHandOver::seedGpuFromCpuLocked (Client& client, ModelPairHost& models) noexcept
{
    if (! gpuStateBuffer.empty() && packCpuStateLocked (client, models, gpuStateBuffer))
        client.resetFromCpuState (gpuStateBuffer.data());
    else
    {
        client.reset();
        stateUntrusted = true;
    }
}

void GpuStateHandOver::afterAutoRetryLocked (Client& client, ModelPairHost& models, int n, bool stereo, int depth) noexcept
{
    skipIdleReset = true;
    stateUntrusted = true;
    handOverStateToGpuLocked (client, models, n, stereo, depth);
}

void GpuStateHandOver::startupPassedLocked (Client& client) noexcept
{
    client.clearIdleGap();
    lastDiscontinuitySeq = client.discontinuitySeq();
    skipIdleReset = false;
    stateUntrusted = false;
    cpuHoldBlocks = 0;
}

void GpuStateHandOver::startupHoldingLocked (Client& client) noexcept
{
    client.clearIdleGap();
    lastDiscontinuitySeq = client.discontinuitySeq();
    skipIdleReset = false;
    cpuStateStale = true;
}

void GpuStateHandOver::serveIdleGapLocked (Client& client, ModelPairHost& models) noexcept
{
    if (! client.takeIdleGap())
        return;
    if (skipIdleReset)
    {
        skipIdleReset = false;
        return;
    }
    if (auto* session = models.audioNetLocked())
        session->resetState();
    cpuStateStale = true;
}

bool GpuStateHandOver::resolveGpuResultLocked (Client& client, ModelPairHost& models, bool delivered, int n, bool stereo,
                                               int depth, float* outLeft, float* outRight) noexcept
{
    const uint64_t d = client.discontinuitySeq();
    if (d > lastDiscontinuitySeq)
    {
        lastDiscontinuitySeq = d;
        stateUntrusted = true;
    }

    if (delivered)
    {
        if (cpuHoldBlocks > 0)
        {
            --cpuHoldBlocks;
            const bool ok = runCpuBlockLocked (models, n, stereo, depth, outLeft, outRight);
            if (cpuHoldBlocks == 0)
                stateUntrusted = false;
            return ok;
        }
        cpuStateStale = true;
        return true;
    }

    if (cpuStateStale)
    {
        // The GPU's own state after the block before the missed one, as far as it is at hand
        // (a host snapshot, or a state the back end serves at once): the audio thread never
        // waits for the GPU here.
        const uint64_t r = client.requestedSeq();
        if (r > 1 && ! gpuStateBuffer.empty())
        {
            ++stateFetches;
            const bool fetched = client.copyStateAfter (r - 1, gpuStateBuffer.data(), quillfen::gpu::WaitLimit::noWait(), nullptr);
            if (fetched && unpackCpuStateLocked (client, models, gpuStateBuffer))
            {
                cpuStateStale = false;
                stateUntrusted = false;
            }
            else
                ++stateFetchFailures;
        }
    }
    cpuHoldBlocks = (cpuStateStale || stateUntrusted.load (std::memory_order_relaxed)) ? cpuHoldAfterMiss : 0;
    return runCpuBlockLocked (models, n, stereo, depth, outLeft, outRight);
}

bool GpuStateHandOver::runCpuBlockLocked (ModelPairHost& models, int n, bool stereo, int depth, float* outLeft,
                                          float* outRight) noexcept
{
    return catchUpCpuStateLocked (models, n, stereo, depth) && runCpuOnHistoryLocked (models, n, stereo, depth, outLeft, outRight);
}

bool GpuStateHandOver::catchUpCpuStateLocked (ModelPairHost& models, int n, bool stereo, int depth) noexcept
{
    if (! cpuStateStale)
        return true;
    // Two blocks of signal before the aligned one bring the state close to what the GPU held.
    const bool ok = advanceCpuOnHistoryLocked (models, depth + 2, n, stereo) && advanceCpuOnHistoryLocked (models, depth + 1, n, stereo);
    cpuStateStale = false;
    return ok;
}

bool GpuStateHandOver::runCpuOnHistoryLocked (ModelPairHost& models, int n, bool stereo, int depth, float* outLeft,
                                              float* outRight) noexcept
{
    cpuStateStale = false;
    const float* input = history.networkInput (depth, n, stereo);
    // The output is copied out while the lock is still held, as the CPU path does. The next
    // block may come from the GPU, so a weight fade this block owes ends within it.
    return models.runLocked (input, n, stereo ? 2 : 1, outLeft, outRight, ModelPairHost::BlockUse::playedAlone)
           == ModelPairHost::RunOutcome::ran;
}

bool GpuStateHandOver::advanceCpuOnHistoryLocked (ModelPairHost& models, int back, int n, bool stereo) noexcept
{
    return models.runLocked (history.networkInput (back, n, stereo), n, stereo ? 2 : 1, discardL.data(), discardR.data(),
                             ModelPairHost::BlockUse::stateOnly)
           == ModelPairHost::RunOutcome::ran;
}

void GpuStateHandOver::handOverStateToGpuLocked (Client& client, ModelPairHost& models, int n, bool stereo, int depth) noexcept
{
    if (gpuStateBuffer.empty() || cpuStateStale)
        return;

    // The CPU state is after the aligned block's predecessor; the GPU needs the state after the
    // newest block, so advance a copy over the newest `depth` blocks and put it back.
    bool ok = packCpuStateLocked (client, models, savedCpuState);
    if (ok)
    {
        for (int k = depth - 1; k >= 0 && ok; --k)
            ok = advanceCpuOnHistoryLocked (models, k, n, stereo);
        ok = ok && packCpuStateLocked (client, models, gpuStateBuffer);
        if (ok)
            client.resetFromCpuState (gpuStateBuffer.data());
        ok = unpackCpuStateLocked (client, models, savedCpuState) && ok;
    }

    if (ok)
    {
        ++handOvers;
        stateUntrusted = false;
        // The reset just requested is the hand-over itself, not a discontinuity.
        lastDiscontinuitySeq = client.discontinuitySeq();
        return;
    }
    ++handOverFailures;
    cpuStateStale = true;
    stateUntrusted = true;
}

void GpuStateHandOver::takeStateFromGpuLocked (Client& client, ModelPairHost& models, int n, int depth) noexcept
{
    // The CPU state is after the aligned block when the CPU computed it (miss, hold, degraded),
    // else the GPU's state after that block is fetched; a fetch that is not ready at once leaves
    // the CPU's own state, which the blocks below bring close.
    const bool stereo = client.streamCount() == 2;
    if (cpuStateStale)
    {
        const uint64_t r = client.requestedSeq();
        double micros = 0.0;
        if (r >= 1 && ! gpuStateBuffer.empty()
            && client.copyStateAfter (r, gpuStateBuffer.data(), quillfen::gpu::WaitLimit::noWait(), &micros))
            unpackCpuStateLocked (client, models, gpuStateBuffer);
    }
    // Then over the blocks the GPU was given after the aligned one, oldest first.
    bool ok = true;
    for (int k = depth - 1; k >= 0 && ok; --k)
        ok = advanceCpuOnHistoryLocked (models, k, n, stereo);
    cpuStateStale = true;
    ++cpuTakeOvers;
}

bool GpuStateHandOver::packCpuStateLocked (Client& client, ModelPairHost& models, std::vector<float>& destination) noexcept
{
    auto* session = models.audioNetLocked();
    if (session == nullptr)
        return false;
    SessionStateTensors tensors (*session);
    return packNetworkState (client.modelConfig(), client.streamCount(), client.stateFloatsPerStream(), tensors,
                             destination.data(), destination.size(), stateScratch);
}

bool GpuStateHandOver::unpackCpuStateLocked (Client& client, ModelPairHost& models, const std::vector<float>& source) noexcept
{
    auto* session = models.audioNetLocked();
    if (session == nullptr)
        return false;
    SessionStateTensors tensors (*session);
    return unpackNetworkState (client.modelConfig(), client.streamCount(), client.stateFloatsPerStream(), tensors,
                               source.data(), source.size(), stateScratch);
}

} // namespace aureline
