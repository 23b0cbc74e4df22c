#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/base/Parameters.h"

namespace aureline::test
{

/** The smallest processor that carries the plug-in's parameter tree: for tests of the parameter
    set and of what works on the tree alone, without an engine or its housekeeping thread. */
class TreeOnlyProcessor final : public juce::AudioProcessor
{
public:
    explicit TreeOnlyProcessor (juce::AudioProcessorValueTreeState::ParameterLayout layout = aureline::createParameterLayout())
        : apvts (*this, nullptr, "PARAMETERS", std::move (layout))
    {
    }

    const juce::String getName() const override { return "tree"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState apvts;
};

} // namespace aureline::test
