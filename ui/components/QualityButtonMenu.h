#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "ui/components/RadioGroupButtonParameterAttachment.h"

namespace Gui
{

/** The LITE/PRO selector: one picture button that shows the current "quality_mode" and flips it
    on a click, over two hidden radio toggles bound to the parameter. Not a combo box: the click
    goes straight to the other choice. Message thread. */
class QualityButtonMenu : public juce::Component,
                          private juce::Button::Listener
{
public:
    static constexpr int radioGroupId = 2;

    explicit QualityButtonMenu (juce::AudioProcessorValueTreeState& tree);
    ~QualityButtonMenu() override;

    /** Shows the picture of the toggle that is on; with neither on, leaves the picture alone. */
    void updateButtonImage();

    void resized() override;

    juce::DrawableButton& getQualityButton() noexcept { return qualityButton; }
    /** Which picture is shown: 0 LITE, 1 PRO, -1 none yet. */
    int getShownChoice() const noexcept { return shownChoice; }

private:
    void buttonClicked (juce::Button* button) override;
    void buttonStateChanged (juce::Button* button) override;

    juce::AudioProcessorValueTreeState& tree;
    juce::DrawableButton qualityButton { "QualityButton", juce::DrawableButton::ImageOnButtonBackground };
    std::unique_ptr<juce::Drawable> liteImage;
    std::unique_ptr<juce::Drawable> proImage;
    juce::ToggleButton qualityLITE { "qualityLITE" };
    juce::ToggleButton qualityPRO { "qualityPRO" };
    std::unique_ptr<RadioGroupButtonParameterAttachment> radioAttachment;
    juce::Array<juce::Button*> radioButtons;
    int shownChoice = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QualityButtonMenu)
};

} // namespace Gui
