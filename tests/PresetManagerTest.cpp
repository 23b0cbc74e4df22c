#include <gtest/gtest.h>

#include <map>

#include "core/base/Parameters.h"
#include "core/state/PresetManager.h"
#include "platform/SpecialFolders.h"
#include "tests/support/CapturingAlertSink.h"
#include "tests/support/TreeOnlyProcessor.h"

namespace
{
using Service::PresetManager;
using aureline::platform::SpecialFolders;

using aureline::test::TreeOnlyProcessor;

/** Every file below a folder with its contents, to prove an operation touched nothing else. */
std::map<juce::String, juce::String> snapshot (const juce::File& root)
{
    std::map<juce::String, juce::String> files;
    for (const auto& f : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        files[f.getFullPathName()] = f.isDirectory() ? juce::String ("<dir>") : f.loadFileAsString();
    return files;
}

class PresetManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile ("presets-root");
        ASSERT_TRUE (root.createDirectory());
        scopedRoot = std::make_unique<SpecialFolders::ScopedRoot> (root);
        processor = std::make_unique<TreeOnlyProcessor>();
        manager = std::make_unique<PresetManager> (processor->apvts);
        folder = PresetManager::defaultPresetDirectory();
    }

    void TearDown() override
    {
        manager.reset();
        processor.reset();
        scopedRoot.reset();
        root.deleteRecursively();
    }

