#include "core/engine/AutoGainStage.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace aureline
{
namespace
{
    constexpr float correctionLimitDb = 15.0f;
    constexpr float trackStartErrorDb = 1.0f;
    constexpr float trackStopErrorDb = 0.05f;
    // Track compares the last 0.6 s of input and output and starts on 0.2 s of it: short enough
    // to follow a change of level within a second, long enough not to ride the beats of a bar.
    constexpr double trackWindowSeconds = 0.6;
    constexpr double trackMinimumSeconds = 0.2;
    constexpr double trackTimeConstantSeconds = 0.1;
    constexpr double trackRateLimitDbPerSecond = 40.0;
    constexpr double snapMinimumSeconds = 2.0;
    constexpr float baseMoveClearsDb = 0.5f;
    constexpr double smoothingSeconds = 0.15;
    constexpr double switchOffSeconds = 0.05;
    constexpr float silentGainDb = -100.0f;

    // The gain curve only spans a couple of dB; anything far outside it is a fault upstream, and
    // a huge value would turn into an infinite gain.
    constexpr float baseLimitDb = 60.0f;

    float clampCorrection (float db) noexcept
    {
        return std::clamp (db, -correctionLimitDb, correctionLimitDb);
    }

    // NaN or infinity must never reach the smoothing state: it would stay there for good and
    // the gain ramp would write NaN into every later block.
    float finiteOr (float db, float fallback) noexcept
    {
        return std::isfinite (db) ? db : fallback;
    }

    float dbToGain (float db) noexcept
    {
        return db > silentGainDb ? std::pow (10.0f, db / 20.0f) : 0.0f;
    }

    // A straight line from `from` (the first sample's gain) towards `to` (the next block's first),
    // every sample's gain computed from its index: a running sum in single precision (as
    // juce::AudioBuffer::applyGainRamp keeps) drifts by up to 1e-4 over a block of thousands,
    // and the next block, which starts at `to` exactly, would step by that much.
    void applyRamp (juce::AudioBuffer<float>& buffer, int n, float from, float to) noexcept
    {
        if (buffer.hasBeenCleared() || n <= 0)
            return;
        const double step = ((double) to - (double) from) / (double) n;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* samples = buffer.getWritePointer (c);
            for (int i = 0; i < n; ++i)
                samples[i] *= (float) ((double) from + step * (double) i);
        }
    }

} // namespace

// ---- any thread --------------------------------------------------------------------------------

void AutoGainStage::setEnabled (bool on) noexcept
{
    if (on && ! enabled.load())
        justEnabled.store (true, std::memory_order_release);
    enabled.store (on);
}

void AutoGainStage::setMode (float value) noexcept
{
    const long rounded = std::isfinite (value) ? std::lround (value) : (long) modeSnap;
    mode.store ((int) std::clamp (rounded, 0L, 2L), std::memory_order_relaxed);
}

void AutoGainStage::requestSnapRestore (float offsetDb) noexcept
{
    snapRestoreDb.store (offsetDb, std::memory_order_relaxed);
    // Release: the audio thread's acquiring exchange of the flag then sees the offset.
    snapRestoreRequested.store (true, std::memory_order_release);
}

// ---- host thread -------------------------------------------------------------------------------

void AutoGainStage::prepare (double modelRate)
{
    meter.setRecentWindow (trackWindowSeconds);
    meter.prepare (modelRate, 5.0, 0.2, 0.4, -60.0, -70.0, 2.0, 0.0132);
    trackCorrectionDb = 0.0f;
    trackCorrecting = false;
    lastBaseLevelDb = baseDb.load (std::memory_order_relaxed);
    startAtTarget = true;
}

void AutoGainStage::setMeterDelay (int delay, int maximumDelay)
{
    meter.setInputDelay (delay, maximumDelay);
}

// ---- audio thread ------------------------------------------------------------------------------

