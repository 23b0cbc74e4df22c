#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/panels/CardKeyboard.h"

namespace aureline
{

class ChecklistBody;

/** A panel laid over the whole of its parent: it dims everything under it, takes every click meant
    for what lies beneath and shows a centred card with a title, a message, a scrolling checklist
    (one tick box per statement) and a confirming and an optional cancelling button. The confirming
    button is available only while every statement is ticked.

    It is an ordinary always-on-top child, not a JUCE modal state, and its parent does not own it:
    it reports its outcome once through `onResult`, then deletes itself on a later turn of the
    message loop; or its creator deletes it, which reports nothing. Its keys are a card's
    (CardKeyboard): Tab cycles through the tick boxes and buttons, Space presses the one that has
    the keyboard, Return confirms once every statement is ticked, Escape cancels. Message thread
    only. */
class AurelineModal : public juce::Component
{
public:
    AurelineModal (const juce::String& title, const juce::String& message);
    ~AurelineModal() override;

    /** Builds a checklist panel and shows it over `parent`; the caller that needs the panel finds
        it as the parent's last child. With a null parent nothing is shown and nothing reported. */
    static void showChecklist (juce::Component* parent, const juce::String& title, const juce::String& message,
                               const juce::StringArray& items, const juce::String& primaryText,
                               const juce::String& secondaryText, std::function<void (bool)> onResult);

    /** Covers `parent` with `panel`, which then owns itself; a null parent deletes it unshown. */
    static void showIn (juce::Component* parent, std::unique_ptr<AurelineModal> panel);

    /** Deletes the panel from the message loop; it stays on screen until then. Several requests
        delete it once. */
    void closeAsync();

    void updatePrimaryEnabled();
    bool allItemsTicked() const;
    juce::Rectangle<int> getCardBounds() const;

    static int estimateMessageHeight (const juce::String& text);
    static int getButtonWidth (const juce::Button& button);

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    // ---- test view -------------------------------------------------------------------------------
    juce::TextButton& getPrimaryButton() noexcept { return primaryButton; }
    juce::TextButton& getSecondaryButton() noexcept { return secondaryButton; }
    juce::ToggleButton* getTick (int index) const noexcept { return ticks[index]; }
    int getNumTicks() const noexcept { return ticks.size(); }
    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::Component* getBody() const noexcept;
    bool isFinished() const noexcept { return finished; }
    const CardKeyboard& getKeyboard() const noexcept { return keyboard; }

private:
    void setItems (const juce::StringArray& newItems);
    /** The tick boxes, then the buttons: the order Tab goes through them. */
    void listKeyboardControls();
    /** Reports the outcome unless it was reported already, then asks for the close. A double
        click, or Return while the deletion is pending, thus reports nothing more. */
    void finish (bool confirmed);
    /** The confirming button's work, for a click and for Return alike: nothing until every
        statement is ticked. */
    void confirmIfAllTicked();

    juce::String title;
    juce::String message;
    juce::TextButton primaryButton;
    juce::TextButton secondaryButton;
    juce::StringArray items;
    juce::OwnedArray<juce::ToggleButton> ticks;
    std::function<void (bool)> onResult;
    juce::Viewport viewport;
    std::unique_ptr<ChecklistBody> body;
    CardKeyboard keyboard { *this };
    bool finished = false;
    bool closeRequested = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurelineModal)
};

/** The checklist inside the panel's viewport: it draws the statements itself; the tick boxes are
    its children and carry no text. A click on a statement's text flips its tick box. */
class ChecklistBody : public juce::Component
{
public:
    ChecklistBody (const juce::StringArray& items, juce::OwnedArray<juce::ToggleButton>& ticks);
    ~ChecklistBody() override;

    static int getItemTextHeight (const juce::String& text, int width);
    static int getHeightForWidth (const juce::StringArray& items, int width);

    /** The statement whose row holds `position` (tick box and text), or -1. */
    int getItemAt (juce::Point<int> position) const;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseMove (const juce::MouseEvent& e) override;

private:
    const juce::StringArray& items;
    juce::OwnedArray<juce::ToggleButton>& ticks;
};

} // namespace aureline
