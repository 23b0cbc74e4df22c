#include "core/base/Parameters.h"

#include "GainCurve.h"

namespace aureline
{

std::unique_ptr<juce::AudioParameterFloat> createGainParameter()
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::gain, 0 }, "Gain",
                                                        juce::NormalisableRange<float> (0.0f, 1.0f, 0.01f, 1.0f, false), 0.0f);
}

std::unique_ptr<juce::AudioParameterBool> createDualMonoParameter (bool defaultValue)
{
    return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParameterIds::dualMono, 0 }, "Enable Dual-Mono", defaultValue);
}

std::unique_ptr<juce::AudioParameterChoice> createQualityModeParameter (const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ParameterIds::qualityMode, 0 }, "Quality-Mode", choices, defaultIndex);
}

std::unique_ptr<juce::AudioParameterBool> createBypassParameter (bool defaultValue)
{
    return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParameterIds::hostBypass, 0 }, "Bypass", defaultValue);
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (createGainParameter());
    layout.add (createDualMonoParameter (true));
    layout.add (createQualityModeParameter ({ "LITE", "PRO" }, 1));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParameterIds::autoGain, 0 }, "Auto Gain", false,
                                                            juce::AudioParameterBoolAttributes().withAutomatable (false)));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ParameterIds::autoGainMode, 0 }, "Auto Gain Mode",
                                                              juce::StringArray { "Track", "Static", "Snap" }, 2,
                                                              juce::AudioParameterChoiceAttributes().withAutomatable (false)));
    layout.add (createBypassParameter (false));
    return layout;
}

float evaluateGainCurve (int quality, float gain) noexcept
{
    // The levels at the knob positions come from config/gain_curve.json, which the model
    // generator tunes the shipped networks by.
    using namespace generated;
    constexpr int last = gainCurvePointCount - 1;
    const float* x = gainCurveKnobPositions;
    const float* y = quality <= 0 ? gainCurveLiteDb : gainCurveProDb;
    if (gain <= x[0])
        return y[0];
    if (gain >= x[last])
        return y[last];

    int i = 0;
    for (int k = 1; k <= last; ++k)
        if (x[k] < gain)
            i = k;

    const float t = (gain - x[i]) / (x[i + 1] - x[i]);
    return (1.0f - t) * y[i] + t * y[i + 1];
}

} // namespace aureline
