#include "ui/components/FilmstripKnob3.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/state/XmlReader.h"

namespace Gui
{

FilmstripKnob3::ValueBubble::ValueBubble()
{
    setColour (juce::Label::backgroundColourId, juce::Colour (0xeb14161a));
}

void FilmstripKnob3::ValueBubble::paint (juce::Graphics& g)
{
    const auto area = getLocalBounds().toFloat();
    g.setColour (findColour (juce::Label::backgroundColourId));
    g.fillRoundedRectangle (area, juce::jmin (area.getHeight() * 0.5f, 5.0f));
    g.setColour (findColour (juce::Label::textColourId));
    g.setFont (getFont());
    g.drawText (getText(), getLocalBounds(), juce::Justification::centred, false);
}

FilmstripKnob3::TypedEntry::TypedEntry (std::function<bool (double)> a) : accepts (std::move (a))
{
    jassert (accepts != nullptr);
}

std::optional<double> FilmstripKnob3::TypedEntry::read (const juce::String& text) const
{
    // Strict: juce::String's reader takes "0.310.75" as 0.31, which would apply a number the
    // user never typed. A value outside the knob's range is refused too: the knob would clamp it
    // without a word ("75", read off the 0 to 100 dial, would become 1.00).
    const auto number = aureline::XmlReader::parseNumber (text.replaceCharacter (',', '.'));
    if (! number || ! accepts (*number))
        return std::nullopt;
    return number;
}

void FilmstripKnob3::TypedEntry::textEditorReturnKeyPressed (juce::TextEditor& textEditor)
{
    if (getCurrentTextEditor() != &textEditor || read (textEditor.getText()))
    {
        juce::Label::textEditorReturnKeyPressed (textEditor);
        return;
    }
    showRefused (textEditor, true);
}

void FilmstripKnob3::TypedEntry::textEditorTextChanged (juce::TextEditor& textEditor)
{
    // Typing something else lifts the refusal. (The label also lands here when its editor
    // loses the focus, and then takes the text as if Return had been pressed.)
    if (refused && textEditor.getText() != refusedText)
        showRefused (textEditor, false);
    juce::Label::textEditorTextChanged (textEditor);
}

void FilmstripKnob3::TypedEntry::inputAttemptWhenModal()
{
    // A click elsewhere takes a readable text and refuses any other once; after the refusal
    // has been seen, the next click elsewhere closes the entry without a change.
    if (auto* textEditor = getCurrentTextEditor(); refused && textEditor != nullptr)
    {
        juce::Label::textEditorEscapeKeyPressed (*textEditor);
        return;
    }
    juce::Label::inputAttemptWhenModal();
}

void FilmstripKnob3::TypedEntry::editorAboutToBeHidden (juce::TextEditor* textEditor)
{
    if (refused && textEditor != nullptr)
        showRefused (*textEditor, false);
    juce::Label::editorAboutToBeHidden (textEditor);
}

void FilmstripKnob3::TypedEntry::showRefused (juce::TextEditor& textEditor, bool on)
{
    refused = on;
    refusedText = on ? textEditor.getText() : juce::String();
    const auto ground = on ? juce::Colour (0xffffd9d9) : juce::Colour (0xffffffff);
    const auto edge = on ? juce::Colour (0xffd42a2a) : juce::Colour (0xff000000);
    textEditor.setColour (juce::TextEditor::backgroundColourId, ground);
    textEditor.setColour (juce::TextEditor::outlineColourId, edge);
    textEditor.setColour (juce::TextEditor::focusedOutlineColourId, edge);
    setColour (juce::Label::outlineColourId, edge);
    if (on)
        textEditor.selectAll();
    textEditor.repaint();
    repaint();
}

FilmstripKnob3::FilmstripKnob3 (const juce::String& name, float start, float end)
    : juce::Slider (name), rangeStart (start), rangeEnd (end)
{
    addChildComponent (spareBubble);
    addChildComponent (valueBubble);
    valueBubble.setInterceptsMouseClicks (false, false);
    addChildComponent (entryLabel);
    entryLabel.setJustificationType (juce::Justification::centred);
    entryLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xffffffff));
    entryLabel.setColour (juce::Label::textColourId, juce::Colour (0xff000000));
    entryLabel.setColour (juce::Label::outlineColourId, juce::Colour (0xff000000));
    entryLabel.onEditorShow = [this] { onEntryEditorShown(); };
    entryLabel.onEditorHide = [this] { onEntryEditorHidden(); };
}

void FilmstripKnob3::setFrameSet (FrameSet::Ptr newFrameSet)
{
    frameSet = (newFrameSet != nullptr && newFrameSet->getFrameCount() >= 1) ? newFrameSet : nullptr;
    frameCount = frameSet != nullptr ? frameSet->getFrameCount() : 0;
    frameWidth = frameSet != nullptr ? frameSet->getFrameWidth() : 0;
    frameHeight = frameSet != nullptr ? frameSet->getFrameHeight() : 0;
    shownFrame.setImage ({});
    shownFrameIndex = -1;
    repaint();
}

