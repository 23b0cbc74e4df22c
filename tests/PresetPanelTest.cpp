#include <gtest/gtest.h>

#include <map>

#include "core/state/PresetManager.h"
#include "platform/SpecialFolders.h"
#include "tests/support/CapturingAlertSink.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/TreeOnlyProcessor.h"
#include "ui/panels/PresetPanel.h"

namespace
{
using Gui::PresetPanel;
using Service::PresetManager;

std::map<juce::String, juce::String> snapshotOf (const juce::File& root)
{
    std::map<juce::String, juce::String> files;
    for (const auto& f : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        files[f.getFullPathName()] = f.isDirectory() ? juce::String ("<dir>") : f.loadFileAsString();
    return files;
}

// The preset bar on a real preset manager and a real temporary presets folder; confirmations are
// held here until the test answers them.
struct PresetPanelTest : ::testing::Test
{
    struct Question
    {
        juce::String title, message;
        std::function<void (int)> answer;
    };

    void SetUp() override
    {
        AURELINE_NEEDS_DISPLAY();
        root.createDirectory();
        scopedRoot = std::make_unique<aureline::platform::SpecialFolders::ScopedRoot> (root);
        processor = std::make_unique<aureline::test::TreeOnlyProcessor>();
        manager = std::make_unique<PresetManager> (processor->apvts, alerts);
        folder = PresetManager::defaultPresetDirectory();
        open();
    }

    void TearDown() override
    {
        panel.reset();
        manager.reset();
        processor.reset();
        scopedRoot.reset();
        root.deleteRecursively();
    }

    void open()
    {
        panel = std::make_unique<PresetPanel> (*manager, [this] (const juce::String& title, const juce::String& message,
                                                                 std::function<void (int)> answer)
                                               { questions.push_back ({ title, message, std::move (answer) }); });
        holder.addAndMakeVisible (*panel);
        panel->setBounds (0, 0, 262, 30);
    }

    PresetPanel::PresetBox& box() { return panel->getPresetBox(); }
    void type (const juce::String& text) { box().setText (text, juce::dontSendNotification); }

    // As a user types a name: into the box's own text editor, which hands the text over when it
    // closes (a click on the save icon closes it). The box's change notice is then still on its
    // way, as it is when the click's own handler runs.
    void typeIntoTheBox (const juce::String& text)
    {
        box().showEditor();
        if (auto* label = box().getTextLabel())
            if (auto* editor = label->getCurrentTextEditor())
            {
                editor->setText (text);
                label->hideEditor (false);
                return;
            }
        ADD_FAILURE() << "the box opened no text editor";
    }

    void setQuality (int index)
    {
        auto* p = processor->apvts.getParameter ("quality_mode");
        p->setValueNotifyingHost (p->convertTo0to1 (static_cast<float> (index)));
    }
    float quality() { return processor->apvts.getRawParameterValue ("quality_mode")->load(); }

    juce::StringArray items()
    {
        juce::StringArray names;
        for (int i = 0; i < box().getNumItems(); ++i)
            names.add (box().getItemText (i));
        return names;
    }
    void save() { panel->buttonClicked (&panel->getSaveButton()); }
    void remove() { panel->buttonClicked (&panel->getDeleteButton()); }

    void setGain (float plain)
    {
        auto* p = processor->apvts.getParameter ("gain");
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    }
    float gain() { return processor->apvts.getRawParameterValue ("gain")->load(); }

    int idOf (const juce::String& name)
    {
        for (int i = 0; i < box().getNumItems(); ++i)
            if (box().getItemText (i) == name)
                return box().getItemId (i);
        ADD_FAILURE() << "no item " << name;
        return 0;
    }

    void select (const juce::String& name)
    {
        for (int i = 0; i < box().getNumItems(); ++i)
            if (box().getItemText (i) == name)
                box().setSelectedItemIndex (i, juce::sendNotificationSync);
    }

    Question takeQuestion()
    {
        EXPECT_EQ (questions.size(), 1u);
        auto q = questions.empty() ? Question() : questions.front();
        questions.clear();
        return q;
    }

    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::File root = juce::File::createTempFile ("preset-bar-root");
    std::unique_ptr<aureline::platform::SpecialFolders::ScopedRoot> scopedRoot;
    aureline::test::CapturingAlertSink alerts;
    std::unique_ptr<aureline::test::TreeOnlyProcessor> processor;
    std::unique_ptr<PresetManager> manager;
    juce::File folder;
    juce::Component holder;
    std::unique_ptr<PresetPanel> panel;
    std::vector<Question> questions;
};
}

TEST_F (PresetPanelTest, SavesANewNameAtOnceAndAnExistingOneOnlyAfterOk)
{
    setGain (0.3f);
    type ("Warm");
    save();
    EXPECT_TRUE (questions.empty());
    ASSERT_TRUE (folder.getChildFile ("Warm.preset").existsAsFile());
    EXPECT_EQ (box().getNumItems(), 1);
    EXPECT_EQ (box().getText(), "Warm");
    EXPECT_EQ (box().getSelectedItemIndex(), 0);
    const auto stored = folder.getChildFile ("Warm.preset").loadFileAsString();

    // The marker is not part of the name; a "*" typed inside a name is dropped the same way.
    setGain (0.7f);
    panel->updateDirtyMarker();
    ASSERT_EQ (box().getText(), "Warm*");
    save();
    auto q = takeQuestion();
    EXPECT_EQ (q.title, "Are you sure you want to overwrite it?");
    EXPECT_EQ (q.message, "Preset Name : Warm");
    q.answer (0);
    EXPECT_EQ (folder.getChildFile ("Warm.preset").loadFileAsString(), stored);

    save();
    takeQuestion().answer (1);
    EXPECT_NE (folder.getChildFile ("Warm.preset").loadFileAsString(), stored);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "Warm");

