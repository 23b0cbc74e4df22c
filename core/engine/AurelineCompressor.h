#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/engine/AutoGainStage.h"
#include "core/engine/BlockAdmission.h"
#include "core/engine/BlockFraming.h"
#include "core/engine/EngineMutex.h"
#include "core/engine/GpuArbiter.h"
#include "core/engine/Housekeeping.h"
#include "core/engine/LatencyPlan.h"
#include "core/engine/ModelPairHost.h"
#include "core/engine/ResampledPath.h"
#include "core/engine/WeightExchange.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The processing engine: one per processor.

    The audio network runs on fixed-size model blocks at the model rate; the engine frames the
    host's blocks into model blocks (resampling for the rates it runs at twice or half speed),
    runs each block on the CPU through ONNX Runtime (or hands it to the GPU path), and delays
    everything by a fixed base latency so that output is continuous for any host block sizes.

    The engine coordinates its parts, each owning its own state:
    - `EngineMutex` and `WeightExchange`, which the engine owns and hands to both sides of the
      network, the CPU (`ModelPairHost`) and the GPU (`GpuArbiter`),
    - `ModelPairHost` (the sessions, the model bytes, the CPU network's runs),
    - `BlockFraming` (FIFOs, output rings, silence gate),
    - `ResampledPath` (the families at twice or half the host rate),
    - `AutoGainStage` (loudness meter and output gain),
    - `GpuArbiter` (the GPU client, eligibility, watcher, lockouts, history),
    - `LatencyPlan` (a value: the rate family's model rate and latencies),
    - `Housekeeping` (the requests for slow work, the thread that serves them, the offline wait),
    - `BlockAdmission` (whether a block runs, the switches held until the output is dry).
    The engine itself keeps the rate of the family in force, the block sizes and the parameter
    values, and does the slow work a housekeeping tick asks for (`Housekeeping::Work`).

    Threads: the host's audio thread (process, processResampled, reset, setSynchronous: it never
    waits for another thread; the engine mutex is only tried, once per model block), the host
    thread that prepares (prepare; never concurrently with the audio thread), the
    housekeeping thread (serviceTick: model loading, weights, re-priming, alerts) and the message
    thread (GPU switch, status queries). */
class AurelineCompressor : private Housekeeping::Work
{
public:
    /** On the process-wide GPU engine, or on the one `gpuPath` gives. */
    explicit AurelineCompressor (GpuPath gpuPath = {});
    ~AurelineCompressor() override;

    AurelineCompressor (const AurelineCompressor&) = delete;
    AurelineCompressor& operator= (const AurelineCompressor&) = delete;

    // ---- set-up (the processor's constructor calls these in this order) -----------------------------
    /** The model files are looked for in <moduleFolder>/../Resources; sizes the audio buffers. */
    void setModuleFolder (const std::string& moduleFolder);
    /** Called on the housekeeping thread after every tick (set before it starts). */
    void setTickObserver (std::function<void()> observer);
    /** Starts the housekeeping thread; its first tick loads the pair for the current rate. */
    void startHousekeeping();
    /** Stops and joins the housekeeping thread (the destructor does it too). */
    void stopHousekeeping();
    void resetPipelineDepth();

    // ---- parameter setters: any thread, lock-free ------------------------------------------------
    void setGain (float value);
    void setDualMono (bool on);
    void setQuality (float value);
    void setAutoGainEnabled (bool on) { autoGain.setEnabled (on); }
    void setAutoGainMode (float value) { autoGain.setMode (value); }
    void setAutoGainBaseDb (float db) { autoGain.setBaseDb (db); }
    void requestSnap() { autoGain.requestSnap(); }
    void requestSnapRestore (float offsetDb) { autoGain.requestSnapRestore (offsetDb); }
    /** The processor's start countdown runs (audio thread, before each block). */
    void setPreRoll (bool on) { autoGain.setPreRoll (on); }

    /** With holding on (the processor's choice), a change of quality, dual mono or the GPU
        switch does not replace the playing network or path at once: the engine goes on with the
        old one and reports the switch pending until `releaseSwitch` (audio thread, once the
        output has faded to dry). */
    void holdSwitchesUntilReleased (bool on) { admission.holdSwitchesUntilReleased (on); }
    void releaseSwitch() { admission.releaseSwitch(); }
    /** A held switch waits for `releaseSwitch`. */
    bool isSwitchPending() const noexcept { return admission.isSwitchPending(); }

    /** The host renders offline: blocks then wait, bounded, for the housekeeping work they need
        and for the engine mutex. The audio thread before every block (the processor passes the
        host's flag on), and the host thread before `prepare`: lock-free, no allocation, never
        waits; the GPU client learns of a change under the mutex, at the next GPU block or
        preparation. */
    void setSynchronous (bool on) noexcept;

    // ---- host thread, between audio callbacks ----------------------------------------------------
    void prepare (double sampleRate, int maximumBlockSize, int numChannels);

    // ---- audio thread: no allocation, no waiting (the engine mutex is only tried) ----------------
    /** What a host block leaves for whoever plays the engine's output, gathered once at its end
        from the queries below. */
    struct BlockReport
    {
        /** `isReady()`: a pair is loaded, nothing is pending, every model block of the block ran. */
        bool ready = false;
        /** `firstMissingSample()`: where the block's output stops being the network's. */
        int firstMissingSample = 0;
        /** `getLatencySamples()` after the block: it differs from the one before when the block
            moved the audio to another path. */
        int latency = 0;
        /** `outputQueuedAtBlockStart()`: how much of the output the path before had computed. */
        int outputQueuedAtBlockStart = 0;
        /** `isSwitchPending()`: a quality, dual-mono or GPU switch waits for `releaseSwitch`. */
        bool switchPending = false;
        /** `isGpuStartupActive()`: the GPU path's pipeline still fills behind silence. */
        bool gpuStartupActive = false;
    };

    void reset();
    BlockReport process (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    BlockReport processResampled (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    /** Whether the prepared rate runs through `processResampled`. */
    bool isResampling() const noexcept { return latencyPlan().isResampling(); }
    /** After `process` or `processResampled`: the first sample of that block whose output is not
        the network's (the block passed untouched, a model block could not run, or streams begun
        afresh still play their silent start while the host's signal went on); the block's
        length when every sample is the network's. At the resampled rates the range reaches as
        far as the output filter carries such samples, a little wider than they are. */
    int firstMissingSample() const noexcept { return firstMissingHostSample; }
    /** After `process`: how many samples of its output, from the first on, had been computed
        before it began. When the latency changed within the block, those are the last ones on
        the old path's timing. */
    int outputQueuedAtBlockStart() const noexcept { return queuedAtBlockStart; }

    // ---- queries, any thread ---------------------------------------------------------------------
    int getLatencySamples() const;
    int getMaxLatencySamples() const;
    /** A pair is loaded, nothing is pending, and the latest block ran all its model blocks. */
    bool isReady() const;
    /** Not ready, and no pair for the running rate is loaded: the first load, a load after a
        change of rate, a pair that could not be loaded, or a rate no pair serves. False while a
        switch of quality or channel layout replaces a playing pair (the processor fades around
        it) and while a block merely found the mutex taken. Lock-free. */
    bool isLoadingNetwork() const;
    /** Loading, and the pair of the running rate and quality exists but cannot be had: its model
        files are missing, unreadable or refused, or it kept failing at run time (reloadLostPair),
        and no load is pending. A change of rate or quality tries again; for the same pair only
        new files (a reinstall) help. Lock-free. */
    bool isNetworkUnloadable() const;
    /** A gain change waits for the housekeeping thread's hypernetwork run. */
    bool isWeightsUpdatePending() const noexcept { return housekeeping.isWeightsRequested(); }
    bool isGpuStartupActive() const;
    EngineStatus getEngineStatus() const;
    bool isGpuEnabled() const;
    /** The auto-gain stage's published values (applied gain, mode, Snap offset and flags). */
    const AutoGainStage& getAutoGain() const noexcept { return autoGain; }

    // ---- message thread: the user's GPU switch; returns the previous value ----------------------
    int setGpuEnabled (bool on);

    // ---- housekeeping thread ---------------------------------------------------------------------
    /** One housekeeping tick (`Housekeeping::tick`) over the engine's work. */
    void serviceTick();

    // ---- rules -------------------------------------------------------------------------------------
    static int roundToModelBlock (int hostBlock) noexcept;
    /** Every model-block length that host blocks of up to `longestModelRateBlock` samples at the
        model rate can make: the multiples of 256 from 256 to the rounded longest block (the
        early block of 256 included). */
    static std::vector<int> modelBlockLengthsUpTo (int longestModelRateBlock);

private:
    friend struct test::EngineTestView;

    // Sets the family for a host rate: 0 on success, 1 (and nothing changed) when unsupported.
    int setupSampleRate (double rate);
    // The plan of the family in force (any thread).
    LatencyPlan latencyPlan() const noexcept;
    int streamsFor (int channels) const noexcept;
    long latencyInModelSamples() const noexcept;
    /** Starts the stream afresh: FIFOs, rings, gate and resamplers; the stream's position too.
        With `afterSignal` the streams start afresh while the host's signal goes on: the silence
        they start with is marked as not the network's output. */
    void resetStreams (bool afterSignal = false) noexcept;
    // The sessions make every model-block length of host blocks up to `hostBlock` ready.
    void planRuns (int hostBlock);

    // Audio thread: the report of the host block just processed.
    BlockReport reportBlock() const noexcept;

    // Audio thread. Notes a new rate and the channel count, starts the streams afresh when the
    // housekeeping thread asked, then lets `admission` decide.
    BlockAdmission::Verdict admitBlock (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void runAdmittedBlock (juce::AudioBuffer<float>& buffer);
    // Offline rendering only, before a host block: admits it, waiting for the housekeeping work
    // it needs. False when the block is refused (it passes untouched).
    bool serveBeforeOfflineBlock (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    // False when the block passed untouched (not admitted).
    bool processAtModelRate (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void runModelBlock (int n, bool twoStreams);
    void runGpuBranch (int n, bool twoStreams);
    void finishModelBlock (ModelPairHost::RunOutcome outcome, int n, bool twoStreams, const float* activityLeft,
                           const float* activityRight) noexcept;

    // Housekeeping thread: the work a tick asks for (configureGpuEngine also from prepare).
    void dropFailedPair() override;
    void loadModelPair() override;
    void reprimeCpuNetwork() override;
    void recomputeWeights() override;
    void releaseRefusedGpuClient() override;
    void configureGpuEngine (int streams);
    void reloadLostPair();
    int currentStreams() const noexcept;

    // Declared first, destroyed last: the parts below use them.
    EngineMutex mutex;
    WeightExchange weights;
    ModelPairHost models { mutex, weights };
    GpuArbiter gpu;
    BlockFraming framing;
    ResampledPath resampler;
    AutoGainStage autoGain;
    BlockAdmission admission;

    // Sample-rate family and block sizes. Single values read by other threads: relaxed atomics,
    // each stands alone and the request flags order everything that depends on them.
    // `familyRate` is a rate of the family in force, whose `LatencyPlan` every rate-dependent
    // figure comes from: a preparation sets it, and so does the first block at a new rate, which
    // alone moves `hostRate` (the rate the loaded pair must serve).
    std::atomic<double> familyRate { 48000.0 };
    std::atomic<double> hostRate { 48000.0 };
    std::atomic<int> hostBlockSize { 256 };
    std::atomic<int> modelBlockSize { 256 };
    // The longest model block the run plan made ready: written by `planRuns` (construction and
    // `prepare`), read by the audio thread, which the host never runs beside `prepare`.
    int longestPlannedRun = 256;
    // New weights fade in over this long, whatever the host's block length and rate: as long as
    // a model block of 512 at 48 kHz, the fade's second difference then stays below the signal's.
    static constexpr double weightFadeSeconds = 512.0 / 48000.0;

    // Parameter values.
    std::atomic<float> conditioningGain { 0.0f };
    std::atomic<bool> dualMono { true };
    std::atomic<float> quality { 1.0f };
    std::atomic<bool> stereoInput { false };

    // The host renders offline: blocks wait for pending housekeeping work and for the mutex.
    std::atomic<bool> offline { false };

    // The last load found the files of an existing pair missing or unusable (housekeeping writes
    // it before it clears the reload request, whose load orders it for readers).
    std::atomic<bool> pairUnloadable { false };

    // Housekeeping thread: a loaded pair lost to a runtime error is loaded again, this many times
    // within a window of losses, before the engine says it cannot be loaded.
    static constexpr int pairReloadLimit = 3;
    std::chrono::steady_clock::duration pairLossWindow { std::chrono::minutes (1) };
    int pairReloadsLeft = pairReloadLimit;
    std::chrono::steady_clock::time_point lastPairLoss {};

    // A model block of the latest host block found the mutex taken and was not run.
    std::atomic<bool> blockSkipped { false };
    // Audio thread only: the output rings' fill as the latest host block began.
    int queuedAtBlockStart = 0;

    // Audio thread only. Where the latest host block's output stops being the network's; at the
    // resampled rates also how many host samples of the next chunks the output filter still
    // carries such samples into.
    int firstMissingHostSample = 0;
    int missingTail = 0;
    // Between the two halves of a resampled chunk.
    bool modelChunkOpen = false;
    // Input has gone into the streams since the last preparation.
    bool inputTaken = false;
    // Model samples since the stream started (preparation or reset), played or passed untouched
    // while a load or re-prime was pending. The framing restarts after such work on the grid of
    // model blocks that began with the stream, so where the blocks fall does not depend on how
    // long the work took. Audio thread (and the host thread that prepares).
    int64_t streamSamples = 0;

    // Last: its thread uses every part, and the destructor stops it before any part goes.
    Housekeeping housekeeping;
};

} // namespace aureline
