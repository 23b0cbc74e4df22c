#pragma once

#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace aureline::test
{

/** What a host sees of one parameter: every value change and the gesture begins and ends. */
struct ParameterHostView final : juce::AudioProcessorParameter::Listener
{
    explicit ParameterHostView (juce::RangedAudioParameter& p) : parameter (p) { parameter.addListener (this); }
    ~ParameterHostView() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float v) override { values.push_back (v); }
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }

    juce::RangedAudioParameter& parameter;
    std::vector<float> values;
    int begins = 0, ends = 0;
};

} // namespace aureline::test
