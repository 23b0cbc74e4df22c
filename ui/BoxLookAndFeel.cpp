#include "ui/BoxLookAndFeel.h"

namespace Gui
{

namespace
{
    juce::Font boxFont() { return juce::Font ("Arial", "Regular", 14.0f); }
}

BoxLookAndFeel::BoxLookAndFeel() : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme()) {}

juce::Font BoxLookAndFeel::getPopupMenuFont() { return boxFont(); }

juce::Font BoxLookAndFeel::getComboBoxFont (juce::ComboBox&) { return boxFont(); }

} // namespace Gui
