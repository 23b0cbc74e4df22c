#include "ui/panels/CardKeyboard.h"

namespace aureline
{
namespace
{
    bool isPlain (const juce::KeyPress& key, int keyCode)
    {
        return key.getKeyCode() == keyCode && ! key.getModifiers().isAnyModifierKeyDown();
    }

    // Scrolls a viewport that holds `control` (the checklist's tick boxes) so that it shows.
    void scrollIntoView (juce::Component& control)
    {
        auto* viewport = control.findParentComponentOfClass<juce::Viewport>();
        if (viewport == nullptr || viewport->getViewedComponent() == nullptr)
            return;
        const auto area = viewport->getViewedComponent()->getLocalArea (&control, control.getLocalBounds());
        auto position = viewport->getViewPosition();
        if (area.getY() < position.y)
            position.y = area.getY();
        else if (area.getBottom() > position.y + viewport->getViewHeight())
            position.y = area.getBottom() - viewport->getViewHeight();
        viewport->setViewPosition (position);
    }
}

CardKeyboard::CardKeyboard (juce::Component& c) : card (c) {}

CardKeyboard::~CardKeyboard() { removeListeners(); }

void CardKeyboard::removeListeners()
{
    for (auto& control : controls)
        if (auto* button = control.getComponent())
            button->removeKeyListener (this);
    controls.clear();
}

void CardKeyboard::setControls (const std::vector<juce::Button*>& newControls)
{
    removeListeners();
    for (auto* button : newControls)
    {
        controls.emplace_back (button);
        button->addKeyListener (this);
    }
}

juce::Button* CardKeyboard::getFocusedControl() const
{
    for (const auto& control : controls)
        if (auto* button = control.getComponent(); button != nullptr && button->hasKeyboardFocus (false))
            return button;
    return nullptr;
}

bool CardKeyboard::keyPressed (const juce::KeyPress& key, juce::Component*) { return handleKey (key); }

bool CardKeyboard::handleKey (const juce::KeyPress& key)
{
    // Tab and Return are matched by their key alone, whatever is held with them, because that is
    // how JUCE's fallbacks match them: a Return the card passed on would press the focused tick box
    // or Cancel (juce::Button::keyPressed), and a Tab it passed on would move the keyboard to a
    // widget behind the card (juce::ComponentPeer::handleKeyPress). Only Tab and Shift+Tab move.
    if (key.getKeyCode() == juce::KeyPress::tabKey)
    {
        const auto modifiers = key.getModifiers();
        if (! modifiers.isCommandDown() && ! modifiers.isAltDown() && ! modifiers.isCtrlDown())
            moveFocus (modifiers.isShiftDown() ? -1 : 1);
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::returnKey)
    {
        if (onReturn != nullptr)
            onReturn();
        return true;
    }
    if (isPlain (key, juce::KeyPress::escapeKey) && onEscape != nullptr)
    {
        onEscape();
        return true;
    }
    if (isPlain (key, juce::KeyPress::spaceKey))
    {
        if (auto* focused = getFocusedControl())
        {
            focused->triggerClick();
            return true;
        }
    }
    return false;
}

void CardKeyboard::moveFocus (int step)
{
    std::vector<juce::Button*> reachable;
    for (const auto& control : controls)
        if (auto* button = control.getComponent(); button != nullptr && button->isShowing() && button->isEnabled())
            reachable.push_back (button);
    if (reachable.empty())
        return;

    const auto count = static_cast<int> (reachable.size());
    const auto at = std::find (reachable.begin(), reachable.end(), getFocusedControl());
    // From the card itself (or a control just disabled) the first step lands on an end.
    const int next = at == reachable.end() ? (step > 0 ? 0 : count - 1)
                                           : (static_cast<int> (at - reachable.begin()) + step + count) % count;
    auto* target = reachable[static_cast<size_t> (next)];
    scrollIntoView (*target);
    target->grabKeyboardFocus();
}

void CardKeyboard::paintFocusMark (juce::Graphics& g) const
{
    auto* focused = getFocusedControl();
    if (focused == nullptr)
        return;
    // Clipped by every component between the control and the card (the checklist's viewport).
    auto area = card.getLocalArea (focused, focused->getLocalBounds());
    for (auto* parent = focused->getParentComponent(); parent != nullptr && parent != &card; parent = parent->getParentComponent())
        area = area.getIntersection (card.getLocalArea (parent, parent->getLocalBounds()));
    if (area.isEmpty())
        return;
    g.setColour (juce::Colour (markColour));
    g.drawRoundedRectangle (area.toFloat().reduced (1.0f), 4.0f, 1.5f);
}

} // namespace aureline
