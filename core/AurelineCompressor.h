#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "core/AutoGainMeter.h"

namespace aureline
{

/** What the editor shows about where the network runs. */
enum EngineStatus : int
{
    engineStatusNoBackend = 0,
    engineStatusGpuUnavailable = 1,
    engineStatusGpu = 2,
    engineStatusDegraded = 3,
    engineStatusGpuSwitchedOff = 4
};

/** The processing engine: one per processor.

    Threads: the host's audio thread (process, processResampled, reset), the host thread that
    prepares (prepare, setSynchronous; never concurrently with the audio thread), the
    housekeeping thread (model loading, weights, re-priming) and the message thread (GPU switch,
    status queries). Anything touched by more than one of them outside `mutex` is atomic.

    Skeleton: members still to come from their owners are the ONNX Runtime sessions and model
    bytes, the GPU client, the housekeeping worker, the sample rings and
    the resamplers. */
class AurelineCompressor
{
public:
    AurelineCompressor();
    ~AurelineCompressor();

    // Construction and set-up (the processor's constructor calls these in this order).
    std::string resourceBaseDir;
    bool buildResourcePaths (const std::string& base);
    void allocateBuffers();
    void startHousekeeping();
    void resetPipelineDepth();

    // Parameter setters: any thread, lock-free.
    void setGain (float value);
    void setDualMono (bool on);
    void setQuality (float value);
    void setAutoGainEnabled (bool on);
    void setAutoGainMode (float value);

    // Host thread, between audio callbacks.
    void setSynchronous (bool on);
    void prepare (double sampleRate, int maximumBlockSize, int numChannels);

    // Audio thread: no allocation, no waiting (except the engine mutex on a CPU block).
    void reset();
    void process (juce::AudioBuffer<float>& buffer, double hostSampleRate);
    void processResampled (juce::AudioBuffer<float>& buffer, double hostSampleRate);

    // Queries, any thread.
    int getLatencySamples() const;
    int getMaxLatencySamples() const;
    bool isReady() const;
    bool isGpuStartupActive() const;
    EngineStatus getEngineStatus() const;
    bool isGpuEnabled() const;

    // Message thread: the user's GPU switch; returns the previous value.
    int setGpuEnabled (bool on);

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

    // ---- fields ----------------------------------------------------------------------------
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

    std::atomic<int> pipelineDepth { 2 };
    int modelKey = 0;
    std::atomic<bool> gpuAllowed { false };
    int maxGpuBlock = 4096;
    int gpuBlockSize = 0;
    bool gpuEligible = false;
    int preparedBlockSize = 0;
    std::atomic<int> gpuEnabled { 1 };
    bool synchronous = false;
    std::atomic<bool> gpuStartupPending { false };

    std::vector<float> hypernetInput;
    std::atomic<double> hostRate { 48000.0 };
    std::atomic<double> modelRate { 48000.0 };
    std::atomic<int> hostBlockSize { 256 };
    std::atomic<int> modelBlockSize { 256 };
    std::atomic<int> baseLatency { 256 };

    std::array<std::string, 16> resourcePaths;
    std::atomic<bool> weightsRequested { false };
    std::atomic<bool> reloadRequested { true };
    std::atomic<bool> alertRequested { false };
    std::atomic<bool> reprimeRequested { false };
    std::atomic<bool> dualMono { true };
    std::atomic<float> quality { 1.0f };
    std::atomic<bool> stereoInput { false };

    std::mutex mutex;
};

} // namespace aureline