    type ("A*B");
    save();
    EXPECT_TRUE (folder.getChildFile ("AB.preset").existsAsFile());
    EXPECT_EQ (box().getText(), "AB");
}

TEST_F (PresetPanelTest, LoadsFromTheListAndTheMarkerFollowsTheKnobWithoutReloading)
{
    setGain (0.3f);
    type ("Warm");
    save();
    setGain (0.7f);
    type ("Bright");
    save();

    select ("Warm");
    EXPECT_FLOAT_EQ (gain(), 0.3f);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "Warm");

    // Session settings never travel with a preset, so they never mark it.
    auto* autoGain = processor->apvts.getParameter ("autogain");
    autoGain->setValueNotifyingHost (autoGain->getValue() > 0.5f ? 0.0f : 1.0f);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "Warm");

    setGain (0.5f);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "Warm*");
    EXPECT_EQ (box().getSelectedId(), 0);

    // The file changes behind the bar's back; going back to the recorded sound must not read it.
    ASSERT_TRUE (folder.getChildFile ("Warm.preset").replaceWithText (
        folder.getChildFile ("Bright.preset").loadFileAsString().replace ("Bright", "Warm")));
    setGain (0.3f);
    panel->updateDirtyMarker();
    aureline::test::pumpMessages (20);
    EXPECT_EQ (box().getText(), "Warm");
    EXPECT_EQ (box().getItemText (box().getSelectedItemIndex()), "Warm");
    EXPECT_FLOAT_EQ (gain(), 0.3f);
}

TEST_F (PresetPanelTest, TheMarkerNeverLandsOnNothingOrOnTextBeingTyped)
{
    setGain (0.6f);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "");

    type ("Warm");
    save();
    setGain (0.2f);
    box().showEditor();
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), "Warm");
}

TEST_F (PresetPanelTest, DeletesExactlyTheNamedPresetAfterOk)
{
    for (const char* name : { "Warm", "Bright" })
    {
        type (name);
        save();
    }
    select ("Warm");

    remove();
    auto q = takeQuestion();
    EXPECT_EQ (q.title, "Are you sure you want to delete it?");
    EXPECT_EQ (q.message, "Preset Name : Warm");
    q.answer (0);
    EXPECT_TRUE (folder.getChildFile ("Warm.preset").existsAsFile());

    // A typed name that is not the current preset: refused, nothing asked, nothing deleted.
    type ("Bright");
    remove();
    EXPECT_TRUE (questions.empty());
    EXPECT_EQ (panel->getLastBubbleText(), "Load the preset before deleting it!");

    select ("Warm");
    remove();
    takeQuestion().answer (1);
    EXPECT_FALSE (folder.getChildFile ("Warm.preset").exists());
    EXPECT_TRUE (folder.getChildFile ("Bright.preset").existsAsFile());
    EXPECT_EQ (box().getText(), "");
    EXPECT_EQ (box().getNumItems(), 1);
}

