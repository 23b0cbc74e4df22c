#pragma once

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace aureline
{

/** The keys of a card laid over the editor (the first-run notice, the about panel). While the card
    is open they are the card's alone, whichever of its controls has the keyboard: Tab and
    Shift+Tab cycle through its controls (a mark shows which one has the keyboard), Space presses
    that control, Return does what the card's default button does and Escape closes the card when
    it can be closed. Tab with Ctrl, Alt or Cmd held does nothing, and Return with any key held
    does what Return does: both are used either way. No key moves the keyboard to what lies behind
    the card, and no Return reaches a focused tick box or button, which would press it instead of
    confirming.

    The card hands its own keyPressed to `handleKey`, paints the mark from its paintOverChildren
    and names its controls; each control hands its keys to the card before using them itself.
    Message thread only. */
class CardKeyboard : private juce::KeyListener
{
public:
    static constexpr juce::uint32 markColour = 0xfff7e9a8;

    explicit CardKeyboard (juce::Component& card);
    ~CardKeyboard() override;

    /** The controls in Tab order; hidden and disabled ones are passed over. */
    void setControls (const std::vector<juce::Button*>& newControls);

    /** What Return does, with or without modifiers (the default button's action); the key is
        used either way. */
    std::function<void()> onReturn;
    /** What Escape does; left empty for a card that cannot be closed (the key is then not used). */
    std::function<void()> onEscape;

    /** The card's keys, from its keyPressed: true when the key was the card's. */
    bool handleKey (const juce::KeyPress& key);

    /** Outlines the control that has the keyboard, inside the control's own bounds, so that the
        repaint a control makes when it gains or loses the keyboard redraws the mark too. */
    void paintFocusMark (juce::Graphics& g) const;

    /** The control that has the keyboard, or null (also when the card itself has it). */
    juce::Button* getFocusedControl() const;

private:
    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override;
    void moveFocus (int step);
    void removeListeners();

    juce::Component& card;
    std::vector<juce::Component::SafePointer<juce::Button>> controls;

    JUCE_DECLARE_NON_COPYABLE (CardKeyboard)
};

} // namespace aureline
