#include "core/base/Parameters.h"

#include <utility>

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
    // Measured loudness rise of each quality's network at the knob positions 0.0, 0.1, ..., 1.0.
    static constexpr float lite[11] = { 0.011f, -0.037f, -0.074f, -0.165f, -0.278f, -0.410f, -0.549f, -0.764f, -1.172f, -1.667f, -1.834f };
    static constexpr float pro[11]  = { 0.018f, -0.036f, -0.074f, -0.165f, -0.279f, -0.410f, -0.549f, -0.757f, -1.164f, -1.662f, -1.828f };
    static constexpr float x[11] = { 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f };

    const float* y = quality <= 0 ? lite : pro;
    if (gain <= 0.0f)
        return y[0];
    if (gain >= 1.0f)
        return y[10];

    int i = 0;
    for (int k = 1; k <= 10; ++k)
        if (x[k] < gain)
            i = k;

    const float t = (gain - x[i]) / (x[i + 1] - x[i]);
    return (1.0f - t) * y[i] + t * y[i + 1];
}

} // namespace aureline
