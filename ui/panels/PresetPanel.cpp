#include "ui/panels/PresetPanel.h"

namespace Gui
{

namespace
{
    constexpr int bubbleMs = 1000;

    juce::String withoutMarkers (const juce::String& text) { return text.removeCharacters ("*"); }

    // Windows drops trailing dots and spaces from file names, so "Warm." would overwrite
    // "Warm" without the overwrite question; a leading dot hides the file on Linux and a leading
    // space makes a name that looks like another in the list.
    bool hasEdgeDotOrSpace (const juce::String& name)
    {
        const auto first = name[0], last = name.getLastCharacter();
        return first == ' ' || first == '.' || last == ' ' || last == '.';
    }
}

//==============================================================================
PresetPanel::IconButton::IconButton (const juce::String& name, int k) : juce::Button (name), kind (k)
{
    setWantsKeyboardFocus (false);
}

void PresetPanel::IconButton::paintButton (juce::Graphics& g, bool mouseOver, bool down)
{
    g.setColour (juce::Colours::white.withAlpha (mouseOver || down ? 0.8f : 0.4f));
    const float w = static_cast<float> (getWidth());
    const float h = static_cast<float> (getHeight());
    const float x0 = w * 0.26f, y0 = h * 0.26f, W = w - 2.0f * x0, H = h - 2.0f * y0;
    const float cx = x0 + W / 2.0f;

    juce::Path p;
    if (kind == save)
    {
        p.startNewSubPath (x0 + 0.12f * W, y0);
        p.lineTo (x0 + W - 0.24f * W, y0);
        p.lineTo (x0 + W, y0 + 0.24f * W);
        p.lineTo (x0 + W, y0 + H - 0.12f * W);
        p.quadraticTo (x0 + W, y0 + H, x0 + W - 0.12f * W, y0 + H);
        p.lineTo (x0 + 0.12f * W, y0 + H);
        p.quadraticTo (x0, y0 + H, x0, y0 + H - 0.12f * W);
        p.lineTo (x0, y0 + 0.12f * W);
        p.quadraticTo (x0, y0, x0 + 0.12f * W, y0);
        p.closeSubPath();
        p.addRoundedRectangle (x0 + 0.26f * W, y0 + 0.02f * H, 0.36f * W, 0.26f * H, 1.0f);
        p.addRoundedRectangle (x0 + 0.2f * W, y0 + H - 0.36f * H, 0.6f * W, 0.34f * H, 1.5f);
    }
    else
    {
        const float t = y0 + 0.2f * H, b = y0 + H;
        p.startNewSubPath (x0, t);
        p.lineTo (x0 + W, t);
        p.startNewSubPath (cx - 0.2f * W, t);
        p.lineTo (cx - 0.2f * W, y0 + 0.06f * H);
        p.quadraticTo (cx - 0.2f * W, y0, cx - 0.12f * W, y0);
        p.lineTo (cx + 0.12f * W, y0);
        p.quadraticTo (cx + 0.2f * W, y0, cx + 0.2f * W, y0 + 0.06f * H);
        p.lineTo (cx + 0.2f * W, t);
        p.startNewSubPath (x0 + 0.14f * W, t);
        p.lineTo (x0 + 0.2f * W, b - 0.1f * H);
        p.quadraticTo (x0 + 0.22f * W, b, x0 + 0.32f * W, b);
        p.lineTo (x0 + W - 0.32f * W, b);
        p.quadraticTo (x0 + W - 0.22f * W, b, x0 + W - 0.2f * W, b - 0.1f * H);
        p.lineTo (x0 + W - 0.14f * W, t);
        for (const float rib : { cx - 0.12f * W, cx + 0.12f * W })
        {
            p.startNewSubPath (rib, y0 + 0.42f * H);
            p.lineTo (rib, b - 0.18f * H);
        }
    }
    g.strokePath (p, juce::PathStrokeType (1.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

//==============================================================================
PresetPanel::PresetBox::PresetBox() { setFocusContainerType (FocusContainerType::keyboardFocusContainer); }

bool PresetPanel::PresetBox::keyPressed (const juce::KeyPress& key)
{
    const int step = (key == juce::KeyPress::upKey || key == juce::KeyPress::leftKey)      ? -1
                     : (key == juce::KeyPress::downKey || key == juce::KeyPress::rightKey) ? 1
                                                                                           : 0;
    if (step == 0)
        return juce::ComboBox::keyPressed (key);
    if (onStep != nullptr)
        onStep (step);
    return true;
}

void PresetPanel::PresetBox::paintOverChildren (juce::Graphics& g)
{
    if (! hasKeyboardFocus (true))
        return;
    g.setColour (findColour (juce::ComboBox::focusedOutlineColourId));
    g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (0.75f), 3.0f, 1.5f);
}

// The text label inside the box holds the focus, not the box itself.
void PresetPanel::PresetBox::focusOfChildComponentChanged (FocusChangeType) { repaint(); }

void PresetPanel::PresetBox::showPopup()
{
    if (onOpen != nullptr)
        onOpen();
    juce::ComboBox::showPopup();
}

void PresetPanel::PresetBox::showUnselected (const juce::String& text)
{
    // The box has no way of its own to show an item's text without selecting that item.
    setSelectedId (0, juce::dontSendNotification);
    if (auto* textLabel = getTextLabel())
        textLabel->setText (text, juce::dontSendNotification);
}

juce::Label* PresetPanel::PresetBox::getTextLabel() const
{
    for (auto* child : getChildren())
        if (auto* textLabel = dynamic_cast<juce::Label*> (child))
            return textLabel;
    return nullptr;
}

//==============================================================================
PresetPanel::PresetPanel (Service::PresetManager& manager, Confirm c)
    : presetManager (manager),
      confirm (c ? std::move (c)
                 : Confirm ([this] (const juce::String& title, const juce::String& message, std::function<void (int)> answer)
                            { showQuestionWindow (title, message, std::move (answer)); }))
{
    lookAndFeel.setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff171717));
    lookAndFeel.setColour (juce::PopupMenu::textColourId, juce::Colour (0xffb3afa7));
    lookAndFeel.setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (0xffffffff));
    lookAndFeel.setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff504c49));
    presetBox.setLookAndFeel (&lookAndFeel);

    saveButton.setButtonText ("Save");
    deleteButton.setButtonText ("Delete");
    for (auto* button : { &saveButton, &deleteButton })
    {
        addAndMakeVisible (*button);
        button->addListener (this);
    }

    presetBox.setTextWhenNothingSelected ("default");
    presetBox.setEditableText (true);
    presetBox.setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff63615c));
    presetBox.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff7c7975));
    presetBox.setColour (juce::ComboBox::arrowColourId, juce::Colour (0xffb3afa7));
    presetBox.setColour (juce::ComboBox::textColourId, juce::Colour (0xffffffff));
    presetBox.setColour (juce::ComboBox::focusedOutlineColourId, juce::Colour (0xfff7e9a8));
    addAndMakeVisible (presetBox);
    presetBox.addListener (this);
    presetBox.onStep = [this] (int step) { stepThroughPresets (step); };
    presetBox.onOpen = [this] { updateListKeepingTheBox(); };

    refreshPresetList();
}

