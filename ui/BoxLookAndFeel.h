#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** The look-and-feel of the configuration menu, the auto-gain mode menu and the preset combo
    box: JUCE's default colour scheme with their popup and box font; each owner holds its own
    instance and sets the popup colours on it. Its menus are windows of their own (no parent
    component), so a submenu can open beside its menu even where the plug-in's window has no
    room for it. Message thread. */
class BoxLookAndFeel : public juce::LookAndFeel_V4
{
public:
    BoxLookAndFeel();

    juce::Font getPopupMenuFont() override;
    /** Arial 14 where the system has Arial; elsewhere the system's own sans-serif face at 14.
        (JUCE makes a font of a missing family from a typeface without metrics, which claims no
        descent: the box's text editor then cuts every descender while the user types.) */
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    /** Menus scale with the window they open from, but never below 100 %: at 50 % their text
        would be 7 pixels high, the Window Size menu that leads back included. */
    bool shouldPopupMenuScaleWithTargetComponent (const juce::PopupMenu::Options& options) override;
    /** The box's text: while typing, the line is centred in the editor instead of hanging from
        a 4-pixel top indent, so the whole line fits a 22-pixel box. */
    juce::Label* createComboBoxTextBox (juce::ComboBox& box) override;
};

} // namespace Gui
