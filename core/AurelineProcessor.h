#pragma once

#include <atomic>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/base/UiFactory.h"
#include "core/engine/AurelineCompressor.h"
#include "core/output/OutputBlend.h"
#include "core/state/PresetManager.h"
#include "core/settings/ProcessorSettings.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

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
    // is processed in slices of that length.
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

    // Any thread that changes a parameter (JUCE calls it there): hands the value to the
    // parameter's handler below. Lock-free.
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    // Message thread: tells the host the latency the audio thread decided on.
    void handleAsyncUpdate() override;

    /** The editor scale and the UI preferences: what the editor and the state functions keep on
        this processor besides its parameters and the engine choice. */
    ProcessorSettings& getSettings() noexcept { return settings; }
    const ProcessorSettings& getSettings() const noexcept { return settings; }

    /** The engine the user chose, as projects keep it. */
    static constexpr int noEngineChosen = -1;
    static constexpr int cpuChosen = 0;
    static constexpr int gpuChosen = 1;
    /** The one place the user's choice of engine is set, by the editor and by a restored
        project: the GPU or the CPU. The engine's GPU switch holds it (held until the output is
        dry, and never waiting for the engine mutex); the processor only notes that a choice was
        made. Message thread, or the host's thread that restores state. */
    void chooseEngine (bool gpu);
    /** noEngineChosen until the user or a restored project chose, then what the engine's GPU
        switch says. Any thread, lock-free. */
    int getEngineChoice() const noexcept;

    /** The parameters and their value tree: the editor's attachments, the preset manager. */
    juce::AudioProcessorValueTreeState& getValueTreeState() noexcept { return apvts; }
    const juce::AudioProcessorValueTreeState& getValueTreeState() const noexcept { return apvts; }
    /** The engine, for what it tells (readiness, status, latency, the auto-gain values): any
        thread, lock-free. What may be asked of it goes through the processor. */
    const AurelineCompressor& getEngine() const noexcept { return engine; }
    /** Asks the auto-gain stage for a new Snap measurement. Any thread, lock-free. */
    void requestSnap() noexcept;
    /** The presets on disk (the editor's preset bar). Message thread. */
    Service::PresetManager& getPresetManager() noexcept { return *presetManager; }
    /** Made by the UI factory (JUCE's own when it makes none); the process-wide default from
        this processor's first editor until it goes. */
    juce::LookAndFeel& getLookAndFeel() noexcept { return *lookAndFeel; }

private:
    // What tests set up or count in the engine, beyond what it tells.
    friend struct test::EngineTestView;

    // Declaration order is destruction order: the settings keep the preferences alive for the
    // editor, the preset manager listens to the parameter tree, the engine joins its thread.
    ProcessorSettings settings;
    juce::AudioProcessorValueTreeState apvts;
    AurelineCompressor engine;

    // Whether the user or a restored project chose an engine (the choice itself is the engine's
    // GPU switch). Stands alone: relaxed.
    std::atomic<bool> engineChosen { false };
    // Written by the audio thread, read by the message thread when it tells the host.
    std::atomic<int> reportedLatency { 0 };
    // Raised by the audio thread when the latency changed; served after the housekeeping tick.
    std::atomic<bool> latencyChangePending { false };
    // The dry path, the wet/dry mix, the bridge and the path fade. Audio thread (prepared on the
    // host thread).
    OutputBlend blend;
    // Audio thread (and preparation): whether the engine runs (not once bypassed and dry), how
    // many samples must pass before the wet signal may fade in, and whether the first block after
    // a real-time preparation is still to come.
    bool engineActive = true;
    int startCountdown = 0;
    bool pendingStart = false;

    std::unique_ptr<Service::PresetManager> presetManager;
    // Never null (see getLookAndFeel).
    std::unique_ptr<juce::LookAndFeel> lookAndFeel;
    const UiFactory uiFactory;

    // Message thread.
    void installLookAndFeel();
    bool lookAndFeelInstalled = false;

    // ---- parameter changes ------------------------------------------------------------------------
    // JUCE calls the listener on the thread that set the value: the message thread (editor,
    // presets, a state restore), a host's automation thread, or its audio thread (VST3 hosts hand
    // automation in with the block). So a handler may only store values and raise request flags in
    // the engine's atomics: no lock, no allocation, no wait, no message. The thread named with
    // each acts on the change later.
    struct ParameterHandler
    {
        const char* id;
        void (AurelineProcessor::*onChange) (float value) noexcept;
    };
    // One per listened parameter, in the order the listeners are added.
    static const ParameterHandler parameterHandlers[5];
    // "gain": asks for new weights, which the housekeeping thread computes (the hypernetwork) and
    // the audio thread's next model block fades in; the base level at once (the auto-gain stage
    // ramps to it on the audio thread).
    void gainChanged (float value) noexcept;
    // "enable_dual_mono": a switch the audio thread holds until the output is dry; then the
    // housekeeping thread re-primes the network for the new stream count.
    void dualMonoChanged (float value) noexcept;
    // "quality_mode": a switch the audio thread holds until the output is dry; then the
    // housekeeping thread loads the other pair. The base level at once.
    void qualityModeChanged (float value) noexcept;
    // "autogain": the auto-gain stage takes it up on the audio thread at its next block (starting
    // a capture in Snap). The base level at once.
    void autoGainChanged (float value) noexcept;
    // "autogain_mode": the auto-gain stage takes it up on the audio thread at its next block.
    void autoGainModeChanged (float value) noexcept;
    // The gain curve for the current "quality_mode" and "gain" into the engine's base level: reads
    // the parameters' raw values, stores one atomic. Any thread, lock-free.
    void applyGainCurve() noexcept;

    // Audio thread: one block of at most the prepared length.
    void processPreparedLength (juce::AudioBuffer<float>& buffer);
    // Audio thread: lets a held quality, dual-mono or GPU switch go once the wet gain is 0.
    void releaseSwitchWhenDry (bool switchPending) noexcept;
    juce::RangedAudioParameter* bypassParameter = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurelineProcessor)
};

} // namespace aureline