    void set (const char* id, float plainValue)
    {
        auto* p = processor->apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    float get (const char* id) const { return processor->apvts.getRawParameterValue (id)->load(); }

    juce::File presetFile (const juce::String& fileName) const { return folder.getChildFile (fileName); }

    void writePreset (const juce::String& fileName, const juce::String& text) const
    {
        ASSERT_TRUE (presetFile (fileName).replaceWithText (text));
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::File root, folder;
    std::unique_ptr<SpecialFolders::ScopedRoot> scopedRoot;
    aureline::test::CapturingAlertSink alerts;
    std::unique_ptr<TreeOnlyProcessor> processor;
    std::unique_ptr<PresetManager> manager;
};

TEST_F (PresetManagerTest, FolderUnderDocumentsIsCreatedByTheConstructor)
{
    EXPECT_EQ (folder, root.getChildFile ("home/Documents/quillfenSound/AURELINE/Presets"));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (PresetManager::presetFileExtension(), "preset");
    EXPECT_EQ (PresetManager::presetExcludedParameterIds(), juce::StringArray ({ "autogain", "autogain_mode", "host_bypass" }));
}

TEST_F (PresetManagerTest, SavedFileHoldsOnlyTheSoundParametersInJucesTextForm)
{
    set ("gain", 0.25f);
    set ("enable_dual_mono", 0.0f);
    set ("quality_mode", 0.0f);
    set ("autogain", 1.0f);
    set ("autogain_mode", 0.0f);
    set ("host_bypass", 1.0f);

    manager->savePreset ("Warm");

    const auto text = presetFile ("Warm.preset").loadFileAsString();
    EXPECT_EQ (text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                     "\r\n"
                     "<PARAMETERS presetName=\"Warm\">\r\n"
                     "  <PARAM id=\"enable_dual_mono\" value=\"0.0\"/>\r\n"
                     "  <PARAM id=\"gain\" value=\"0.25\"/>\r\n"
                     "  <PARAM id=\"quality_mode\" value=\"0.0\"/>\r\n"
                     "</PARAMETERS>\r\n");

    const auto shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (shown[0].title, "Preset Saved");
    EXPECT_EQ (shown[0].message, "Preset Name : Warm");
    EXPECT_EQ (manager->getCurrentPreset(), "Warm");
}

TEST_F (PresetManagerTest, LoadRestoresTheSoundAndLeavesTheSessionParametersAlone)
{
    set ("gain", 0.7f);
    set ("enable_dual_mono", 0.0f);
    set ("quality_mode", 0.0f);
    set ("autogain", 1.0f);
    manager->savePreset ("Bright");

    set ("gain", 0.1f);
    set ("enable_dual_mono", 1.0f);
    set ("quality_mode", 1.0f);
    set ("autogain", 0.0f);
    set ("autogain_mode", 1.0f);
    set ("host_bypass", 1.0f);

    manager->loadPreset ("Bright");

    EXPECT_FLOAT_EQ (get ("gain"), 0.7f);
    EXPECT_EQ (get ("enable_dual_mono"), 0.0f);
    EXPECT_EQ (get ("quality_mode"), 0.0f);
    EXPECT_EQ (get ("autogain"), 0.0f);
    EXPECT_EQ (get ("autogain_mode"), 1.0f);
    EXPECT_EQ (get ("host_bypass"), 1.0f);
    EXPECT_EQ (manager->getCurrentPreset(), "Bright");
    EXPECT_FALSE (manager->isStateModified());
    EXPECT_EQ (processor->apvts.state.getNumChildren(), 6);
}

TEST_F (PresetManagerTest, LoadSetsTheSoundSwitchExactlyAndLeavesSessionSwitchesWhereTheHostPutThem)
{
    set ("enable_dual_mono", 1.0f);
    manager->savePreset ("Wide");

    // Between the steps, as a host's automation may leave them; each rounds to what it was.
    struct Case
    {
        const char* id;
        float hostValue, expected;
    };
    const Case cases[] = {
        { "enable_dual_mono", 0.66f, 1.0f }, // in the preset: exactly the preset's value
        { "host_bypass", 0.34f, 0.34f },      // kept out of presets: untouched
        { "autogain", 0.34f, 0.34f },
    };
    for (const auto& c : cases)
        processor->apvts.getParameter (c.id)->setValueNotifyingHost (c.hostValue);

    manager->loadPreset ("Wide");

    for (const auto& c : cases)
        EXPECT_EQ (processor->apvts.getParameter (c.id)->getValue(), c.expected) << c.id;
}

TEST_F (PresetManagerTest, PartialFileChangesOnlyWhatItNamesAndTakesTheFileName)
{
    set ("enable_dual_mono", 0.0f);
    set ("quality_mode", 0.0f);
    writePreset ("Thin.preset", "<PARAMETERS presetName=\"Something else\"><PARAM value=\"0.3\" id=\"gain\"/><Extra/></PARAMETERS>");

    manager->loadPreset ("Thin");

    EXPECT_FLOAT_EQ (get ("gain"), 0.3f);
    EXPECT_EQ (get ("enable_dual_mono"), 0.0f);
    EXPECT_EQ (get ("quality_mode"), 0.0f);
    EXPECT_EQ (manager->getCurrentPreset(), "Thin");
    EXPECT_FALSE (manager->isStateModified());
}

TEST_F (PresetManagerTest, FileWithAnotherRootStillLeavesAParametersState)
{
    writePreset ("Foreign.preset", "<Preset><PARAM id=\"gain\" value=\"0.4\"/></Preset>");

    manager->loadPreset ("Foreign");

    EXPECT_EQ (processor->apvts.state.getType().toString(), "PARAMETERS");
    EXPECT_FLOAT_EQ (get ("gain"), 0.4f);
    EXPECT_EQ (manager->getCurrentPreset(), "Foreign");
}

// A chosen preset that does not load must not look loaded: nothing changes, and the user is told
// which one failed.
TEST_F (PresetManagerTest, FilesThatCannotBeLoadedChangeNothingAndSaySo)
{
    set ("gain", 0.6f);
    manager->savePreset ("Kept");
    alerts.take();
    ASSERT_TRUE (presetFile ("Folder.preset").createDirectory());

    struct Case { const char* name; const char* fileText; };
    const Case cases[] = {
        { "Broken", "<PARAMETERS><PARAM id=\"gain\" value=\"0.2\"" },
        { "Empty", "" },
        { "NotXml", "gain=0.2" },
        { "Folder", nullptr },
        { "Missing", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.fileText != nullptr)
            writePreset (juce::String (c.name) + ".preset", c.fileText);

        EXPECT_FALSE (manager->loadPreset (c.name));

        EXPECT_FLOAT_EQ (get ("gain"), 0.6f);
        EXPECT_EQ (manager->getCurrentPreset(), "Kept");
        EXPECT_FALSE (manager->isStateModified());
        const auto shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (shown[0].title, "Error");
        EXPECT_EQ (shown[0].message, "Preset loading process failed.\nPreset Name : " + juce::String (c.name));
    }

    EXPECT_FALSE (manager->loadPreset ({}));
    EXPECT_EQ (manager->getCurrentPreset(), "Kept");
    EXPECT_TRUE (alerts.take().empty());
    EXPECT_TRUE (manager->loadPreset ("Kept"));
}

TEST_F (PresetManagerTest, HandEditedFileWithCommentsLoads)
{
    writePreset ("Edited.preset", "<?xml version=\"1.0\"?>\n<PARAMETERS>\n  <!-- a little brighter -->x\n"
                                  "  <PARAM id=\"gain\" value=\"0.45\"/>\n</PARAMETERS>\n");

    manager->loadPreset ("Edited");

    EXPECT_FLOAT_EQ (get ("gain"), 0.45f);
    EXPECT_EQ (manager->getCurrentPreset(), "Edited");
}

TEST_F (PresetManagerTest, RepeatedValueIsReadOnceAndSavedAsRead)
{
    writePreset ("Twice.preset", "<PARAMETERS><PARAM id=\"gain\" value=\"0.3\" value=\"0.9\"/></PARAMETERS>");

    manager->loadPreset ("Twice");
    EXPECT_FLOAT_EQ (get ("gain"), 0.3f);
    EXPECT_FALSE (manager->isStateModified());

    manager->savePreset ("Twice");
    set ("gain", 0.0f);
    manager->loadPreset ("Twice");
    EXPECT_FLOAT_EQ (get ("gain"), 0.3f);
}

TEST_F (PresetManagerTest, ValueThatIsNotAFiniteNumberKeepsThatParameterOnly)
{
    set ("gain", 0.6f);
    set ("quality_mode", 1.0f);

    for (const char* bad : { "nan", "NaN", "inf", "-inf", "1e999", "", "0.7x", "022E2222222222222" })
    {
        SCOPED_TRACE (bad);
        writePreset ("Odd.preset", juce::String ("<PARAMETERS><PARAM id=\"gain\" value=\"") + bad
                                       + "\"/><PARAM id=\"quality_mode\" value=\"0\"/></PARAMETERS>");
        manager->loadPreset ("Odd");

        EXPECT_FLOAT_EQ (get ("gain"), 0.6f);
        EXPECT_EQ (get ("quality_mode"), 0.0f);
        set ("quality_mode", 1.0f);
    }
}

TEST_F (PresetManagerTest, ListingTakesPresetFilesOnlyAndNamesThemWithoutTheLastExtension)
{
    writePreset ("My.Sound.preset", "<PARAMETERS/>");
    writePreset ("Plain.preset", "<PARAMETERS/>");
    writePreset ("notes.txt", "x");
    writePreset ("Plain.preset.bak", "x");
    writePreset ("con.preset", "<PARAMETERS/>");      // a name no preset operation would accept
    writePreset ("back\\slash.preset", "<PARAMETERS/>");
    ASSERT_TRUE (presetFile ("Folder.preset").createDirectory());
    ASSERT_TRUE (presetFile ("sub").getChildFile ("Deep.preset").create());

    auto names = PresetManager::getAllPresets();
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "My.Sound", "Plain" }));

    manager->loadPreset ("My.Sound");
    EXPECT_EQ (manager->getCurrentPreset(), "My.Sound");
}

