#pragma once

#include <functional>
#include <map>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "tools/TestHost/HostOptions.h"

namespace aureline::testhost
{

/** A headless command-line VST3 host: loads one plug-in, sets parameters, restores and saves
    its state, renders audio through it and reports what it saw as key=value lines.

    Threads: run() is called on a worker thread that plays the host's audio thread; the main
    thread runs JUCE's message loop, and everything a host does on its message thread
    (creating, preparing, state, destruction) is sent there. */
class TestHost : private juce::AudioProcessorListener
{
public:
    explicit TestHost (HostOptions options);
    ~TestHost();

    /** The whole run; returns the process exit code (0 on success). */
    int run();

    /** The VST3 parameter id that JUCE's VST3 client gives a parameter with this string id. */
    static juce::uint32 vst3IdForParameterId (const juce::String& parameterId);

private:
    bool load();
    bool restoreState();
    bool setParameters();
    bool prepare (double sampleRate, int channels);
    bool render (const juce::AudioBuffer<float>& input, double sampleRate);
    bool processSilentBlock();
    void idle (int milliseconds, double sampleRate);
    void compareWithDry (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, double sampleRate);
    bool saveState();
    void printPlugin();
    void printPrograms();
    void printParameters();
    /** The short title (VST3) of every parameter, by the id JUCE's hosting gives it. */
    std::map<juce::String, juce::String> controllerShortTitles();
    juce::AudioProcessorParameter* findParameter (const juce::String& key) const;

    void onMessageThread (std::function<void()> work);
    void waitForLatencyReport();

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
    void fail (const juce::String& message);

    const HostOptions options;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool prepared = false;
    double prepareMs = 0.0;
    juce::WaitableEvent latencyReported { true };
    juce::String failure;
};

} // namespace aureline::testhost
