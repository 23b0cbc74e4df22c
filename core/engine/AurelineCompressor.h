#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/engine/AutoGainMeter.h"
#include "core/inference/ModelPairCheck.h"
#include "core/engine/PeriodicWorker.h"
#include "core/engine/SampleRing.h"
#include "gpu/GpuEngineClient.h"

namespace aureline
{

class HypernetSession;
class AudioNetSession;

/** What the editor shows about where the network runs. */
enum EngineStatus : int
{
    engineStatusNoBackend = 0,
    engineStatusGpuUnavailable = 1,
    engineStatusGpu = 2,
    engineStatusDegraded = 3,
    engineStatusGpuSwitchedOff = 4
};

/** Heap storage aligned for vector loads of the FIFOs and planar buffers. */
template <typename T, std::size_t Alignment>
struct AlignedAllocator
{
    using value_type = T;
    template <typename U>
    struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator (const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate (std::size_t n) { return static_cast<T*> (::operator new (n * sizeof (T), std::align_val_t (Alignment))); }
    void deallocate (T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t (Alignment)); }

    template <typename U>
    bool operator== (const AlignedAllocator<U, Alignment>&) const noexcept { return true; }
    template <typename U>
    bool operator!= (const AlignedAllocator<U, Alignment>&) const noexcept { return false; }
};

using AlignedFloats = std::vector<float, AlignedAllocator<float, 32>>;

/** The processing engine: one per processor.

    The audio network runs on fixed-size model blocks at the model rate; the engine frames the
    host's blocks into model blocks (resampling for the rates it runs at twice or half speed),
    runs each block on the CPU through ONNX Runtime (or hands it to the GPU client), and delays
    everything by a fixed base latency so that output is continuous for any host block sizes.

    Threads: the host's audio thread (process, processResampled, reset), the host thread that
    prepares (prepare, setSynchronous; never concurrently with the audio thread), the
    housekeeping thread (model loading, weights, re-priming, alerts) and the message thread
    (GPU switch, status queries). `mutex` guards the sessions, their weights, the model bytes and
    the GPU client's configuration. Anything else touched by more than one thread is atomic; the
    audio thread's own buffers (FIFOs, rings, gate, resamplers) are touched by no other thread
    while it may run: the housekeeping thread asks for them to be cleared instead of clearing
    them itself. */
class AurelineCompressor
{
public:
    static constexpr int maxModelBlock = 4096;
    static constexpr int ringCapacity = 4608;
    static constexpr int ringGap = 256;
    static constexpr int stateInputCount = audioNetStateCount;
    static constexpr int warmupRuns = 30;
    static constexpr int hypernetInputSize = hypernetInputCapacity;
    static constexpr int32_t silentSamplesIdle = 0x40000000;

    AurelineCompressor();
    ~AurelineCompressor();

    AurelineCompressor (const AurelineCompressor&) = delete;
    AurelineCompressor& operator= (const AurelineCompressor&) = delete;

    // ---- construction and set-up (the processor's constructor calls these in this order) -------
    bool buildResourcePaths (const std::string& base);
    void allocateBuffers();
    /** Starts the housekeeping thread; its first tick loads the pair for the current rate. */
    void startHousekeeping();
    void resetPipelineDepth();
    void resetResamplers() noexcept;

    // ---- parameter setters: any thread, lock-free ------------------------------------------------
    void setGain (float value);
    void setDualMono (bool on);
    void setQuality (float value);
    void setAutoGainEnabled (bool on);
    void setAutoGainMode (float value);

    // ---- host thread, between audio callbacks ----------------------------------------------------
    void setSynchronous (bool on);
    void prepare (double sampleRate, int maximumBlockSize, int numChannels);

