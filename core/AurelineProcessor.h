#pragma once

#include <atomic>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/base/UiFactory.h"
#include "core/engine/AurelineCompressor.h"
#include "core/state/PresetManager.h"
#include "core/settings/ProcessorSettings.h"

namespace aureline
{

/** What a processor takes from whoever creates it: the plug-in's entry hands in the module's
    own, tools and tests their own, through the same constructor. */
struct ProcessorEnvironment
{
    /** The folder the model files are found in (for the plug-in, the module's folder). */
    std::string moduleFolder;
    /** Makes the editor and the look-and-feel; where empty, JUCE's generic ones. */
    UiFactory ui;
    /** Where the GPU path runs; by default on the process-wide GPU engine. */
    GpuPath gpuPath = {};
};

/** The audio processor a host creates for every insert. */
class AurelineProcessor : public juce::AudioProcessor,
                          public juce::AudioProcessorValueTreeState::Listener,
                          public juce::AsyncUpdater
{
public:
    explicit AurelineProcessor (ProcessorEnvironment environment);
    /** The folder ModuleContext found the module in, and no editor factory: for tools and tests
        that need neither model files of their own nor our editor. */
    AurelineProcessor();
    ~AurelineProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // Audio thread: no allocation, no lock. A block longer than the one announced at preparation
    // is processed in pieces of that length.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // Single precision only: the double-precision overloads stay JUCE's.
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    // Message thread (hosts ask from their UI thread): the current preset's name, or "Default".
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Any thread that changes a parameter: lock-free.
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    // Message thread: tells the host the latency the audio thread decided on.
    void handleAsyncUpdate() override;

    /** Evaluates the gain curve for the current "quality_mode" and "gain" into the engine's base level. */
    void applyGainCurve();

    /** The editor scale, the engine choice and the UI preferences: what the editor and the
        state functions keep on this processor besides its parameters. */
    ProcessorSettings& getSettings() noexcept { return settings; }
    const ProcessorSettings& getSettings() const noexcept { return settings; }

private:
    // Declaration order is destruction order: the settings keep the preferences alive for the
    // editor, the preset manager listens to the parameter tree, the engine joins its thread.
    ProcessorSettings settings;

public:
    juce::AudioProcessorValueTreeState apvts;
    AurelineCompressor engine;

private:
    // Written by the audio thread, read by the message thread when it tells the host.
    std::atomic<int> reportedLatency { 0 };
    // Raised by the audio thread when the latency changed; served after the housekeeping tick.
    std::atomic<bool> latencyChangePending { false };
    juce::AudioBuffer<float> dryDelayLine;
    juce::AudioBuffer<float> dryBuffer;
    int dryWritePos = 0;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> bypassRamp { 1.0f };
    bool engineActive = true;
    int startCountdown = 0;
    bool pendingStart = false;
    int previousLatency = -1;
    // After the engine moved to another path within a block without a fade before it (the host's
    // new block size switches the GPU path at once): the wet signal's fade to dry over the output
    // the old path had already computed, its length and how far it has gone. Audio thread only.
    int pathFadeLength = 0, pathFadeDone = 0;

    // Where the engine's output stops being the network's in the middle of the wet signal (a
    // model block that could not run, a load), the output leaves it along a bridge: the
    // difference between output and dry path, continued from its last value and slope and dying
    // away over a few milliseconds, on top of the dry path. It never strays from the dry path
    // further than the output did over the last 100 ms (at least the last 50): a slope too steep
    // for that dies away sooner. Audio thread only.
    struct DryBridge
    {
        float offset[2] {}, rise[2] {}; // e0 and (s0 + e0 / T) of (e0 + rise t) exp (-t / T)
        double weight = 0.0;            // exp (-t / T)
        double decay = 0.0;             // exp (-1 / T)
        double timeConstant = 1.0;      // T, in samples
        int age = 0;                    // t, in samples since the last real one
        bool active = false;
    };
    DryBridge bridge;
    double bridgeTimeConstant = 240.0; // the longest T, in samples
    // Output minus dry path at the latest two samples, newest first, per channel; and the largest
    // size it had in the window of `differenceWindow` samples under way and in the one before.
    float lastDifference[2][2] {};
    float differencePeak[2][2] {};
    int differenceWindow = 2400, differenceWindowDone = 0;

public:
    std::unique_ptr<Service::PresetManager> presetManager;
    // Made by the installed UI factory (JUCE's own when none is installed); never null. The
    // process-wide default from this processor's first editor until it goes.
    std::unique_ptr<juce::LookAndFeel> lookAndFeel;

private:
    const UiFactory uiFactory;

    // Message thread.
    void installLookAndFeel();
    bool lookAndFeelInstalled = false;

    // Audio thread: one block of at most the prepared length.
    void processPreparedLength (juce::AudioBuffer<float>& buffer);
    void writeDryPath (const juce::AudioBuffer<float>& input, int numSamples);
    // Audio thread: the first `n` samples of the engine's output faded against the dry path as
    // the bypass ramp moves from p0 to p1.
    void mixWetAndDry (juce::AudioBuffer<float>& buffer, int n, float p0, float p1, int channels) noexcept;
    // Audio thread: a dry bridge from the differences remembered last, adding it to the output
    // over [from, to), and remembering the differences of the output over [from, to).
    void startBridge (int channels) noexcept;
    void addBridge (juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept;
    void rememberDifferences (const juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept;
    // Audio thread: the wet share of the mixed output fades to none at the last sample of the
    // old path (`pathFadeLength`), over this block and the next ones as far as it reaches.
    void fadeOutBeforePathChange (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept;
    // Audio thread: lets a held quality, dual-mono or GPU switch go once the wet gain is 0.
    void releaseSwitchWhenDry() noexcept;
    juce::RangedAudioParameter* bypassParameter = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurelineProcessor)
};

} // namespace aureline
