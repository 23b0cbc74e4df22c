// Where the engine meets the GPU path: the host block-size watcher, the adoption of a GPU block
// size, and the GPU branch of a model block.
//
// The GPU branch below keeps the GPU path's timing (its output is the block submitted
// `pipelineDepth` blocks earlier) and computes that block on the CPU, as the degraded GPU path
// does. The arbitration between GPU results and CPU computation replaces its body; the branch
// is only taken while the GPU client holds an instance, which needs a GPU back end.
//
// Audio thread, except applyModelBlockSize from prepare (host thread, under the mutex).

#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <cmath>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline
{

void AurelineCompressor::watchHostBlockSize (int n)
{
    if (! gpuEligible.load (std::memory_order_relaxed))
        return;

    const bool allowed = gpuAllowed.load (std::memory_order_relaxed);
    if (n == gpuBlockSize && (allowed || blockSizeLockout.load (std::memory_order_relaxed)))
    {
        samplesAtGpuBlock += n;
        return;
    }

    if (allowed)
    {
        // The host changed its block size while the GPU path ran.
        gpuAllowed.store (false, std::memory_order_relaxed);
        gpuSwitchTimeNs = monotonicNanos();
        if (samplesAtGpuBlock < modelRate.load (std::memory_order_relaxed) * 10.0)
            blockSizeLockout = true;
        samplesAtGpuBlock = 0.0;
        candidateBlockSize = candidateRepeats = 0;
        return;
    }

    samplesAtGpuBlock += n;
    if (blockSizeLockout.load (std::memory_order_relaxed) || ! gpuClient.isConfigured())
        return;

    if (isValidGpuBlockSize (n) && n <= preparedBlockSize)
    {
        if (n == candidateBlockSize)
        {
            if (++candidateRepeats >= 4)
                applyModelBlockSize (n);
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
}

void AurelineCompressor::applyModelBlockSize (int b)
{
    gpuBlockSize = b;
    hostBlockSize.store (b, std::memory_order_relaxed);
    modelBlockSize.store (b, std::memory_order_relaxed);
    std::fill (blockOutL.begin(), blockOutL.end(), 0.0f);
    std::fill (blockOutR.begin(), blockOutR.end(), 0.0f);
    for (size_t i = 0; i < historyL.size(); ++i)
    {
        std::fill (historyL[i].begin(), historyL[i].end(), 0.0f);
        std::fill (historyR[i].begin(), historyR[i].end(), 0.0f);
    }
    historyIndex = 0;
    gpuClient.reset();
    gpuStateUntrusted = true;
    gpuAllowed.store (true, std::memory_order_relaxed);
    candidateBlockSize = candidateRepeats = 0;
    samplesAtGpuBlock = 0.0;
    gpuSwitchTimeNs = monotonicNanos();
}

bool AurelineCompressor::isGpuBranchUsable (bool stereo) const
{
    return gpuAllowed.load (std::memory_order_relaxed) && gpuEnabled.load (std::memory_order_relaxed) != 0
           && gpuClient.isConfigured() && (! stereo || gpuClient.streams == 2);
}

void AurelineCompressor::processGpuBlock (int n, bool stereo)
{
    const auto slotSize = (size_t) maxModelBlock;
    if (historyL[0].size() < slotSize || blockOutL.size() < slotSize || historyScratch.size() < 2 * slotSize
        || n > maxModelBlock)
    {
        runCpuBlock (n, stereo);
        return;
    }

    gpuStartupPending.store (false, std::memory_order_relaxed);

    historyIndex = (historyIndex + 1) % 5;
    std::copy (fifoL.begin(), fifoL.begin() + n, historyL[(size_t) historyIndex].begin());
    if (stereo)
        std::copy (fifoR.begin(), fifoR.begin() + n, historyR[(size_t) historyIndex].begin());

    const int depth = pipelineDepth.load (std::memory_order_relaxed);
    const auto aligned = (size_t) ((historyIndex - depth + 5) % 5);
    const float* input = historyL[aligned].data();
    if (stereo)
    {
        std::copy (historyL[aligned].begin(), historyL[aligned].begin() + n, historyScratch.begin());
        std::copy (historyR[aligned].begin(), historyR[aligned].begin() + n, historyScratch.begin() + n);
        input = historyScratch.data();
    }

    bool ran = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const int streams = stereo ? 2 : 1;
        if (audioNetSession != nullptr && hypernetSession != nullptr && ! runtimeFailed.load()
            && audioNetSession->getStreamCount() == streams)
        {
            try
            {
                cpuStateStale = false;
                cpuResult = audioNetSession->run (input, hypernetSession->getOutputs(), n);
                if (cpuResult != nullptr)
                {
                    for (int i = 0; i < n; ++i)
                        blockOutL[(size_t) i] = std::isfinite (cpuResult[i]) ? cpuResult[i] : 0.0f;
                    if (stereo)
                        for (int i = 0; i < n; ++i)
                            blockOutR[(size_t) i] = std::isfinite (cpuResult[n + i]) ? cpuResult[n + i] : 0.0f;
                    ran = true;
                }
            }
            catch (...)
            {
                cpuResult = nullptr;
                runtimeFailed = true;
            }
        }
    }
    if (! ran)
    {
        std::fill (blockOutL.begin(), blockOutL.begin() + n, 0.0f);
        std::fill (blockOutR.begin(), blockOutR.begin() + n, 0.0f);
    }

    for (int i = 0; i < n; ++i)
        outRingL->push (blockOutL[(size_t) i]);
    if (stereo)
        for (int i = 0; i < n; ++i)
            outRingR->push (blockOutR[(size_t) i]);

    // Activity follows the delayed block, so the gate stays aligned with what is played.
    bool active = false;
    for (int i = 0; i < n && ! active; ++i)
        active = std::abs (historyL[aligned][(size_t) i]) >= 1e-9f || (stereo && std::abs (historyR[aligned][(size_t) i]) >= 1e-9f);
    for (int i = 0; i < n; ++i)
        activityRing->push (active ? 1.0f : 0.0f);
}

} // namespace aureline