TEST_F (PresetManagerTest, SavingUnderAnExistingNameReplacesTheFile)
{
    set ("gain", 0.2f);
    manager->savePreset ("Same");
    set ("gain", 0.8f);
    manager->savePreset ("Same");

    EXPECT_EQ (PresetManager::getAllPresets(), juce::StringArray ({ "Same" }));
    set ("gain", 0.0f);
    manager->loadPreset ("Same");
    EXPECT_FLOAT_EQ (get ("gain"), 0.8f);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (PresetManagerTest, ModifiedFollowsTheSoundParametersOnly)
{
    EXPECT_TRUE (manager->isStateModified()) << "nothing loaded or saved yet";

    set ("gain", 0.3f);
    manager->savePreset ("A");
    EXPECT_FALSE (manager->isStateModified());

    set ("autogain", 1.0f);
    set ("autogain_mode", 0.0f);
    set ("host_bypass", 1.0f);
    EXPECT_FALSE (manager->isStateModified());

    set ("gain", 0.31f);
    EXPECT_TRUE (manager->isStateModified());
    set ("gain", 0.3f);
    EXPECT_FALSE (manager->isStateModified());

    set ("quality_mode", 0.0f);
    EXPECT_TRUE (manager->isStateModified());
    manager->loadPreset ("A");
    EXPECT_FALSE (manager->isStateModified());
    EXPECT_EQ (get ("quality_mode"), 1.0f);

    // A restored project brings its own name but not a new baseline.
    auto restored = processor->apvts.copyState();
    restored.setProperty ("presetName", "FromProject", nullptr);
    restored.getChildWithProperty ("id", "gain").setProperty ("value", 0.9, nullptr);
    processor->apvts.replaceState (restored);
    EXPECT_EQ (manager->getCurrentPreset(), "FromProject");
    EXPECT_TRUE (manager->isStateModified());
}

TEST_F (PresetManagerTest, DeleteRemovesTheFileAndClearsTheName)
{
    manager->savePreset ("Gone");
    alerts.take();
    const auto baseline = manager->getBaselineState().createCopy();

    manager->deletePreset ("Gone");

    EXPECT_FALSE (presetFile ("Gone.preset").exists());
    EXPECT_EQ (manager->getCurrentPreset(), "");
    EXPECT_TRUE (manager->getBaselineState().isEquivalentTo (baseline));
    auto shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (shown[0].title, "Preset Deleted");
    EXPECT_EQ (shown[0].message, "Preset Name : Gone");

    manager->deletePreset ("Gone");
    shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (shown[0].title, "Error");
    EXPECT_EQ (shown[0].message, "Preset deleting process failed.");

    manager->deletePreset ({});
    EXPECT_TRUE (alerts.take().empty());
}

TEST_F (PresetManagerTest, FailedSaveKeepsTheCurrentPresetAndItsBaseline)
{
    set ("gain", 0.5f);
    manager->savePreset ("Before");
    alerts.take();
    set ("gain", 0.6f);

    // The folder is not recreated by a save, so the write has nowhere to go.
    ASSERT_TRUE (folder.deleteRecursively());
    manager->savePreset ("After");

    const auto shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (shown[0].title, "Error");
    EXPECT_EQ (shown[0].message, "Preset saveing process failed.");
    EXPECT_EQ (manager->getCurrentPreset(), "Before");
    EXPECT_TRUE (manager->isStateModified());
    set ("gain", 0.5f);
    EXPECT_FALSE (manager->isStateModified());
}

TEST_F (PresetManagerTest, FailedFirstSaveLeavesNoName)
{
    ASSERT_TRUE (folder.deleteRecursively());
    manager->savePreset ("Never");

    EXPECT_EQ (manager->getCurrentPreset(), "");
    EXPECT_FALSE (processor->apvts.state.hasProperty ("presetName"));
    EXPECT_TRUE (manager->isStateModified());
}

TEST_F (PresetManagerTest, UnsafeNamesNeverReachTheFileSystem)
{
    // Files an escaping name would hit, one level up and at the root of the temporary tree.
    const auto parent = folder.getParentDirectory();
    ASSERT_TRUE (parent.getChildFile ("evil.preset").replaceWithText ("<PARAMETERS/>"));
    ASSERT_TRUE (root.getChildFile ("abs.preset").replaceWithText ("<PARAMETERS/>"));
    set ("gain", 0.5f);
    manager->savePreset ("Current");
    alerts.take();

    const juce::String unsafe[] = {
        "../evil", "..", ".", "...", " . ", "sub/../../evil", "a/b", "a\\b", "..\\evil",
        root.getChildFile ("abs").getFullPathName(), "C:evil", "C:\\evil", "\\\\server\\share\\x",
        "a:b", "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "tab\there", "line\nbreak", juce::String::charToString (0x7f),
        "con", "CON", "nul.txt", "Aux ", "com1", "LPT9", "conin$",
    };

    const auto before = snapshot (root);

    for (const auto& name : unsafe)
    {
        SCOPED_TRACE (name.toStdString());
        EXPECT_FALSE (PresetManager::isValidPresetName (name));
        EXPECT_EQ (PresetManager::getPresetFile (name), juce::File());

        manager->savePreset (name);
        auto shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_EQ (shown[0].title, "Error");
        EXPECT_EQ (shown[0].message, "Preset saveing process failed.");
        EXPECT_EQ (manager->getCurrentPreset(), "Current");

        manager->deletePreset (name);
        shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_EQ (shown[0].message, "Preset deleting process failed.");

        EXPECT_FALSE (manager->loadPreset (name));
        EXPECT_EQ (manager->getCurrentPreset(), "Current");
        shown = alerts.take();
        ASSERT_EQ (shown.size(), 1u);
        EXPECT_TRUE (shown[0].message.startsWith ("Preset loading process failed.")) << shown[0].message;
    }

    EXPECT_EQ (snapshot (root), before);
    EXPECT_FLOAT_EQ (get ("gain"), 0.5f);
}

TEST_F (PresetManagerTest, UnsafeNameFromARestoredProjectCannotDeleteOutsideTheFolder)
{
    const auto victim = folder.getParentDirectory().getChildFile ("evil.preset");
    ASSERT_TRUE (victim.replaceWithText ("<PARAMETERS/>"));

    auto restored = processor->apvts.copyState();
    restored.setProperty ("presetName", "../evil", nullptr);
    processor->apvts.replaceState (restored);
    ASSERT_EQ (manager->getCurrentPreset(), "../evil");

    manager->deletePreset (manager->getCurrentPreset());
    manager->savePreset (manager->getCurrentPreset());

    EXPECT_TRUE (victim.existsAsFile());
    EXPECT_EQ (victim.loadFileAsString(), "<PARAMETERS/>");
    EXPECT_EQ (alerts.take().size(), 2u);
}

TEST_F (PresetManagerTest, UnusualButHarmlessNamesStayInsideTheFolder)
{
    for (const char* utf8 : { "~home", "a..b", ".hidden", "\u00dcn\u00efc\u00f6d\u00e9 \u97f3", "  spaced  ", "semi;colon" })
    {
        const auto name = juce::String::fromUTF8 (utf8);
        SCOPED_TRACE (name.toStdString());
        ASSERT_TRUE (PresetManager::isValidPresetName (name));
        EXPECT_EQ (PresetManager::getPresetFile (name).getParentDirectory(), folder);

        manager->savePreset (name);
        EXPECT_TRUE (PresetManager::getPresetFile (name).existsAsFile());
        EXPECT_EQ (manager->getCurrentPreset(), name);
        manager->deletePreset (name);
        EXPECT_FALSE (PresetManager::getPresetFile (name).exists());
    }
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

} // namespace
