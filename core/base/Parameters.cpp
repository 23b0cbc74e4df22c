#include "core/base/Parameters.h"

#include <utility>

#include "GainCurve.h"

namespace aureline
{
namespace
{
    /** A parameter that hosts with little room see under a short name of its own. A host asks
        for the name cut to the room it has (VST3 fills a parameter's short title with at most
        8 characters); the beginnings of the full names would be the same for "Auto Gain" and
        "Auto Gain Mode". Any room the full name fits gets the full name. */
    template <class Parameter>
    class ShortNamed final : public Parameter
    {
    public:
        template <typename... Arguments>
        explicit ShortNamed (juce::String shortNameToUse, Arguments&&... arguments)
            : Parameter (std::forward<Arguments> (arguments)...), shortName (std::move (shortNameToUse))
        {
        }

        juce::String getName (int maximumStringLength) const override
        {
            if (this->name.length() <= maximumStringLength)
                return this->name;
            return shortName.substring (0, maximumStringLength);
        }

    private:
        const juce::String shortName;
    };
} // namespace

std::unique_ptr<juce::AudioParameterFloat> createGainParameter()
{
    return std::make_unique<ShortNamed<juce::AudioParameterFloat>> ("Gain", juce::ParameterID { ParameterIds::gain, 0 }, "Gain",
                                                                    juce::NormalisableRange<float> (0.0f, 1.0f, 0.01f, 1.0f, false), 0.0f);
}

std::unique_ptr<juce::AudioParameterBool> createDualMonoParameter (bool defaultValue)
{
    return std::make_unique<ShortNamed<juce::AudioParameterBool>> ("DualMono", juce::ParameterID { ParameterIds::dualMono, 0 },
                                                                   "Enable Dual-Mono", defaultValue);
}

std::unique_ptr<juce::AudioParameterChoice> createQualityModeParameter (const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<ShortNamed<juce::AudioParameterChoice>> ("Quality", juce::ParameterID { ParameterIds::qualityMode, 0 },
                                                                     "Quality-Mode", choices, defaultIndex);
}

std::unique_ptr<juce::AudioParameterBool> createBypassParameter (bool defaultValue)
{
    return std::make_unique<ShortNamed<juce::AudioParameterBool>> ("Bypass", juce::ParameterID { ParameterIds::hostBypass, 0 }, "Bypass",
                                                                   defaultValue);
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (createGainParameter());
    layout.add (createDualMonoParameter (true));
    layout.add (createQualityModeParameter ({ "LITE", "PRO" }, 1));
    layout.add (std::make_unique<ShortNamed<juce::AudioParameterBool>> ("AutoGain", juce::ParameterID { ParameterIds::autoGain, 0 },
                                                                        "Auto Gain", false,
                                                                        juce::AudioParameterBoolAttributes().withAutomatable (false)));
    layout.add (std::make_unique<ShortNamed<juce::AudioParameterChoice>> ("AG Mode", juce::ParameterID { ParameterIds::autoGainMode, 0 },
                                                                          "Auto Gain Mode", juce::StringArray { "Track", "Static", "Snap" }, 2,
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