TEST_F (PresetPanelTest, RefusalsExplainThemselvesWithABubble)
{
    const struct { const char* typed; bool saving; bool currentPreset; const char* bubble; } cases[] = {
        { "", true, false, "Please insert the preset name!" },
        { "*", true, false, "Please insert the preset name!" },
        { "", false, false, "Please select the preset!" },
        { "Warm", false, false, "This preset is not saved!" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.typed) + (c.saving ? " save" : " delete"));
        type (c.typed);
        c.saving ? save() : remove();
        EXPECT_EQ (panel->getLastBubbleText(), c.bubble);
        ASSERT_NE (panel->getBubble(), nullptr);
        EXPECT_TRUE (questions.empty());
    }
    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false).isEmpty());
}

TEST_F (PresetPanelTest, UnsafeNamesAreRefusedBeforeTheFileSystemIsTouched)
{
    type ("Warm");
    save();
    const auto before = snapshotOf (root);

    const char* names[] = { "../Warm", "..", "a/b", "a\\b", "x:y", "what?", "pipe|", "quote\"", "lt<", "tab\tname",
                            "CON", "nul", "COM1", "lpt9", " leading", "trailing ", "trailing.", "..." };
    for (const char* name : names)
    {
        SCOPED_TRACE (name);
        type (name);
        save();
        EXPECT_EQ (panel->getLastBubbleText(), "This name cannot be used for a preset!");
        EXPECT_TRUE (questions.empty());
        type (name);
        remove();
        EXPECT_TRUE (questions.empty());
    }
    EXPECT_EQ (snapshotOf (root), before);
    EXPECT_TRUE (alerts.take().size() == 1); // only the first save's "Preset Saved"
}

TEST_F (PresetPanelTest, AnAnswerAfterTheBarIsGoneDoesNothing)
{
    type ("Warm");
    save();
    select ("Warm");
    const auto before = snapshotOf (root);

    save();
    auto overwrite = takeQuestion();
    remove();
    auto removal = takeQuestion();

    panel.reset();
    overwrite.answer (1);
    removal.answer (1);
    EXPECT_EQ (snapshotOf (root), before);
}

TEST_F (PresetPanelTest, AChoiceFromTheListLoadsEvenWhenTheMarkerPassRunsBeforeItsNotification)
{
    const struct { const char* name; float gain; } presets[] = { { "Warm", 0.3f }, { "Bright", 0.7f }, { "Zed", 0.55f } };
    for (const auto& p : presets)
    {
        setGain (p.gain);
        type (p.name);
        save();
    }

    int loaded = 0;
    for (int i = 0; i < 100; ++i)
    {
        // A modified sound: the box reads "Name*". Every second pass chooses the preset that is
        // already current, which is how a user goes back to it.
        const auto& p = presets[(i / 2) % 3];
        setGain (0.01f * static_cast<float> (i % 7 + 1));
        panel->updateDirtyMarker();
        ASSERT_TRUE (box().getText().endsWithChar ('*')) << i;

        // The list's popup reports a choice as this does: the box shows it at once and tells its
        // listeners later. The editor's timer may run in between.
        box().setSelectedId (idOf (p.name));
        ASSERT_EQ (box().getText(), p.name);
        panel->updateDirtyMarker();

        const auto isLoaded = [&] { return manager->getCurrentPreset() == p.name && std::abs (gain() - p.gain) < 1.0e-4f; };
        if (! aureline::test::pumpUntil (isLoaded, 5000))
            break;
        panel->updateDirtyMarker();
        if (box().getText() != p.name)
            break;
        ++loaded;
    }
    EXPECT_EQ (loaded, 100) << "the choice was lost on pass " << loaded << ": the box reads " << box().getText();
}