bool AutoGainStage::isMeterFed() const noexcept
{
    // Plain values with no data behind them: relaxed is enough.
    if (! enabled.load (std::memory_order_relaxed))
        return false;
    return activeMode != modeStatic && (activeMode != modeSnap || capturing);
}

void AutoGainStage::feedInput (const juce::AudioBuffer<float>& buffer, int numSamples, long latency) noexcept
{
    if (! isMeterFed())
        return;

    // Keep the meter's input delay equal to the engine's latency, so each output block is
    // compared with the input that produced it.
    meter.followLatency (latency);

    meter.pushInput (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), std::min (numSamples, buffer.getNumSamples()));
}

void AutoGainStage::feedOutput (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    if (! isMeterFed() || preRoll.load (std::memory_order_relaxed))
        return;

    meter.pushOutput (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), std::min (numSamples, buffer.getNumSamples()));
}

void AutoGainStage::startCapture (float base) noexcept
{
    capturing = true;
    meter.reset();
    lastBaseLevelDb = base;
}

void AutoGainStage::adoptMode (int requested, float base) noexcept
{
    if (activeMode < 0)
    {
        activeMode = requested;
        if (requested == modeSnap)
            startCapture (base);
        return;
    }
    if (requested == activeMode)
        return;

    const int previous = activeMode;
    activeMode = requested;
    if (requested == modeTrack)
    {
        trackCorrectionDb = 0.0f;
        trackCorrecting = false;
        meter.reset();
        lastBaseLevelDb = base;
        capturing = false;
    }
    else if (requested == modeStatic)
    {
        capturing = false;
    }
    else if (requested == modeSnap)
    {
        if (previous == modeTrack)
        {
            // Snap keeps what Track had reached instead of measuring again.
            snapshotDb = clampCorrection (trackCorrectionDb);
            snapshotValid = true;
            capturing = false;
        }
        else
        {
            startCapture (base);
        }
    }
}

void AutoGainStage::serveRequests (float base) noexcept
{
    // Acquire pairs with the writers' release, so a value written before its flag (the
    // restored offset) is visible once the flag is seen.
    if (justEnabled.exchange (false, std::memory_order_acquire))
    {
        if (activeMode == modeSnap)
            capturing = true;
        trackCorrectionDb = 0.0f;
        trackCorrecting = false;
        meter.reset();
        lastBaseLevelDb = base;
    }
    if (snapRequested.exchange (false, std::memory_order_acquire) && activeMode == modeSnap)
        startCapture (base);
    if (snapRestoreRequested.exchange (false, std::memory_order_acquire))
    {
        // A corrupt stored offset falls back to no correction rather than poisoning the gain.
        snapshotDb = clampCorrection (finiteOr (snapRestoreDb.load (std::memory_order_relaxed), 0.0f));
        snapshotValid = true;
        capturing = false;
    }
    if (meterResetRequested.exchange (false, std::memory_order_acquire))
        meter.startCollectingAgain();
}

float AutoGainStage::currentBaseDb() const noexcept
{
    return std::clamp (finiteOr (baseDb.load (std::memory_order_relaxed), 0.0f), -baseLimitDb, baseLimitDb);
}

void AutoGainStage::adoptSettings (float base) noexcept
{
    adoptMode (mode.load (std::memory_order_relaxed), base);
    serveRequests (base);

    // A different base level changes what the network is asked to do; what the meter measured
    // before no longer applies.
    if (std::abs (base - lastBaseLevelDb) >= baseMoveClearsDb)
    {
        lastBaseLevelDb = base;
        meter.startCollectingAgain();
    }
}

void AutoGainStage::beginBlock() noexcept
{
    if (enabled.load (std::memory_order_relaxed))
        adoptSettings (currentBaseDb());
}

