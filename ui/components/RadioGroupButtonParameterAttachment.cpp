#include "ui/components/RadioGroupButtonParameterAttachment.h"

namespace Gui
{

RadioGroupButtonParameterAttachment::RadioGroupButtonParameterAttachment (juce::RangedAudioParameter& parameter,
                                                                          const juce::Array<juce::Button*>& groupButtons,
                                                                          juce::UndoManager* undoManager)
    : attachment (parameter, [this] (float value) { setButtonsFromValue (value); }, undoManager)
{
    for (auto* button : groupButtons)
    {
        if (button == nullptr)
            continue;
        const bool listed = std::any_of (buttons.begin(), buttons.end(),
                                         [button] (const auto& p) { return p.getComponent() == button; });
        if (listed)
            continue;
        buttons.add (button);
        button->addListener (this);
    }
    attachment.sendInitialUpdate();
}

RadioGroupButtonParameterAttachment::~RadioGroupButtonParameterAttachment()
{
    for (auto& button : buttons)
        if (auto* b = button.getComponent())
            b->removeListener (this);
}

void RadioGroupButtonParameterAttachment::setButtonsFromValue (float value)
{
    const juce::ScopedValueSetter<bool> ignoring (ignoreCallbacks, true);
    for (int i = 0; i < buttons.size(); ++i)
        if (auto* b = buttons.getReference (i).getComponent())
            b->setToggleState (juce::roundToInt (value) == i, juce::sendNotificationSync);
}

void RadioGroupButtonParameterAttachment::buttonClicked (juce::Button* button)
{
    if (ignoreCallbacks)
        return;
    int index = -1;
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons.getReference (i).getComponent() == button)
            index = i;
    attachment.setValueAsCompleteGesture (static_cast<float> (index));
}

} // namespace Gui
