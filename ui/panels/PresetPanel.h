#pragma once

#include <functional>
#include <memory>

#include <juce_gui_extra/juce_gui_extra.h>

#include "core/state/PresetManager.h"
#include "ui/BoxLookAndFeel.h"

namespace Gui
{

/** The preset strip: a save icon, an editable box that lists the presets and takes a new
    name, and a delete icon, all working through the processor's preset manager. A "*" follows
    the shown name while the sound differs from what was last loaded or saved.

    A typed name must be a plain file name (Service::PresetManager::isValidPresetName); the bar
    refuses any other with a bubble before anything touches the file system. Confirmations are
    asynchronous, and their answers reach the bar only while it exists.

    The keyboard reaches the box only after a click on it (it shows the focus then): the arrow
    keys step through the list, and a step away from a modified sound asks first, as the other
    actions that discard work do. Message thread only. */
class PresetPanel : public juce::Component,
                    public juce::Button::Listener,
                    public juce::ComboBox::Listener
{
public:
    /** Asks the user an OK/Cancel question and later calls the answer with non-zero for OK. The
        bar guards the answer itself, so the asker may call it after the bar is gone. */
    using Confirm = std::function<void (const juce::String& title, const juce::String& message,
                                        std::function<void (int)> answer)>;

    class IconButton : public juce::Button
    {
    public:
        enum Kind { save = 0, remove = 1 };
        IconButton (const juce::String& name, int kind);
        void paintButton (juce::Graphics& g, bool mouseOver, bool down) override;

    private:
        int kind;
    };

    /** The combo box: a keyboard focus container of its own, so that focus passed around the
        editor (a click on another widget, the window gaining focus) never lands in it; a click
        on it gives its text the focus, which it outlines. Arrow keys go to `onStep` instead of
        moving the selection themselves; `onOpen` runs before the list opens. */
    class PresetBox : public juce::ComboBox
    {
    public:
        PresetBox();
        bool keyPressed (const juce::KeyPress& key) override;
        void paintOverChildren (juce::Graphics& g) override;
        void focusOfChildComponentChanged (FocusChangeType cause) override;
        void showPopup() override;
        /** Shows `text` with no item selected, even a text that names an item (a name typed
            but not loaded): choosing that item from the list then loads it. */
        void showUnselected (const juce::String& text);
        /** The label inside the box that shows its text and opens its text editor; JUCE gives
            no other way to it. */
        juce::Label* getTextLabel() const;

        std::function<void (int step)> onStep;
        std::function<void()> onOpen;
    };

    /** `confirm` defaults to a JUCE OK/Cancel alert window, closed with the bar. */
    explicit PresetPanel (Service::PresetManager& manager, Confirm confirm = {});
    ~PresetPanel() override;

    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* box) override;

    /** Called by the editor's timer every 50 ms: adds or removes the "*". */
    void updateDirtyMarker();
    /** The list from the folder, and the box showing the current preset. */
    void refreshPresetList();
    /** The list from the folder (another instance may have saved or deleted presets since),
        the box still showing what it showed. Run whenever the list opens. */
    void updateListKeepingTheBox();

    // ---- test view -------------------------------------------------------------------------------
    PresetBox& getPresetBox() noexcept { return presetBox; }
    IconButton& getSaveButton() noexcept { return saveButton; }
    IconButton& getDeleteButton() noexcept { return deleteButton; }
    /** The text of the last bubble, empty before the first. */
    const juce::String& getLastBubbleText() const noexcept { return lastBubbleText; }
    juce::BubbleMessageComponent* getBubble() noexcept { return bubble.get(); }

private:
    void savePresetClicked();
    void deletePresetClicked();
    void onOverwriteConfirmed (int result, const juce::String& name);
    /** Saves, then shows the saved preset as current; a failed save leaves the box as it is. */
    void saveAndShow (const juce::String& name);
    void onDeleteConfirmed (int result, const juce::String& name);
    void onLoadConfirmed (int result, const juce::String& name);
    void onStepConfirmed (int result, const juce::String& name);
    /** The arrow keys: the preset `step` places after the one shown (or the current one), asked
        for first when the sound was modified. */
    void stepThroughPresets (int step);
    /** Records the box's selection as known to the bar (see updateDirtyMarker). */
    void acknowledgeSelection();
    void showBubbleMessage (const juce::String& text);
    /** The box's text without any "*"; a bubble and an empty result when it may not be a name. */
    juce::String nameForFileOperation();
    bool isTyping() const;
    void ask (const juce::String& title, const juce::String& name,
              void (PresetPanel::*onAnswer) (int, const juce::String&), const juce::String& consequence = {});
    /** The default `confirm`: an OK/Cancel alert window that the bar deletes when it goes. */
    void showQuestionWindow (const juce::String& title, const juce::String& message, std::function<void (int)> answer);

    BoxLookAndFeel lookAndFeel;
    Service::PresetManager& presetManager;
    Confirm confirm;
    PresetBox presetBox;
    // The item the bar last selected itself or heard of through comboBoxChanged; 0 for none.
    int acknowledgedId = 0;
    IconButton saveButton { "saveButton", IconButton::save };
    IconButton deleteButton { "deleteButton", IconButton::remove };
    std::unique_ptr<juce::BubbleMessageComponent> bubble;
    juce::String lastBubbleText;
    // Question windows still open. They own themselves, but go with the bar: after the host
    // closed the editor an answer could do nothing, so nothing may still be asking.
    juce::Array<juce::Component::SafePointer<juce::Component>> openQuestions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetPanel)
};

} // namespace Gui
