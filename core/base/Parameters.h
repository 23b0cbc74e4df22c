#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace aureline
{

namespace ParameterIds
{
    inline constexpr const char* gain = "gain";
    inline constexpr const char* dualMono = "enable_dual_mono";
    inline constexpr const char* qualityMode = "quality_mode";
    inline constexpr const char* autoGain = "autogain";
    inline constexpr const char* autoGainMode = "autogain_mode";
    inline constexpr const char* hostBypass = "host_bypass";
}

std::unique_ptr<juce::AudioParameterFloat> createGainParameter();
std::unique_ptr<juce::AudioParameterBool> createDualMonoParameter (bool defaultValue);
std::unique_ptr<juce::AudioParameterChoice> createQualityModeParameter (const juce::StringArray& choices, int defaultIndex);
std::unique_ptr<juce::AudioParameterBool> createBypassParameter (bool defaultValue);

/** The six host parameters, in the order hosts see them. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** The base output level in dB that a "gain" setting implies for a quality (0 LITE, 1 PRO):
    the level the auto-gain stage takes away again. Linear from knob position to knob position
    of config/gain_curve.json (built into generated/GainCurve.h). */
float evaluateGainCurve (int quality, float gain) noexcept;

} // namespace aureline