TEST_F (PresetPanelTest, ArrowKeysStepThroughThePresetsAndAskBeforeLeavingAModifiedSound)
{
    for (const auto& [name, value] : { std::pair { "Warm", 0.3f }, std::pair { "Bright", 0.7f } })
    {
        setGain (value);
        type (name);
        save();
    }
    const auto press = [this] (int key)
    {
        box().keyPressed (juce::KeyPress (key));
        aureline::test::pumpMessages (20);
    };
    const auto first = box().getItemText (0), second = box().getItemText (1);
    const auto gainOf = [] (const juce::String& name) { return name == "Warm" ? 0.3f : 0.7f; };

    // Nothing loaded yet counts as modified: even the first step asks.
    select (first);
    setGain (0.45f);
    panel->updateDirtyMarker();
    ASSERT_EQ (box().getText(), first + "*");

    press (juce::KeyPress::downKey);
    auto q = takeQuestion();
    EXPECT_EQ (q.title, "Are you sure you want to load it?");
    EXPECT_TRUE (q.message.startsWith ("Preset Name : " + second)) << q.message;
    EXPECT_FLOAT_EQ (gain(), 0.45f);   // nothing happens before the answer
    q.answer (0);
    EXPECT_FLOAT_EQ (gain(), 0.45f);
    EXPECT_EQ (manager->getCurrentPreset(), first);
    panel->updateDirtyMarker();
    EXPECT_EQ (box().getText(), first + "*");

    // From "first*", Up leaves the list: nothing to ask, nothing loaded.
    press (juce::KeyPress::upKey);
    EXPECT_TRUE (questions.empty());

    press (juce::KeyPress::rightKey);
    takeQuestion().answer (1);
    EXPECT_EQ (manager->getCurrentPreset(), second);
    EXPECT_FLOAT_EQ (gain(), gainOf (second));
    EXPECT_EQ (box().getText(), second);

    // An unmodified sound is left at once: browsing the list by keyboard asks nothing.
    press (juce::KeyPress::leftKey);
    EXPECT_TRUE (questions.empty());
    EXPECT_EQ (manager->getCurrentPreset(), first);
    EXPECT_FLOAT_EQ (gain(), gainOf (first));
    press (juce::KeyPress::upKey);
    EXPECT_EQ (manager->getCurrentPreset(), first);
}

// While a name is typed, the whole line shows: the ink of "gjpqy" in the box is as tall as the same
// text drawn with the editor's font where nothing clips it (descenders included), at 100 and 200 %.
TEST_F (PresetPanelTest, TypedNamesShowTheirDescenders)
{
    box().showEditor();
    auto* label = box().getTextLabel();
    ASSERT_NE (label, nullptr);
    auto* editor = label->getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    const juce::String text ("gjpqy Ag");
    editor->setText (text);

    // Rows of an image that hold ink of the text's colour (white on the box's grey).
    const auto inkRows = [] (const juce::Image& image, int fromX, int toX) {
        int top = -1, bottom = -1;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = fromX; x < toX; ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.8f)
                {
                    top = top < 0 ? y : top;
                    bottom = y;
                    break;
                }
        return top < 0 ? 0 : bottom - top + 1;
    };

    for (const float scale : { 1.0f, 2.0f })
    {
        SCOPED_TRACE (scale);
        const auto shown = box().createComponentSnapshot (box().getLocalArea (editor, editor->getLocalBounds()), true, scale);
        juce::Image free (juce::Image::ARGB, shown.getWidth(), juce::roundToInt (80.0f * scale), true);
        {
            juce::Graphics g (free);
            g.fillAll (juce::Colour (0xff7c7975));
            g.addTransform (juce::AffineTransform::scale (scale));
            g.setColour (juce::Colours::white);
            g.setFont (editor->getFont());
            g.drawSingleLineText (text, 5, 40);
        }
        const int textRight = juce::roundToInt (static_cast<float> (editor->getFont().getStringWidth (text) + 10) * scale);
        const int expected = inkRows (free, 0, textRight);
        ASSERT_GT (expected, juce::roundToInt (10.0f * scale));
        EXPECT_EQ (inkRows (shown, 0, std::min (textRight, shown.getWidth())), expected);
        aureline::test::saveSnapshot (shown, "preset-typing-" + juce::String (juce::roundToInt (scale * 100.0f)));
    }
}

