// The engine's audio path: change detection, framing of host blocks into model blocks, the CPU
// path under the engine's mutex, the silence gate and the resampling families.
//
// Everything here runs on the host's audio thread: no allocation, no waiting except the
// engine's mutex around one CPU model block.

#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline
{
namespace
{
    constexpr double ln2 = 0.69314718055994530942;
    constexpr float activityThreshold = 1e-9f;

    // A non-finite value would live on in the network's recurrent state and in the gate.
    inline float finiteOrZero (float v) noexcept
    {
        return std::isfinite (v) ? v : 0.0f;
    }

    bool anyActivity (const float* data, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            if (std::abs (data[i]) >= activityThreshold)
                return true;
        return false;
    }

    // How many outputs a Lagrange interpolator at read position `position` and step `speed` can
    // make from `available` inputs: output j needs floor(position + j * speed) + 1 of them.
    int producibleOutputs (double position, double speed, int available) noexcept
    {
        const double span = ((double) available + 1.0 - position) / speed;
        return span > 0.0 ? (int) std::ceil (span) : 0;
    }

    // Inputs the interpolator reads to make `outputs` outputs from `position`.
    int inputsNeeded (double position, double speed, int outputs) noexcept
    {
        return outputs > 0 ? (int) std::floor (position + (outputs - 1) * speed) : 0;
    }

    void shiftDown (float* data, int from, int count) noexcept
    {
        if (count > 0 && from > 0)
            std::memmove (data, data + from, (size_t) count * sizeof (float));
    }
} // namespace

// ---- one host block at the model rate ----------------------------------------------------------

void AurelineCompressor::process (juce::AudioBuffer<float>& buffer, double r)
{
    applyPendingStreamReset();

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (reloadRequested.load())
        return;

    // Without a usable pair the block stays untouched, but a new rate or quality is still
    // noticed: a pair that failed to load at one rate must not keep the engine from trying the
    // pair of the rate the host actually runs at.
    const bool usable = pairLoaded.load() && ! runtimeFailed.load();

    // Blocks of more than two channels are framed from their first two and left alone above.
    if (numChannels >= 2)
        stereoInput.store (true, std::memory_order_relaxed);
    else if (numChannels == 1)
        stereoInput.store (false, std::memory_order_relaxed);
    if (usable && numChannels >= 1 && cpuStreamCount.load (std::memory_order_relaxed) != streamsFor (numChannels))
        reprimeRequested = true;

    const bool dual = dualMono.load (std::memory_order_relaxed);

    if (r != hostRate.load (std::memory_order_relaxed))
    {
        if (setupSampleRate (r) != 0)
        {
            alertRequested = true;
            return;
        }
        hostRate.store (r, std::memory_order_relaxed);
        reloadRequested = true;
        reprimeRequested = true;
        alertRequested = false;
    }

    if (! (quality.load() == loadedQuality.load (std::memory_order_relaxed)))
        reloadRequested = true;

    if (reloadRequested.load() || reprimeRequested.load() || ! usable)
        return;

    if (! (lastConditioning.load (std::memory_order_relaxed) == conditioningGain.load (std::memory_order_relaxed)))
        weightsRequested = true;

    // An empty block carries no audio; it must not count as a change of the host's block size.
    if (numSamples <= 0 || numChannels <= 0)
        return;

    watchHostBlockSize (numSamples);

    if (numSamples != hostBlockSize.load (std::memory_order_relaxed))
    {
        hostBlockSize.store (numSamples, std::memory_order_relaxed);
        const int rounded = roundToModelBlock (numSamples);
        if (rounded != modelBlockSize.load (std::memory_order_relaxed))
            modelBlockSize.store (rounded, std::memory_order_relaxed);
    }

    const double rate = modelRate.load (std::memory_order_relaxed);
    gateHold = (int) (rate * (double) 0.05f);
    gateFadeIn = 1.0f / (float) std::max (rate * 0.001, 1.0);
    gateFadeOut = 1.0f / (float) std::max (rate * 0.01, 1.0);

    feedMeterInput (buffer, numSamples);

    const bool stereo = numChannels >= 2;
    const bool twoStreams = stereo && dual;
    float* left = buffer.getWritePointer (0);
    float* right = stereo ? buffer.getWritePointer (1) : nullptr;
    const int blockLength = modelBlockSize.load (std::memory_order_relaxed);

    auto runModelBlock = [this, twoStreams] (int n)
    {
        if (twoStreams)
            processStereoBlock (n);
        else
            processMonoBlock (n);
    };

    int emitted = 0;
    for (int k = 0; k < numSamples; ++k)
    {
        if (twoStreams)
        {
            fifoL[(size_t) fifoCount] = finiteOrZero (left[k]);
            fifoR[(size_t) fifoCount] = finiteOrZero (right[k]);
        }
        else if (stereo)
        {
            const float sum = finiteOrZero (left[k]) + finiteOrZero (right[k]);
            fifoL[(size_t) fifoCount] = (float) ((double) sum * ln2);
        }
        else
        {
            fifoL[(size_t) fifoCount] = finiteOrZero (left[k]);
        }
        ++fifoCount;

        // A short block now keeps the output rings ahead of the emission points that follow.
        if (fifoCount == 256 && blockLength > 256 && k > blockLength - 256)
        {
            runModelBlock (256);
            fifoCount = 0;
        }
        if (fifoCount >= blockLength)
        {
            runModelBlock (blockLength);
            // Never more than a whole block waits; keep any excess rather than overrun the FIFO.
            const int excess = fifoCount - blockLength;
            shiftDown (fifoL.data(), blockLength, excess);
            shiftDown (fifoR.data(), blockLength, excess);
            fifoCount = excess;
        }

        if (blockLength > 0 && (k + 1) % blockLength == 0)
            for (int j = 0; j < blockLength && emitted < numSamples; ++j)
                emitSample (buffer, emitted++, stereo, dual);
    }
    while (emitted < numSamples)
        emitSample (buffer, emitted++, stereo, dual);

    feedMeterOutput (buffer, numSamples);
    applyAutoGain (buffer, numSamples);
}

void AurelineCompressor::emitSample (juce::AudioBuffer<float>& buffer, int i, bool stereo, bool dual) noexcept
{
    const float g = stepSilenceGate();
    if (stereo && dual)
    {
        buffer.getWritePointer (0)[i] = outRingL->pop() * g;
        buffer.getWritePointer (1)[i] = outRingR->pop() * g;
    }
    else if (stereo)
    {
        const float v = outRingL->pop() * g;
        buffer.getWritePointer (0)[i] = v;
        buffer.getWritePointer (1)[i] = v;
    }
    else
    {
        buffer.getWritePointer (0)[i] = outRingL->pop() * g;
    }
}

float AurelineCompressor::stepSilenceGate() noexcept
{
    const float a = activityRing->pop();
    if (a > 0.5f)
        silentSamples = 0;
    else if (silentSamples < silentSamplesIdle)
        ++silentSamples;

    const float target = silentSamples < gateHold ? 1.0f : 0.0f;
    if (gateGain < target)
        gateGain = std::min (gateGain + gateFadeIn, 1.0f);
    else if (gateGain > target)
        gateGain = std::max (gateGain - gateFadeOut, 0.0f);
    return gateGain;
}

// ---- model blocks ------------------------------------------------------------------------------

void AurelineCompressor::processStereoBlock (int n)
{
    std::copy (fifoL.begin(), fifoL.begin() + n, planarScratch.begin());
    std::copy (fifoR.begin(), fifoR.begin() + n, planarScratch.begin() + n);

    if (isGpuBranchUsable (true))
        processGpuBlock (n, true);
    else
        runCpuBlock (n, true);
}

void AurelineCompressor::processMonoBlock (int n)
{
    if (isGpuBranchUsable (false))
        processGpuBlock (n, false);
    else
        runCpuBlock (n, false);
}

void AurelineCompressor::runCpuBlock (int n, bool stereo)
{
    gpuStartupPending.store (false, std::memory_order_relaxed);

    {
        const std::lock_guard<std::mutex> lock (mutex);

        // The housekeeping thread may have replaced, dropped or re-streamed the session since
        // this block began; run only what matches the block, and only while holding the lock,
        // since the output lives in the session until its next use.
        const int streams = stereo ? 2 : 1;
        const bool runnable = audioNetSession != nullptr && hypernetSession != nullptr && ! runtimeFailed.load()
                              && audioNetSession->getStreamCount() == streams;
        bool ran = false;
        if (runnable)
        {
            try
            {
                cpuResult = audioNetSession->run (stereo ? planarScratch.data() : fifoL.data(),
                                                  hypernetSession->getOutputs(), n);
                ran = cpuResult != nullptr;
                ++cpuBlockRuns;
            }
            catch (...)
            {
                // The housekeeping thread drops the pair on its next tick; until then the engine
                // is not ready and the processor plays the dry signal.
                cpuResult = nullptr;
                runtimeFailed = true;
            }
        }

        if (ran)
        {
            for (int i = 0; i < n; ++i)
                outRingL->push (finiteOrZero (cpuResult[i]));
            if (stereo)
                for (int i = 0; i < n; ++i)
                    outRingR->push (finiteOrZero (cpuResult[n + i]));
        }
        else
        {
            pushSilentBlock (n, stereo);
        }
    }

    pushActivity (n, stereo);
}

void AurelineCompressor::pushSilentBlock (int n, bool stereo) noexcept
{
    for (int i = 0; i < n; ++i)
        outRingL->push (0.0f);
    if (stereo)
        for (int i = 0; i < n; ++i)
            outRingR->push (0.0f);
}

void AurelineCompressor::pushActivity (int n, bool stereo) noexcept
{
    const bool active = anyActivity (fifoL.data(), n) || (stereo && anyActivity (fifoR.data(), n));
    const float value = active ? 1.0f : 0.0f;
    for (int i = 0; i < n; ++i)
        activityRing->push (value);
}

// ---- the families that run at twice or half the host rate --------------------------------------

void AurelineCompressor::processResampled (juce::AudioBuffer<float>& buffer, double r)
{
    applyPendingStreamReset();

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const int chunk = std::max (resampleChunk, 1);

    // Longer blocks than announced go through in pieces, so the staging sized at preparation
    // always suffices.
    int start = 0;
    do
    {
        const int length = std::min (chunk, numSamples - start);
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), numChannels, start, length);
        processResampledChunk (piece, r);
        start += length;
    }
    while (start < numSamples);
}

