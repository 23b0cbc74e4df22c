#pragma once

#include <functional>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/components/FrameSet.h"
#include "ui/components/SmoothImage.h"

namespace Gui
{

/** The gain knob: a slider that paints the filmstrip frame matching its value, shows the value
    in a bubble when asked, resets to its default on a right click and takes a typed number after
    a double click. Both the reset and the typed entry reach the parameter inside one drag
    gesture, so hosts that record touch automation see them. Message thread only. */
class FilmstripKnob3 : public juce::Slider
{
public:
    /** A rounded near-black label for the value. */
    class ValueBubble : public juce::Label
    {
    public:
        ValueBubble();
        void paint (juce::Graphics& g) override;
    };

    /** The typed-number entry. It opens with its text selected, so typing replaces it. Return
        (or a click elsewhere) takes the text only when it is a number in full (a comma counts as
        the decimal point) inside the range the knob shows; anything else is refused in plain
        sight: the entry stays open, tinted red, its text selected for retyping. A second click
        elsewhere, or Escape, then closes it without a change. */
    class TypedEntry : public juce::Label
    {
    public:
        /** `accepts` says whether a number may be applied (the knob's range). */
        explicit TypedEntry (std::function<bool (double)> accepts);

        bool isRefused() const noexcept { return refused; }
        /** The number a text stands for, when it is one in full and `accepts` takes it. */
        std::optional<double> read (const juce::String& text) const;

    protected:
        void textEditorReturnKeyPressed (juce::TextEditor& textEditor) override;
        void textEditorTextChanged (juce::TextEditor& textEditor) override;
        void inputAttemptWhenModal() override;
        void editorAboutToBeHidden (juce::TextEditor* textEditor) override;

    private:
        void showRefused (juce::TextEditor& textEditor, bool on);

        std::function<bool (double)> accepts;
        bool refused = false;
        juce::String refusedText;
    };

    FilmstripKnob3 (const juce::String& name, float rangeStart, float rangeEnd);

    /** Keeps the set when it has at least one frame, else none (the knob then paints nothing). */
    void setFrameSet (FrameSet::Ptr newFrameSet);
    void setAlwaysShowValue (bool shouldShow);
    /** The font that measures the value text and the typed entry's font. */
    void setValueFont (const juce::Font& font);

    /** The frame for a value: round((value - rangeStart) * (frames - 1) / (rangeEnd - rangeStart)),
        halves away from zero, clamped to the frames; 0 without frames. */
    int frameIndexForValue (double value) const;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    ValueBubble& getValueBubble() noexcept { return valueBubble; }
    ValueBubble& getSpareBubble() noexcept { return spareBubble; }
    TypedEntry& getEntryLabel() noexcept { return entryLabel; }
    bool hasFrameSet() const noexcept { return frameSet != nullptr; }

private:
    void onEntryEditorShown();
    void onEntryEditorHidden();
    /** Sets the value inside one begin/end gesture on the attached parameter. */
    void setValueAsGesture (double newValue);

    ValueBubble spareBubble;
    ValueBubble valueBubble;
    TypedEntry entryLabel { [this] (double value) { return value >= getMinimum() && value <= getMaximum(); } };
    juce::Font valueFont;
    FrameSet::Ptr frameSet;
    // The frame last painted, kept with its copy reduced to the size on screen.
    SmoothImage shownFrame;
    int shownFrameIndex = -1;
    int frameCount = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    float rangeStart;
    float rangeEnd;
    bool alwaysShowValue = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilmstripKnob3)
};

} // namespace Gui