    // ---- audio thread: no allocation, no waiting except the engine mutex on a CPU block ---------
    void reset();
    void process (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void processResampled (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void processStereoBlock (int n);
    void processMonoBlock (int n);
    float stepSilenceGate() noexcept;

    // ---- queries, any thread ---------------------------------------------------------------------
    int getLatencySamples() const;
    int getMaxLatencySamples() const;
    bool isReady() const;
    bool isGpuStartupActive() const;
    EngineStatus getEngineStatus() const;
    bool isGpuEnabled() const;

    // ---- message thread: the user's GPU switch; returns the previous value ----------------------
    int setGpuEnabled (bool on);

    // ---- housekeeping thread ---------------------------------------------------------------------
    /** One pass over the requests: reload, re-prime, weights, alert, in that order. */
    void serviceTick();
    bool loadModelPair (int hostRateToLoad);
    void reprimeCpuNetwork();
    bool recomputeWeights();
    /** Also from prepare (host thread). Takes `mutex` itself. */
    void configureGpuEngine (int streams);
    void fillConditioningVector();

    // ---- rules shared with the processor and the tests -------------------------------------------
    /** Sets the family for a host rate: 0 on success, 1 (and nothing changed) when unsupported. */
    int setupSampleRate (double rate);
    static int roundToModelBlock (int hostBlock) noexcept;
    static bool isValidGpuBlockSize (int block) noexcept;
    static uint64_t monotonicNanos() noexcept;
    /** Streams the CPU network must run for a block of `channels` channels. */
    int streamsFor (int channels) const noexcept;

    // ---- GPU arbitration hooks (audio thread; `prepare` calls applyModelBlockSize under mutex) --
    void watchHostBlockSize (int n);
    void applyModelBlockSize (int b);
    bool isGpuBranchUsable (bool stereo) const;
    void processGpuBlock (int n, bool stereo);

    // Auto gain. Audio thread, called from process: no allocation, no locks, no waiting.
    // feedMeterInput runs before the network overwrites the buffer, feedMeterOutput after the
    // block's output is written; each feeds the meter only in the modes that measure.
    void feedMeterInput (const juce::AudioBuffer<float>& buffer, int numSamples);
    void feedMeterOutput (const juce::AudioBuffer<float>& buffer, int numSamples);
    void applyAutoGain (juce::AudioBuffer<float>& buffer, int numSamples);
    bool isMeterFed() const;
    // Any thread: stores the offset, then raises snapRestoreRequested (release) so the audio
    // thread never sees the flag without the value.
    void requestSnapRestore (float offsetDb);

    // ---- fields ----------------------------------------------------------------------------------
    // Single values read outside `mutex` by other threads are relaxed atomics: each stands alone,
    // and the request flags (sequentially consistent) order everything that depends on them.
    std::atomic<bool> resampling { false };
    double resampleRatio = 1.0;
    std::atomic<float> conditioningGain { 0.0f };
    float lastAppliedGainDb = 0.0f;
    std::atomic<bool> autoGainEnabled { false };
    std::atomic<float> autoGainBaseDb { 0.0f };
    std::atomic<float> appliedAutoGainDb { 0.0f };
    float smoothedGainDb = 0.0f;
    float trackCorrectionDb = 0.0f;
    bool trackCorrecting = false;
    float lastBaseLevelDb = 0.0f;
    std::atomic<bool> autoGainJustEnabled { false };
    std::atomic<bool> meterResetRequested { false };
    AutoGainMeter meter;
    std::atomic<int> autoGainMode { 2 };
    std::atomic<bool> snapRequested { false };
    std::atomic<bool> snapRestoreRequested { false };
    std::atomic<float> snapRestoreDb { 0.0f };
    std::atomic<float> snapOffsetDb { 0.0f };
    std::atomic<bool> snapCapturing { false };
    std::atomic<bool> snapValid { false };
    int activeAutoGainMode = -1;
    bool capturing = false;
    bool snapshotValid = false;
    float snapshotDb = 0.0f;
    std::atomic<bool> preRoll { false };

    // The loaded pair. Replaced only under `mutex`; `pairLoaded` says, for readers outside the
    // lock, whether both sessions exist and may run.
    std::unique_ptr<HypernetSession> hypernetSession;
    std::unique_ptr<AudioNetSession> audioNetSession;
    std::unique_ptr<uint8_t[]> hypernetBytes;
    std::unique_ptr<uint8_t[]> audioNetBytes;
    size_t audioNetLength = 0;
    std::atomic<bool> pairLoaded { false };
    // The CPU session's stream count (0 without a session), for the audio thread's check.
    std::atomic<int> cpuStreamCount { 0 };
    // A runtime error outside session creation; the pair is dropped on the next tick.
    std::atomic<bool> runtimeFailed { false };
    // Hypernetwork runs since construction, and audio-network runs of the CPU path (audio
    // thread only): diagnostics for tests.
    std::atomic<int> hypernetRuns { 0 };
    int64_t cpuBlockRuns = 0;

    std::atomic<int> pipelineDepth { 2 };
    quillfen::gpu::GpuEngineClient gpuClient;
    std::atomic<int> modelKey { 0 };
    std::vector<float> blockOutL, blockOutR;
    std::atomic<bool> gpuAllowed { false };
    std::atomic<int> maxGpuBlock { 4096 };
    int gpuBlockSize = 0;
    std::atomic<bool> gpuEligible { false };
    int preparedBlockSize = 0;
    int candidateBlockSize = 0, candidateRepeats = 0;
    std::atomic<bool> blockSizeLockout { false };
    double samplesAtGpuBlock = 0.0;
    uint64_t gpuSwitchTimeNs = 0;
    double lastPrepareRate = 0.0;
    int lastPrepareBlock = 0, lastPrepareChannels = 0;
    std::atomic<int> repeatedPrepares { 0 };
    std::atomic<bool> prepareLockout { false };
    std::atomic<int> gpuEnabled { 1 };
    bool synchronous = false;
    bool cpuStateStale = true;
    std::vector<float> gpuStateBuffer, savedCpuState, stateScratch;
    std::atomic<bool> gpuStartupPending { false };
    int warmupBlocks = 0, startupDeliveries = 0, startupBlocks = 0;
    bool skipIdleReset = false;
    std::atomic<bool> gpuStateUntrusted { true };
    uint64_t lastDiscontinuitySeq = 0;
    int cpuHoldBlocks = 0;
    std::array<std::vector<float>, 5> historyL, historyR;
    int historyIndex = 0;
    std::vector<float> historyScratch;
    const float* cpuResult = nullptr;
    // The gain of the last hypernetwork run: written by the housekeeping thread, compared by the
    // audio thread.
    std::atomic<float> lastConditioning { 0.0f };
    std::vector<float> hypernetInput;
    std::atomic<double> hostRate { 48000.0 };
    std::atomic<double> modelRate { 48000.0 };
    std::atomic<int> hostBlockSize { 256 };
    std::atomic<int> modelBlockSize { 256 };
    std::atomic<int> baseLatency { 256 };
    std::unique_ptr<SampleRing> activityRing;
    int32_t silentSamples = silentSamplesIdle;
    float gateGain = 0.0f;
    AlignedFloats fifoL, fifoR;
    std::unique_ptr<SampleRing> outRingL, outRingR;
    AlignedFloats planarScratch;
    int fifoCount = 0;
    std::string resourceBaseDir;
    std::array<std::string, 16> resourcePaths;
    std::atomic<bool> weightsRequested { false };
    std::atomic<bool> reloadRequested { true };
    std::atomic<bool> alertRequested { false };
    std::atomic<bool> reprimeRequested { false };
    // Raised by a load or re-prime: the audio thread clears its FIFOs, rings, gate and
    // resamplers before it processes again.
    std::atomic<bool> streamResetRequested { false };
    std::atomic<bool> dualMono { true };
    std::atomic<float> quality { 1.0f };
    std::atomic<float> loadedQuality { 0.0f };
    bool alertShown = false;
    std::atomic<bool> stereoInput { false };
    PeriodicWorker housekeeping;
    std::mutex mutex;

    // Resampling path (22.05, 24, 176.4 and 192 kHz). The interpolators run as continuous
    // streams: host samples the input side could not use yet, and network output the output
    // side has not read yet, wait in the staging buffers for the next block, so every sample
    // is used exactly once whatever the host block lengths.
    std::array<juce::LagrangeInterpolator, 2> inputResamplers, outputResamplers;
    // Host samples waiting for the input side, and model-rate samples (the network runs in
    // place on the newest of them) waiting for the output side. Sized by allocateBuffers and
    // prepare, never on the audio thread.
    juce::AudioBuffer<float> hostStage, modelStage;
    int hostStageCount = 0, modelStageCount = 0;
    // Mirrors of the interpolators' read positions: how many inputs the next outputs need.
    double inputResamplePosition = 1.0, outputResamplePosition = 1.0;
    int resampleChunk = 0;
    int resampleChannels = 0;

    // Silence-gate constants of the current model rate (set per block).
    int gateHold = 2400;
    float gateFadeIn = 1.0f / 48.0f, gateFadeOut = 1.0f / 480.0f;

private:
    void resetStreams() noexcept;
    void applyPendingStreamReset() noexcept;
    void runCpuBlock (int n, bool stereo);
    void pushSilentBlock (int n, bool stereo) noexcept;
    void pushActivity (int n, bool stereo) noexcept;
    void emitSample (juce::AudioBuffer<float>& buffer, int index, bool stereo, bool dual) noexcept;
    void processResampledChunk (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void dropPairLocked() noexcept;
    void postUnsupportedRateAlert();
    int resampleStageCapacity() const noexcept;
};

} // namespace aureline