PresetPanel::~PresetPanel()
{
    for (auto& question : openQuestions)
        delete question.getComponent();
    presetBox.removeListener (this);
    presetBox.setLookAndFeel (nullptr);
    bubble.reset();
}

void PresetPanel::resized()
{
    const int w = getWidth(), h = getHeight();
    const int s = juce::jmin (w, h);
    saveButton.setBounds (0, 0, s, h);
    const int d = juce::jmin (w - s, h);
    deleteButton.setBounds (w - d, 0, d, h);
    presetBox.setBounds (s, 4, juce::jmax (w - s - d, 0), juce::jmax (h - 8, 0));
}

void PresetPanel::refreshPresetList()
{
    presetBox.clear (juce::dontSendNotification);
    const auto names = Service::PresetManager::getAllPresets();
    const auto current = presetManager.getCurrentPreset();
    presetBox.addItemList (names, 1);
    // An editable box keeps its text through clear(): empty it so that it shows "default".
    presetBox.setText ({}, juce::dontSendNotification);
    if (current.isNotEmpty())
        if (const int index = names.indexOf (current); index >= 0)
            presetBox.setSelectedItemIndex (index, juce::dontSendNotification);
    acknowledgeSelection();
}

void PresetPanel::updateListKeepingTheBox()
{
    const auto shown = presetBox.getText();
    const bool showsItem = presetBox.getSelectedId() != 0;
    const auto names = Service::PresetManager::getAllPresets();
    presetBox.clear (juce::dontSendNotification);
    presetBox.addItemList (names, 1);
    // The item ids follow the new list: select the shown preset under its new id.
    if (const int index = names.indexOf (shown); showsItem && index >= 0)
        presetBox.setSelectedItemIndex (index, juce::dontSendNotification);
    else
        presetBox.showUnselected (shown);
    acknowledgeSelection();
}