void AurelineCompressor::processResampledChunk (juce::AudioBuffer<float>& buffer, double r)
{
    const int numChannels = std::min (buffer.getNumChannels(), 2);
    const int numSamples = buffer.getNumSamples();
    if (numChannels <= 0)
        return;

    // The interpolators of both channels move in step; a channel that joins later would not.
    if (numChannels != resampleChannels)
    {
        resampleChannels = numChannels;
        resetResamplers();
    }

    const double ratio = resampleRatio;
    const double inverse = 1.0 / ratio;

    // Host side: this block after whatever the input interpolators could not use last time.
    const int available = hostStageCount + numSamples;
    for (int c = 0; c < numChannels; ++c)
        std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + numSamples, hostStage.getWritePointer (c) + hostStageCount);

    const int modelRoom = modelStage.getNumSamples() - modelStageCount - 1;
    const int modelSamples = std::clamp (producibleOutputs (inputResamplePosition, ratio, available), 0, std::max (modelRoom, 0));

    int used = 0;
    for (int c = 0; c < numChannels; ++c)
        used = inputResamplers[(size_t) c].process (ratio, hostStage.getReadPointer (c),
                                                    modelStage.getWritePointer (c) + modelStageCount, modelSamples);
    inputResamplePosition += modelSamples * ratio - used;
    const int hostLeft = std::max (available - used, 0);
    for (int c = 0; c < numChannels; ++c)
        shiftDown (hostStage.getWritePointer (c), used, hostLeft);
    hostStageCount = hostLeft;

    // The network, in place on the new model-rate samples.
    float* modelChannels[2] = { modelStage.getWritePointer (0) + modelStageCount,
                                modelStage.getWritePointer (numChannels > 1 ? 1 : 0) + modelStageCount };
    juce::AudioBuffer<float> modelBlock (modelChannels, numChannels, modelSamples);
    process (modelBlock, r);
    modelStageCount += modelSamples;

    // Model side back to the host rate. Over time the two sides use the same number of model
    // samples; should the output side ever be short, it reads silence, never stale memory.
    const int needed = inputsNeeded (outputResamplePosition, inverse, numSamples);
    if (needed > modelStageCount)
        for (int c = 0; c < numChannels; ++c)
            std::fill (modelStage.getWritePointer (c) + modelStageCount,
                       modelStage.getWritePointer (c) + std::min (needed, modelStage.getNumSamples()), 0.0f);

    int consumed = 0;
    for (int c = 0; c < numChannels; ++c)
        consumed = outputResamplers[(size_t) c].process (inverse, modelStage.getReadPointer (c), buffer.getWritePointer (c), numSamples);
    outputResamplePosition += numSamples * inverse - consumed;
    const int modelLeft = std::max (modelStageCount - consumed, 0);
    for (int c = 0; c < numChannels; ++c)
        shiftDown (modelStage.getWritePointer (c), consumed, modelLeft);
    modelStageCount = modelLeft;
}

} // namespace aureline