void FilmstripKnob3::setAlwaysShowValue (bool shouldShow)
{
    alwaysShowValue = shouldShow;
    repaint();
}

void FilmstripKnob3::setValueFont (const juce::Font& font) { valueFont = font; }

int FilmstripKnob3::frameIndexForValue (double value) const
{
    if (frameCount <= 0 || std::isnan (value))
        return 0;
    const float span = rangeEnd - rangeStart;
    // An empty range would divide by zero; every value is then the first frame.
    if (! (std::abs (span) > 0.0f))
        return 0;
    // Values far outside the range land on an end frame anyway; bringing them closer first keeps
    // the conversion to float defined (and infinities out of the arithmetic).
    const double reach = std::abs (static_cast<double> (span));
    const double low = std::min (rangeStart, rangeEnd) - reach;
    const double high = std::max (rangeStart, rangeEnd) + reach;
    const auto v = static_cast<float> (juce::jlimit (low, high, value));
    const float position = (v - rangeStart) * static_cast<float> (frameCount - 1) / span;
    return juce::jlimit (0, frameCount - 1, static_cast<int> (std::round (position)));
}

void FilmstripKnob3::setValueAsGesture (double newValue)
{
    const ScopedDragNotification gesture (*this);
    setValue (newValue, juce::sendNotificationSync);
}

void FilmstripKnob3::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isRightButtonDown())
    {
        juce::Slider::mouseDown (e);
        return;
    }
    if (isEnabled() && isDoubleClickReturnEnabled())
        setValueAsGesture (getDoubleClickReturnValue());
}

void FilmstripKnob3::mouseUp (const juce::MouseEvent& e)
{
    if (! e.mods.isRightButtonDown())
        juce::Slider::mouseUp (e);
}

void FilmstripKnob3::mouseDoubleClick (const juce::MouseEvent&)
{
    if (! isEnabled())
        return;

    const auto text = getTextFromValue (getValue());
    entryLabel.setFont (valueFont);
    entryLabel.setText (text, juce::dontSendNotification);
    const auto width = valueFont.getStringWidthFloat (text);
    entryLabel.setSize (static_cast<int> (std::ceil (width)) + 20, static_cast<int> (valueFont.getHeight() + 4.0f));
    entryLabel.setCentreRelative (0.5f, 0.5f);
    entryLabel.setVisible (true);
    entryLabel.toFront (false);
    entryLabel.showEditor();
}

void FilmstripKnob3::onEntryEditorShown()
{
    auto* editor = entryLabel.getCurrentTextEditor();
    if (editor == nullptr)
        return;

    // A comma too: where it is the decimal point, it is what the user types.
    editor->setInputRestrictions (0, "0123456789.,+-eE");
    editor->setJustification (juce::Justification::centred);
    editor->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xffffffff));
    editor->setColour (juce::TextEditor::textColourId, juce::Colour (0xff000000));
    editor->setColour (juce::TextEditor::highlightColourId, juce::Colour (0xffadd8e6));
    editor->setColour (juce::TextEditor::highlightedTextColourId, juce::Colour (0xff000000));
    editor->applyColourToAllText (juce::Colour (0xff000000));
    // Typing replaces the value shown rather than adding to it.
    editor->selectAll();
}

void FilmstripKnob3::onEntryEditorHidden()
{
    // The entry closes only on a readable text (or Escape, which puts back the value shown).
    if (const auto typed = entryLabel.read (entryLabel.getText()))
        setValueAsGesture (*typed);
    entryLabel.setVisible (false);
    repaint();
}

void FilmstripKnob3::paint (juce::Graphics& g)
{
    if (frameSet == nullptr || frameCount <= 0)
        return;

    const auto value = getValue();
    const int index = frameIndexForValue (value);
    // A frame that did not decode is asked for again on the next paint.
    if (index != shownFrameIndex || ! shownFrame.isValid())
    {
        shownFrame.setImage (frameSet->getFrame (index));
        shownFrameIndex = index;
    }
    shownFrame.drawWithin (g, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);

    if (alwaysShowValue)
    {
        spareBubble.setVisible (false);
        const auto text = getTextFromValue (value);
        const auto height = valueFont.getHeight();
        const auto width = valueFont.getStringWidthFloat (text);
        valueBubble.setSize (static_cast<int> (std::ceil (width)) + 8, juce::roundToInt (height) + 2);
        valueBubble.setCentreRelative (0.5f, 0.5f);
        valueBubble.setText (text, juce::dontSendNotification);
        valueBubble.setVisible (true);
    }
    else
    {
        valueBubble.setVisible (false);
        spareBubble.setVisible (false);
    }
}

} // namespace Gui