void PresetPanel::acknowledgeSelection() { acknowledgedId = presetBox.getSelectedId(); }

void PresetPanel::comboBoxChanged (juce::ComboBox* box)
{
    if (box != &presetBox)
        return;
    acknowledgeSelection();
    const int id = presetBox.getSelectedId();
    const auto name = id != 0 ? presetBox.getItemText (presetBox.indexOfItemId (id)) : juce::String();
    // A preset that did not load (its file gone or damaged) must not look chosen: the list is
    // read again and the box shows the preset that is really current.
    if (name.isNotEmpty() && ! presetManager.loadPreset (name))
        refreshPresetList();
}

void PresetPanel::stepThroughPresets (int step)
{
    int from = presetBox.getSelectedItemIndex();
    // "Warm*" selects no item: step from the current preset's place in the list.
    if (from < 0)
        for (int i = 0; i < presetBox.getNumItems(); ++i)
            if (presetBox.getItemText (i) == presetManager.getCurrentPreset())
                from = i;
    const int to = from + step;
    if (to < 0 || to >= presetBox.getNumItems())
        return;
    const auto name = presetBox.getItemText (to);
    if (presetManager.isStateModified())
    {
        ask ("Are you sure you want to load it?", name, &PresetPanel::onStepConfirmed,
             "The changes to the current sound will be lost.");
        return;
    }
    onLoadConfirmed (1, name);
}

void PresetPanel::onStepConfirmed (int result, const juce::String& name)
{
    onLoadConfirmed (result, name);
    // The question window took the keyboard; give it back so the arrows go on working.
    if (presetBox.isShowing())
        presetBox.grabKeyboardFocus();
}

bool PresetPanel::isTyping() const
{
    const auto* label = presetBox.getTextLabel();
    return label != nullptr && label->getCurrentTextEditor() != nullptr;
}

void PresetPanel::updateDirtyMarker()
{
    // The box's text is what the user is typing while its editor is open: leave it alone.
    if (isTyping())
        return;
    const auto text = presetBox.getText();
    if (text.isEmpty())
        return;
    // A choice from the list is reported asynchronously: until comboBoxChanged has loaded it,
    // the box holds the chosen item, and a marker now would deselect it so that nothing loads.
    if (const int selected = presetBox.getSelectedId(); selected != 0 && selected != acknowledgedId)
        return;
    const bool modified = presetManager.isStateModified();
    if (modified && ! text.endsWithChar ('*'))
    {
        presetBox.setText (text + "*", juce::dontSendNotification);
        acknowledgeSelection();
    }
    else if (! modified && text.endsWithChar ('*'))
    {
        // Back to the stored sound: show the preset's item again without loading its file once
        // more (a reload would rewrite every parameter from disk behind the user's back).
        const auto name = text.dropLastCharacters (1);
        for (int i = 0; i < presetBox.getNumItems(); ++i)
            if (presetBox.getItemText (i) == name)
            {
                presetBox.setSelectedItemIndex (i, juce::dontSendNotification);
                acknowledgeSelection();
                return;
            }
        presetBox.setText (name, juce::dontSendNotification);
        acknowledgeSelection();
    }
}

void PresetPanel::buttonClicked (juce::Button* button)
{
    if (button == &saveButton)
        savePresetClicked();
    else if (button == &deleteButton)
        deletePresetClicked();
}

juce::String PresetPanel::nameForFileOperation()
{
    const auto name = withoutMarkers (presetBox.getText());
    if (name.isNotEmpty() && (! Service::PresetManager::isValidPresetName (name) || hasEdgeDotOrSpace (name)))
    {
        showBubbleMessage ("This name cannot be used for a preset!");
        return {};
    }
    return name;
}

