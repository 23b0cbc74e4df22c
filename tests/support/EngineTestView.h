#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/engine/AurelineCompressor.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline::test
{

/** The tests' one window into the engine's parts: what a test sets up or checks that no
    production caller may touch. Every part names this view as its only friend. */
struct EngineTestView
{
    using Engine = AurelineCompressor;

    // ---- the processor --------------------------------------------------------------------------
    /** The processor's engine, for what a test sets up or counts in it. */
    template <class Processor> static Engine& engine (Processor& p) { return p.engine; }
    /** Back to a processor on which no engine was ever chosen (the engine's switch stays). */
    template <class Processor> static void forgetEngineChoice (Processor& p) { p.engineChosen = false; }

    // ---- the engine's own state ----------------------------------------------------------------
    static double modelRate (const Engine& e) { return e.latencyPlan().getModelRate(); }
    static double hostRate (const Engine& e) { return e.hostRate.load(); }
    static int hostBlockSize (const Engine& e) { return e.hostBlockSize.load(); }
    static int modelBlockSize (const Engine& e) { return e.modelBlockSize.load(); }
    static bool alertRequested (const Engine& e) { return e.housekeeping.isRateAlertRequested(); }
    /** A load, re-prime or weight update waits for the housekeeping thread (or is under way). */
    static bool housekeepingWorkPending (const Engine& e) { return e.housekeeping.isWorkPending(); }

    // ---- the parts ------------------------------------------------------------------------------
    static ModelPairHost& models (Engine& e) { return e.models; }
    static GpuArbiter& gpu (Engine& e) { return e.gpu; }
    static AutoGainStage& autoGain (Engine& e) { return e.autoGain; }

    // ---- model pair host ------------------------------------------------------------------------
    /** The engine's mutex, for tests that hold it as a model load would. */
    static std::mutex& mutex (Engine& e) { return e.mutex.mutex; }
    static std::mutex& mutex (EngineMutex& m) { return m.mutex; }
    static const AudioNetSession* audioNetSession (Engine& e) { return e.models.audioNetSession.get(); }
    /** What a failed run of the runtime leaves behind, as if the audio thread had seen one. */
    static void failRuntime (Engine& e) { e.models.runtimeFailed = true; }
    /** Losses of the pair further apart than this refill the engine's reloads. */
    static void setPairLossWindow (Engine& e, std::chrono::steady_clock::duration d) { e.pairLossWindow = d; }
    static const HypernetSession* hypernetSession (Engine& e) { return e.models.hypernetSession.get(); }
    static int hypernetRuns (Engine& e) { return e.models.loader.hypernetRuns.load(); }
    /** Audio-network runs of model blocks since construction. */
    static int64_t cpuBlockRuns (Engine& e) { return e.models.cpuBlockRuns.load(); }
    /** Audio-network runs of `n` frames (a multiple of 256 up to the longest model block) made
        by model blocks since construction; a cross-fading block counts its two runs. */
    static int64_t networkRunsOfLength (Engine& e, int n)
    {
        return n > 0 && n % 256 == 0 && n <= maxModelBlock ? e.models.networkRunsByLength[(size_t) (n / 256)].load() : 0;
    }
    /** Model blocks that found the mutex taken and were not run (CPU and GPU path). */
    static int64_t busyBlocks (Engine& e) { return e.mutex.busyBlocks.load(); }
    /** Cross-fades from the previous weights to new ones that played blocks started. */
    static int64_t weightFades (Engine& e) { return e.models.fade.fades.load(); }
    /** Model blocks that ran the network twice for a weight fade. */
    static int64_t fadingBlocks (Engine& e) { return e.models.fade.fadingBlocks.load(); }
    /** One run of the audio network on the engine's own input and weights, `n` frames, as a CPU
        model block makes it (the caller holds the mutex). */
    static void runNetworkOnceLocked (Engine& e, int n)
    {
        const float* signal = e.models.audioNetSession->getStreamCount() == 2 ? e.framing.planarScratch.data()
                                                                                : e.framing.fifoL.data();
        e.models.audioNetSession->run (signal, e.weights.newestLocked(), n);
    }
    /** What a played block after a weight update costs: the block with the previous weights,
        then again from the same state with the current ones (the caller holds the mutex). */
    static void runFadingNetworkOnceLocked (Engine& e, int n)
    {
        const float* signal = e.models.audioNetSession->getStreamCount() == 2 ? e.framing.planarScratch.data()
                                                                                : e.framing.fifoL.data();
        auto& session = *e.models.audioNetSession;
        session.run (signal, e.weights.fadingFromLocked(), n);
        session.rewindLastRun();
        session.run (signal, e.weights.newestLocked(), n);
    }

    // ---- block framing --------------------------------------------------------------------------
    static float gateGain (Engine& e) { return e.framing.gateGain; }
    static int fifoCount (Engine& e) { return e.framing.fifoCount; }
    /** Samples in the left output ring, counting the initial gap. */
    static int outputAvailable (Engine& e) { return e.framing.outRingL->available(); }

    // ---- GPU arbitration ------------------------------------------------------------------------
    static bool gpuStartupPending (Engine& e) { return e.gpu.startupGate.pending.load(); }
    static void setGpuStartupPending (Engine& e, bool on) { e.gpu.startupGate.pending = on; }
    static quillfen::gpu::GpuEngineClient& gpuClient (Engine& e) { return *e.gpu.client; }
    static bool gpuAllowed (Engine& e) { return e.gpu.watcher.allowed.load(); }
    static bool blockSizeLockout (Engine& e) { return e.gpu.watcher.blockSizeLockout.load(); }
    static int cpuHoldBlocks (Engine& e) { return e.gpu.handOver.cpuHoldBlocks; }
    static bool gpuStateUntrusted (Engine& e) { return e.gpu.handOver.stateUntrusted.load(); }
    static int handOvers (Engine& e) { return e.gpu.handOver.handOvers; }
    /** The CPU session's state counts as unknown, as after a failed hand-over or a reset: the
        next hand-over cannot be made, and the next miss must fetch or catch up. */
    static void markCpuStateStale (Engine& e) { e.gpu.handOver.cpuStateStale = true; }
    /** Times the CPU path took the network's state over from the GPU after leaving it. */
    static int cpuTakeOvers (Engine& e) { return e.gpu.handOver.cpuTakeOvers; }
    static int stateFetches (Engine& e) { return e.gpu.handOver.stateFetches; }
    static int stateFetchFailures (Engine& e) { return e.gpu.handOver.stateFetchFailures; }

    // ---- auto-gain meter ------------------------------------------------------------------------
    // Its window, gate and delay line as they stand, for the meter's own tests (const or not).
    template <class Meter> static auto& meterAccSamples (Meter& m) { return m.accSamples; }
    template <class Meter> static auto& meterBlockCapacity (Meter& m) { return m.blockCapacity; }
    template <class Meter> static auto& meterBlockCount (Meter& m) { return m.blockCount; }
    template <class Meter> static auto& meterBlockWrite (Meter& m) { return m.blockWrite; }
    template <class Meter> static auto& meterDelay (Meter& m) { return m.delay; }
    template <class Meter> static auto& meterDelayLine (Meter& m) { return m.delayLine; }
    template <class Meter> static auto& meterInputActive (Meter& m) { return m.inputActive; }
    template <class Meter> static auto& meterInputBlocks (Meter& m) { return m.inputBlocks; }
    template <class Meter> static auto& meterInputFilters (Meter& m) { return m.inputFilters; }
    template <class Meter> static auto& meterInputPushed (Meter& m) { return m.inputPushed; }
    template <class Meter> static auto& meterInputStartTime (Meter& m) { return m.inputStartTime; }
    template <class Meter> static auto& meterInputSum (Meter& m) { return m.inputSum; }
    template <class Meter> static auto& meterMinWindow (Meter& m) { return m.minWindow; }
    template <class Meter> static auto& meterOutputBlocks (Meter& m) { return m.outputBlocks; }
    template <class Meter> static auto& meterOutputFilters (Meter& m) { return m.outputFilters; }
    template <class Meter> static auto& meterOutputMeanSquare (Meter& m) { return m.outputMeanSquare; }
    template <class Meter> static auto& meterOutputStartTime (Meter& m) { return m.outputStartTime; }
    template <class Meter> static auto& meterOutputSum (Meter& m) { return m.outputSum; }
    template <class Meter> static auto& meterQuiet (Meter& m) { return m.quiet; }
    template <class Meter> static auto& meterQuietThreshold (Meter& m) { return m.quietThreshold; }
    template <class Meter> static auto& meterRecentBlocks (Meter& m) { return m.recentBlocks; }
    template <class Meter> static auto& meterRecentCount (Meter& m) { return m.recentCount; }
    template <class Meter> static auto& meterRecentInputSum (Meter& m) { return m.recentInputSum; }
    template <class Meter> static auto& meterRecentOutputSum (Meter& m) { return m.recentOutputSum; }
    template <class Meter> static auto& meterRingSize (Meter& m) { return m.ringSize; }
    template <class Meter> static auto& meterRmsCoefficient (Meter& m) { return m.rmsCoefficient; }
    template <class Meter> static auto& meterSilenceCount (Meter& m) { return m.silenceCount; }
    template <class Meter> static auto& meterSilenceHold (Meter& m) { return m.silenceHold; }
    template <class Meter> static auto& meterSilenceThreshold (Meter& m) { return m.silenceThreshold; }
    template <class Meter> static auto& meterSilent (Meter& m) { return m.silent; }
    template <class Meter> static auto& meterState (Meter& m) { return m.state; }
    template <class Meter> static auto& meterWindowLength (Meter& m) { return m.windowLength; }
    template <class Meter> static auto& meterWindowSamples (Meter& m) { return m.windowSamples; }

    // ---- auto-gain stage ------------------------------------------------------------------------
    static AutoGainMeter& meter (AutoGainStage& s) { return s.meter; }
    /** Pending requests, as the audio thread will find them. */
    static bool snapRequested (const AutoGainStage& s) { return s.snapRequested.load(); }
    static bool snapRestoreRequested (const AutoGainStage& s) { return s.snapRestoreRequested.load(); }
    static float snapRestoreDb (const AutoGainStage& s) { return s.snapRestoreDb.load(); }
    static bool justEnabled (const AutoGainStage& s) { return s.justEnabled.load(); }
    static bool meterResetRequested (const AutoGainStage& s) { return s.meterResetRequested.load(); }
    static float lastAppliedGainDb (const AutoGainStage& s) { return s.lastAppliedGainDb; }
    /** The mode the stage runs (-1 before its first enabled block). */
    static int activeMode (const AutoGainStage& s) { return s.activeMode; }
    /** Clears the pending requests and the offset to restore (a test that wants to see which
        ones a call raises). */
    static void clearRequests (AutoGainStage& s)
    {
        s.snapRequested = false;
        s.snapRestoreRequested = false;
        s.snapRestoreDb = 0.0f;
        s.justEnabled = false;
    }
    /** Stands in for a finished Snap capture (or one still running). */
    static void setSnapState (AutoGainStage& s, float offsetDb, bool valid, bool capturing)
    {
        s.snapOffsetDb = offsetDb;
        s.snapValid = valid;
        s.snapCapturing = capturing;
    }
};

} // namespace aureline::test
