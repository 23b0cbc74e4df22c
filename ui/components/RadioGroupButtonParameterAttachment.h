#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Gui
{

/** Binds a choice parameter to a group of toggle buttons: button i is on exactly when the
    parameter's index is i, and a click on button i sets the parameter to i as one host gesture
    (an undo step when an undo manager is given). The buttons' own state changes made for the
    parameter are never sent back to it. A button destroyed before the attachment is skipped.
    Message thread; host changes from other threads arrive through juce::ParameterAttachment. */
class RadioGroupButtonParameterAttachment : private juce::Button::Listener
{
public:
    RadioGroupButtonParameterAttachment (juce::RangedAudioParameter& parameter,
                                         const juce::Array<juce::Button*>& buttons,
                                         juce::UndoManager* undoManager = nullptr);
    ~RadioGroupButtonParameterAttachment() override;

    /** The parameter's choice index (denormalised value) shown on the buttons. */
    void setButtonsFromValue (float value);

    int getNumButtons() const noexcept { return buttons.size(); }

private:
    void buttonClicked (juce::Button* button) override;

    juce::Array<juce::Component::SafePointer<juce::Button>> buttons;
    juce::ParameterAttachment attachment;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RadioGroupButtonParameterAttachment)
};

} // namespace Gui