void PresetPanel::savePresetClicked()
{
    const auto typed = withoutMarkers (presetBox.getText());
    if (typed.isEmpty())
    {
        presetBox.showEditor();
        showBubbleMessage ("Please insert the preset name!");
        return;
    }
    const auto name = nameForFileOperation();
    if (name.isEmpty())
        return;
    // Where no presets folder can be named there is no file: the save is tried all the same, and
    // its failure says so as any failed save does.
    const auto file = Service::PresetManager::getPresetFile (name);
    if (! file.existsAsFile())
    {
        saveAndShow (name);
        return;
    }
    ask ("Are you sure you want to overwrite it?", name, &PresetPanel::onOverwriteConfirmed);
}

void PresetPanel::deletePresetClicked()
{
    const auto typed = withoutMarkers (presetBox.getText());
    if (typed.isEmpty())
    {
        showBubbleMessage ("Please select the preset!");
        return;
    }
    const auto current = presetManager.getCurrentPreset();
    if (current.isEmpty())
    {
        showBubbleMessage ("This preset is not saved!");
        return;
    }
    // The confirmation names the box's text and the deletion acts on that very preset: a typed
    // name that is not the current preset is refused rather than deleting something unnamed.
    if (typed != current)
    {
        showBubbleMessage ("Load the preset before deleting it!");
        return;
    }
    ask ("Are you sure you want to delete it?", current, &PresetPanel::onDeleteConfirmed);
}

void PresetPanel::ask (const juce::String& title, const juce::String& name,
                       void (PresetPanel::*onAnswer) (int, const juce::String&), const juce::String& consequence)
{
    juce::Component::SafePointer<PresetPanel> self (this);
    auto message = "Preset Name : " + name;
    if (consequence.isNotEmpty())
        message << "\n" << consequence;
    confirm (title, message, [self, name, onAnswer] (int result)
             {
                 if (auto* panel = self.getComponent())
                     (panel->*onAnswer) (result, name);
             });
}

void PresetPanel::onOverwriteConfirmed (int result, const juce::String& name)
{
    if (result == 0)
        return;
    saveAndShow (name);
}

void PresetPanel::saveAndShow (const juce::String& name)
{
    // After a failed save the box is left alone: the typed name stays for another try, and no
    // preset gets selected, which the typed text's pending change notice would then load over
    // the unsaved sound.
    if (presetManager.savePreset (name))
        refreshPresetList();
}

void PresetPanel::onDeleteConfirmed (int result, const juce::String& name)
{
    if (result == 0)
        return;
    presetManager.deletePreset (name);
    refreshPresetList();
}

void PresetPanel::onLoadConfirmed (int result, const juce::String& name)
{
    if (result == 0)
        return;
    presetManager.loadPreset (name);
    // Shows what is current now: the chosen preset, or the one before when its file has gone.
    refreshPresetList();
}

void PresetPanel::showQuestionWindow (const juce::String& title, const juce::String& message, std::function<void (int)> answer)
{
    // What juce::AlertWindow::showOkCancelBox makes, kept track of.
    auto* window = juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
        title, message, juce::translate ("OK"), juce::translate ("Cancel"), {}, juce::MessageBoxIconType::QuestionIcon, 2, nullptr);
    openQuestions.removeIf ([] (const auto& question) { return question == nullptr; });
    openQuestions.add (window);
    window->enterModalState (true, juce::ModalCallbackFunction::create (std::move (answer)), true);
}

void PresetPanel::showBubbleMessage (const juce::String& text)
{
    bubble.reset();
    lastBubbleText = text;
    bubble = std::make_unique<juce::BubbleMessageComponent>();
    auto* host = getParentComponent() != nullptr ? getParentComponent() : this;
    host->addChildComponent (*bubble);

    juce::AttributedString message;
    message.append (juce::translate (text), juce::Font ("Helvetica", "Light", 12.0f), juce::Colours::white);
    message.setWordWrap (juce::AttributedString::byWord);
    bubble->showAt (&presetBox, message, bubbleMs, true, false);
}

} // namespace Gui
