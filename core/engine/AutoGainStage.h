#pragma once

#include <atomic>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/engine/AutoGainMeter.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The engine's auto-gain stage: feeds the loudness meter around the network and applies the
    output gain, which follows the gain curve's base level plus the Track or Snap correction.

    Modes: 0 Track (the correction follows the meter's recent window within a second), 1 Static
    (the base level alone), 2 Snap (one measurement over the whole window, then held). The mode, the switch, the base level and the requests are set
    from any thread as atomics; the stage adopts them at its next block. What it publishes (the
    applied gain, the Snap offset and flags) is read from any thread. */
class AutoGainStage
{
public:
    enum Mode : int
    {
        modeTrack = 0,
        modeStatic = 1,
        modeSnap = 2
    };

    // ---- any thread: lock-free ----------------------------------------------------------------------
    /** Switching on restarts the measurement (and a Snap capture) at the next block. */
    void setEnabled (bool on) noexcept;
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed); }
    /** Rounded to the nearest mode and clamped to 0..2; a non-finite value selects Snap. */
    void setMode (float value) noexcept;
    int getMode() const noexcept { return mode.load (std::memory_order_relaxed); }
    void setBaseDb (float db) noexcept { baseDb.store (db, std::memory_order_relaxed); }
    float getBaseDb() const noexcept { return baseDb.load (std::memory_order_relaxed); }
    /** Ask for a new Snap capture (a flag that carries no data). */
    void requestSnap() noexcept { snapRequested.store (true, std::memory_order_relaxed); }
    /** Adopt `offsetDb` as the Snap offset: the value is stored before the flag is raised
        (release), so the audio thread never sees the flag without the value. */
    void requestSnapRestore (float offsetDb) noexcept;
    /** A new model was loaded: the meter starts its windows over. */
    void requestMeterReset() noexcept { meterResetRequested.store (true, std::memory_order_release); }
    /** The processor's start countdown runs: the output is not the network's yet, so it is kept
        out of the meter. */
    void setPreRoll (bool on) noexcept { preRoll.store (on, std::memory_order_relaxed); }

    float getAppliedGainDb() const noexcept { return appliedDb.load (std::memory_order_relaxed); }
    float getSnapOffsetDb() const noexcept { return snapOffsetDb.load (std::memory_order_relaxed); }
    bool isSnapCapturing() const noexcept { return snapCapturing.load (std::memory_order_acquire); }
    bool isSnapValid() const noexcept { return snapValid.load (std::memory_order_acquire); }

    // ---- host thread, between audio callbacks (these size the meter) --------------------------------
    void prepare (double modelRate);
    void setMeterDelay (int delay, int maximumDelay);

    // ---- audio thread: no allocation, no locks, no waiting -----------------------------------------
    /** First in every block: adopts the mode, the requests and a moved base level, so that what
        they restart (a capture, the meter's windows) starts with this block's input instead of
        throwing it away at the block's end. */
    void beginBlock() noexcept;
    /** Before the network overwrites the block; `latency` is the engine's, in model samples. */
    void feedInput (const juce::AudioBuffer<float>& buffer, int numSamples, long latency) noexcept;
    /** After the block's output is written. */
    void feedOutput (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void apply (juce::AudioBuffer<float>& buffer, int numSamples, double modelRate) noexcept;

    /** Whether the meter is fed in the mode that runs now. */
    bool isMeterFed() const noexcept;
    const AutoGainMeter& getMeter() const noexcept { return meter; }
    float getTrackCorrectionDb() const noexcept { return trackCorrectionDb; }
    bool isTrackCorrecting() const noexcept { return trackCorrecting; }

private:
    friend struct test::EngineTestView;

    void startCapture (float base) noexcept;
    void adoptMode (int requested, float base) noexcept;
    void serveRequests (float base) noexcept;
    void adoptSettings (float base) noexcept;
    float currentBaseDb() const noexcept;

    std::atomic<bool> enabled { false };
    std::atomic<float> baseDb { 0.0f };
    std::atomic<float> appliedDb { 0.0f };
    std::atomic<bool> justEnabled { false };
    std::atomic<bool> meterResetRequested { false };
    std::atomic<int> mode { modeSnap };
    std::atomic<bool> snapRequested { false };
    std::atomic<bool> snapRestoreRequested { false };
    std::atomic<float> snapRestoreDb { 0.0f };
    std::atomic<float> snapOffsetDb { 0.0f };
    std::atomic<bool> snapCapturing { false };
    std::atomic<bool> snapValid { false };
    std::atomic<bool> preRoll { false };

    // Audio thread (and `prepare`, which the host never runs beside it).
    AutoGainMeter meter;
    // No block has been applied since the last preparation.
    bool startAtTarget = true;
    float lastAppliedGainDb = 0.0f;
    float smoothedGainDb = 0.0f;
    // The way back to unity after switching off: the gain reached and the samples still to go.
    float releaseGain = 1.0f;
    long releaseRemaining = 0;
    float trackCorrectionDb = 0.0f;
    bool trackCorrecting = false;
    float lastBaseLevelDb = 0.0f;
    int activeMode = -1;
    bool capturing = false;
    bool snapshotValid = false;
    float snapshotDb = 0.0f;
};

} // namespace aureline