void AutoGainStage::apply (juce::AudioBuffer<float>& buffer, int numSamples, double modelRate) noexcept
{
    const int n = std::clamp (numSamples, 0, buffer.getNumSamples());
    const double rate = std::max (modelRate, 1.0);
    const double dt = n / rate;

    // The first block after a preparation starts at the gain its settings ask for: playback
    // has nothing to glide from, and a bounce must sound from its first sample as the same
    // session does once it plays.
    const bool startHere = std::exchange (startAtTarget, false);

    if (! enabled.load (std::memory_order_relaxed))
    {
        if (startHere)
        {
            lastAppliedGainDb = 0.0f;
            releaseRemaining = 0;
        }
        // Back to unity over a fixed time, whatever the host's block length: a ramp over one
        // block would be a step in blocks of a few samples.
        if (lastAppliedGainDb != 0.0f)
        {
            releaseGain = dbToGain (lastAppliedGainDb);
            releaseRemaining = std::max (1L, std::lround (switchOffSeconds * rate));
        }
        if (releaseRemaining > 0 && n > 0)
        {
            const long m = std::min ((long) n, releaseRemaining);
            const float end = releaseGain + (1.0f - releaseGain) * (float) m / (float) releaseRemaining;
            applyRamp (buffer, (int) m, releaseGain, end);
            releaseGain = end;
            releaseRemaining -= m;
        }
        lastAppliedGainDb = 0.0f;
        smoothedGainDb = 0.0f;
        appliedDb.store (0.0f, std::memory_order_relaxed);
        // Nothing is measured while off; a capture cut short by switching off is not running.
        snapCapturing.store (false, std::memory_order_release);
        return;
    }

    // Switched on again before the way back to unity ended: go on from where the gain stands.
    if (releaseRemaining > 0)
    {
        lastAppliedGainDb = smoothedGainDb = juce::Decibels::gainToDecibels (releaseGain, silentGainDb);
        releaseRemaining = 0;
    }

    const float base = currentBaseDb();
    adoptSettings (base);

    float target = base + trackCorrectionDb;
    if (activeMode == modeTrack)
    {
        // Only the latest stretch counts, so a correction that a louder or quieter passage asked
        // for is gone once that passage has left the recent window.
        if (meter.hasRecentResult (trackMinimumSeconds))
        {
            const float error = clampCorrection (meter.getRecentGainDb() - base) - trackCorrectionDb;
            if (! trackCorrecting && std::abs (error) > trackStartErrorDb)
                trackCorrecting = true;
            if (trackCorrecting)
            {
                const double limit = trackRateLimitDbPerSecond * dt;
                const double step = (1.0 - std::exp (-dt / trackTimeConstantSeconds)) * error;
                trackCorrectionDb += (float) std::clamp (step, -limit, limit);
                if (std::abs (error) < trackStopErrorDb)
                    trackCorrecting = false;
            }
        }
        target = base + trackCorrectionDb;
    }
    else if (activeMode == modeStatic)
    {
        target = base;
    }
    else if (activeMode == modeSnap)
    {
        if (capturing && meter.hasResult() && meter.getWindowSeconds() >= snapMinimumSeconds)
        {
            const double measured = meter.getPreciseGainDb();
            snapshotDb = clampCorrection (finiteOr ((float) (measured - base), 0.0f));
            capturing = false;
            snapshotValid = true;
        }
        target = base + (snapshotValid ? snapshotDb : 0.0f);
    }

    // The offset goes first; readers that see the flags with acquire then read a matching one.
    snapOffsetDb.store (snapshotDb, std::memory_order_relaxed);
    snapCapturing.store (activeMode == modeSnap && capturing, std::memory_order_release);
    snapValid.store (snapshotValid, std::memory_order_release);

    const double k = startHere ? 1.0 : 1.0 - std::exp (-(double) n / (smoothingSeconds * rate));
    smoothedGainDb += (float) (k * (double) (target - smoothedGainDb));
    if (startHere)
        lastAppliedGainDb = smoothedGainDb;
    appliedDb.store (smoothedGainDb, std::memory_order_relaxed);

    if (n > 0)
        applyRamp (buffer, n, dbToGain (lastAppliedGainDb), dbToGain (smoothedGainDb));
    lastAppliedGainDb = smoothedGainDb;
}

} // namespace aureline
