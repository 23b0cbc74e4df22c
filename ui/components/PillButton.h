#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** A rounded pill with a bold label, an optional value text and, on the auto-gain pill in Snap
    mode, a small dot after the value that starts a new measurement. A right press goes to
    `onRightClick` alone (no press, no toggle); a press that starts on the dot never becomes a
    button press. The editor's timer sets the texts, colour and dot state. Message thread. */
class PillButton : public juce::Button
{
public:
    /** The dot after the value text. */
    struct InnerArea
    {
        enum State
        {
            none = 0,
            drawn = 1,
            blinkedOff = 2   // the dark half of a blink: not drawn, still clickable
        };

        std::function<void()> onInnerClick;
        int state = none;
        bool hover = false;
        bool pressed = false;
        juce::Rectangle<float> bounds;   // written by paintButton
    };

    explicit PillButton (const juce::String& name);

    std::function<void()> onRightClick;

    void setLabel (const juce::String& newLabel) { label = newLabel; }
    const juce::String& getLabel() const noexcept { return label; }
    void setValueText (const juce::String& newValueText) { valueText = newValueText; }
    const juce::String& getValueText() const noexcept { return valueText; }
    /** The accent; with alpha 0 the pill draws in white. */
    void setColour (juce::Colour c) { colour = c; }
    juce::Colour getColour() const noexcept { return colour; }
    void setLit (bool shouldBeLit) { lit = shouldBeLit; }
    bool isLit() const noexcept { return lit; }

    InnerArea& getInnerArea() noexcept { return inner; }
    const InnerArea& getInnerArea() const noexcept { return inner; }

    /** True when the dot is there, clickable, the pill enabled, and the point lies within 3
        pixels of the dot (left and top edges inside, right and bottom outside). */
    bool hitInnerArea (juce::Point<float> point) const;
    void setInnerAreaHover (bool shouldHover);

    /** Works out the dot's bounds for the current texts and size, as painting does. */
    void updateInnerBounds();

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

private:
    struct TextBlock
    {
        juce::GlyphArrangement labelGlyphs, valueGlyphs;
        float labelEnd = 0.0f, valueEnd = 0.0f, gap = 0.0f, x0 = 0.0f, cy = 0.0f, width = 0.0f;
    };
    TextBlock layoutText();

    InnerArea inner;
    juce::String label;
    juce::String valueText;
    juce::Colour colour { 0x00000000 };
    bool lit = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PillButton)
};

/** The top strip's toggle with a small knob icon that switches the knob's permanent value
    display. Message thread. */
class ValueViewButton : public juce::Button
{
public:
    explicit ValueViewButton (const juce::String& name) : juce::Button (name) {}
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ValueViewButton)
};

} // namespace Gui
