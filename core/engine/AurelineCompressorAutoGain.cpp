// The engine's auto-gain stage: when the meter is fed, and the output gain that follows the
// gain curve plus the Track or Snap correction.

#include "core/engine/AurelineCompressor.h"

#include <algorithm>
#include <cmath>

namespace aureline
{

namespace
{
    enum AutoGainMode : int
    {
        modeTrack = 0,
        modeStatic = 1,
        modeSnap = 2
    };

    constexpr float correctionLimitDb = 15.0f;
    constexpr float trackStartErrorDb = 1.0f;
    constexpr float trackStopErrorDb = 0.05f;
    constexpr double trackTimeConstantSeconds = 2.5;
    constexpr double trackRateLimitDbPerSecond = 6.0;
    constexpr double snapMinimumSeconds = 2.0;
    constexpr float baseMoveClearsDb = 0.5f;
    constexpr double smoothingSeconds = 0.15;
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

    // The meter has material worth trusting: a full enough window of sounding program.
    bool meterHasResult (const AutoGainMeter& meter) noexcept
    {
        return meter.state == AutoGainMeter::stateReady && ! meter.quiet && ! meter.silent
               && std::isfinite (meter.inputSum) && std::isfinite (meter.outputSum);
    }

    void restartCollecting (AutoGainMeter& meter) noexcept
    {
        meter.clearWindows();
        if (meter.state == AutoGainMeter::stateReady)
            meter.state = AutoGainMeter::stateCollecting;
    }
} // namespace

bool AurelineCompressor::isMeterFed() const
{
    // Plain values with no data behind them: relaxed is enough.
    if (! autoGainEnabled.load (std::memory_order_relaxed))
        return false;
    const int active = activeAutoGainMode;
    return active != modeStatic && (active != modeSnap || capturing);
}

void AurelineCompressor::feedMeterInput (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (! isMeterFed())
        return;

    // Keep the meter's input delay equal to the latency the engine reports, in model samples,
    // so each output block is compared with the input that produced it.
    const double ratio = resampling.load (std::memory_order_relaxed) ? resampleRatio : 1.0;
    const long wanted = std::lround ((double) getLatencySamples() / ratio);
    if (wanted != (long) meter.delay)
    {
        const auto clamped = (int32_t) std::min<long> (meter.ringSize, std::max<long> (wanted, 0));
        if (clamped != meter.delay)
        {
            meter.delay = clamped;
            restartCollecting (meter);
        }
    }

    meter.pushInput (buffer.getArrayOfReadPointers(), buffer.getNumChannels(),
                     std::min (numSamples, buffer.getNumSamples()));
}

void AurelineCompressor::feedMeterOutput (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    // During the processor's start countdown the output is not yet the network's response.
    if (! isMeterFed() || preRoll.load (std::memory_order_relaxed))
        return;

    meter.pushOutput (buffer.getArrayOfReadPointers(), buffer.getNumChannels(),
                      std::min (numSamples, buffer.getNumSamples()));
}

void AurelineCompressor::requestSnapRestore (float offsetDb)
{
    snapRestoreDb.store (offsetDb, std::memory_order_relaxed);
    // Release: the audio thread's acquiring exchange of the flag then sees the offset.
    snapRestoreRequested.store (true, std::memory_order_release);
}

void AurelineCompressor::applyAutoGain (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int n = std::clamp (numSamples, 0, buffer.getNumSamples());
    const double rate = std::max (modelRate.load (std::memory_order_relaxed), 1.0);
    const double dt = n / rate;

    if (! autoGainEnabled.load (std::memory_order_relaxed))
    {
        if (lastAppliedGainDb != 0.0f && n > 0)
            buffer.applyGainRamp (0, n, dbToGain (lastAppliedGainDb), 1.0f);
        lastAppliedGainDb = 0.0f;
        smoothedGainDb = 0.0f;
        appliedAutoGainDb.store (0.0f, std::memory_order_relaxed);
        return;
    }

    const float base = std::clamp (finiteOr (autoGainBaseDb.load (std::memory_order_relaxed), 0.0f), -baseLimitDb, baseLimitDb);
    const int requested = autoGainMode.load (std::memory_order_relaxed);

    auto startCapture = [this, base]
    {
        capturing = true;
        meter.reset();
        lastBaseLevelDb = base;
    };

    if (activeAutoGainMode < 0)
    {
        activeAutoGainMode = requested;
        if (requested == modeSnap)
            startCapture();
    }
    else if (requested != activeAutoGainMode)
    {
        const int previous = activeAutoGainMode;
        activeAutoGainMode = requested;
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
                startCapture();
            }
        }
    }

    // Requests from other threads. Acquire pairs with the writers' release, so a value written
    // before its flag (the restored offset) is visible once the flag is seen.
    if (autoGainJustEnabled.exchange (false, std::memory_order_acquire))
    {
        if (activeAutoGainMode == modeSnap)
            capturing = true;
        trackCorrectionDb = 0.0f;
        trackCorrecting = false;
        meter.reset();
        lastBaseLevelDb = base;
    }
    if (snapRequested.exchange (false, std::memory_order_acquire) && activeAutoGainMode == modeSnap)
        startCapture();
    if (snapRestoreRequested.exchange (false, std::memory_order_acquire))
    {
        // A corrupt stored offset falls back to no correction rather than poisoning the gain.
        snapshotDb = clampCorrection (finiteOr (snapRestoreDb.load (std::memory_order_relaxed), 0.0f));
        snapshotValid = true;
        capturing = false;
    }
    if (meterResetRequested.exchange (false, std::memory_order_acquire))
        restartCollecting (meter);

    // A different base level changes what the network is asked to do; what the meter measured
    // before no longer applies.
    if (std::abs (base - lastBaseLevelDb) >= baseMoveClearsDb)
    {
        lastBaseLevelDb = base;
        restartCollecting (meter);
    }

    float target = base + trackCorrectionDb;
    if (activeAutoGainMode == modeTrack)
    {
        if (meterHasResult (meter))
        {
            const float error = clampCorrection (meter.getGainDb() - base) - trackCorrectionDb;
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
    else if (activeAutoGainMode == modeStatic)
    {
        target = base;
    }
    else if (activeAutoGainMode == modeSnap)
    {
        if (capturing && meterHasResult (meter)
            && meter.windowSamples / std::max (meter.sampleRate, 1.0) >= snapMinimumSeconds)
        {
            const double ratio = meter.inputSum / std::max (meter.outputSum, 1e-20);
            const double measured = meter.windowSamples == 0 ? 0.0 : 20.0 * std::log10 (std::max (1e-12, ratio));
            snapshotDb = clampCorrection (finiteOr ((float) (measured - base), 0.0f));
            capturing = false;
            snapshotValid = true;
        }
        target = base + (snapshotValid ? snapshotDb : 0.0f);
    }

    // The offset goes first; readers that see the flags with acquire then read a matching one.
    snapOffsetDb.store (snapshotDb, std::memory_order_relaxed);
    snapCapturing.store (activeAutoGainMode == modeSnap && capturing, std::memory_order_release);
    snapValid.store (snapshotValid, std::memory_order_release);

    const double k = 1.0 - std::exp (-(double) n / (smoothingSeconds * rate));
    smoothedGainDb += (float) (k * (double) (target - smoothedGainDb));
    appliedAutoGainDb.store (smoothedGainDb, std::memory_order_relaxed);

    if (n > 0)
        buffer.applyGainRamp (0, n, dbToGain (lastAppliedGainDb), dbToGain (smoothedGainDb));
    lastAppliedGainDb = smoothedGainDb;
}

} // namespace aureline