// A save that fails (the folder gone, a name no file system takes) keeps everything of the user's:
// the sound, its marker, and the typed name for another try. The typed text's change notice,
// still on its way when the save fails, must not load the preset the box showed before.
TEST_F (PresetPanelTest, AFailedSaveKeepsTheSoundItsMarkerAndTheTypedName)
{
    const struct { const char* why; juce::String name; bool folderGone; } cases[] = {
        { "presets folder gone", "Brighter", true },
        { "name too long for a file", juce::String::repeatedString ("n", 300), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        ASSERT_TRUE (folder.createDirectory());
        setGain (0.3f);
        setQuality (0);
        type ("Gamma");
        save();
        ASSERT_EQ (manager->getCurrentPreset(), "Gamma");
        setGain (0.8f);
        setQuality (1);
        panel->updateDirtyMarker();
        ASSERT_EQ (box().getText(), "Gamma*");
        alerts.take();

        if (c.folderGone)
        {
            ASSERT_TRUE (folder.deleteRecursively());
        }
        typeIntoTheBox (c.name);
        save();
        aureline::test::pumpMessages (50);
        panel->updateDirtyMarker();

        const auto shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_EQ (shown[0].message, "Preset saveing process failed.");
        EXPECT_FLOAT_EQ (gain(), 0.8f);
        EXPECT_FLOAT_EQ (quality(), 1.0f);
        EXPECT_EQ (manager->getCurrentPreset(), "Gamma");
        EXPECT_TRUE (manager->isStateModified());
        EXPECT_EQ (box().getText(), c.name + "*");

        if (c.folderGone)
        {
            // The cause gone, the same click saves the typed name.
            ASSERT_TRUE (folder.createDirectory());
            save();
            EXPECT_TRUE (folder.getChildFile (c.name + ".preset").existsAsFile());
            EXPECT_EQ (box().getText(), c.name);
            EXPECT_FALSE (manager->isStateModified());
        }
    }
}

// A preset chosen from the list that does not load (deleted by another instance, its file
// overwritten with junk) says so, naming it; the list is read again and the box shows the preset
// that is really loaded, the sound untouched.
TEST_F (PresetPanelTest, AChosenPresetThatDoesNotLoadSaysSoAndTheBoxShowsWhatIsLoaded)
{
    for (const auto& [name, value] : { std::pair { "Warm", 0.3f }, std::pair { "Temp", 0.5f }, std::pair { "Beta", 0.7f } })
    {
        setGain (value);
        type (name);
        save();
    }
    select ("Warm");
    setGain (0.45f);
    panel->updateDirtyMarker();
    ASSERT_EQ (box().getText(), "Warm*");

    juce::MemoryBlock junk (300);
    juce::Random (34).fillBitsRandomly (junk.getData(), junk.getSize());
    const struct { const char* name; bool deleted; } cases[] = { { "Temp", true }, { "Beta", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder.getChildFile (juce::String (c.name) + ".preset");
        ASSERT_TRUE (c.deleted ? file.deleteFile() : file.replaceWithData (junk.getData(), junk.getSize()));
        alerts.take();

        select (c.name);

        const auto shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (shown[0].title, "Error");
        EXPECT_EQ (shown[0].message, "Preset loading process failed.\nPreset Name : " + juce::String (c.name));
        EXPECT_FLOAT_EQ (gain(), 0.45f);
        EXPECT_EQ (manager->getCurrentPreset(), "Warm");
        EXPECT_EQ (items().contains (c.name), ! c.deleted);
        panel->updateDirtyMarker();
        EXPECT_EQ (box().getText(), "Warm*");
    }
}

// Two instances share the presets folder: what one saves or deletes shows in the other's list as
// soon as that list opens, and opening it leaves the box as it was (a marked preset, a typed name).
TEST_F (PresetPanelTest, TheListIsReadAgainWhenItOpens)
{
    for (const char* name : { "Warm", "Gone" })
    {
        type (name);
        save();
    }
    select ("Warm");
    setGain (0.61f);
    panel->updateDirtyMarker();
    ASSERT_EQ (box().getText(), "Warm*");

    aureline::test::TreeOnlyProcessor otherProcessor;
    PresetManager other (otherProcessor.apvts, alerts);
    ASSERT_TRUE (other.savePreset ("Fresh"));
    ASSERT_TRUE (folder.getChildFile ("Gone.preset").deleteFile());

    const auto open = [this]
    {
        box().showPopup();
        const auto names = items();
        juce::PopupMenu::dismissAllActiveMenus();
        aureline::test::pumpMessages (20);
        return names;
    };
    auto listed = open();
    EXPECT_TRUE (listed.contains ("Fresh"));
    EXPECT_FALSE (listed.contains ("Gone"));
    EXPECT_EQ (box().getText(), "Warm*");

    // A typed name that happens to be a preset's is still only typed: choosing that preset
    // from the list loads it.
    typeIntoTheBox ("Fresh");
    aureline::test::pumpMessages (20);
    listed = open();
    EXPECT_EQ (box().getText(), "Fresh");
    EXPECT_EQ (box().getSelectedId(), 0);
    select ("Fresh");
    EXPECT_EQ (manager->getCurrentPreset(), "Fresh");
    EXPECT_NE (gain(), 0.61f);
}
