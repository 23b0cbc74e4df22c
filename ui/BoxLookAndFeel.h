#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** The look-and-feel of the configuration menu, the auto-gain mode menu and the preset combo
    box: JUCE's default colour scheme with their popup and box font; each owner holds its own
    instance and sets the popup colours on it. Message thread. */
class BoxLookAndFeel : public juce::LookAndFeel_V4
{
public:
    BoxLookAndFeel();

    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
};

} // namespace Gui
