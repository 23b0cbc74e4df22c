#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/settings/UiPrefsHolder.h"
#include "platform/SpecialFolders.h"
#include "core/settings/UiPrefs.h"

using Gui::UiPrefs;

namespace
{
class UiPrefsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("uiprefs-test", "", false);
        ASSERT_TRUE (root.createDirectory());
        where.publicDocumentsFile = root.getChildFile ("public/quillfenSound/AURELINE/ui-prefs.json");
        where.appDataFile = root.getChildFile ("appdata/quillfenSound/AURELINE/ui-prefs.json");
    }

    void TearDown() override { root.deleteRecursively(); }

    static void put (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    }

    static juce::var objectIn (const juce::File& file) { return juce::JSON::parse (file.loadFileAsString()); }

    /** Makes the folder of `file` impossible to create: a regular file takes the place of the
        maker's folder. (Permissions alone would not stop a test that runs as root.) */
    static void blockFolderOf (const juce::File& file)
    {
        const auto makerFolder = file.getParentDirectory().getParentDirectory();
        ASSERT_TRUE (makerFolder.getParentDirectory().createDirectory());
        ASSERT_TRUE (makerFolder.replaceWithText ("not a folder"));
    }

    /** Leaves `file` readable but makes every write to it fail: its staging name is taken by a
        folder that cannot be replaced, as a locked staging file would be. */
    static void makeReadOnly (const juce::File& file)
    {
        const auto staging = file.getSiblingFile (file.getFileName() + ".tmp");
        ASSERT_TRUE (staging.getChildFile ("keep").create().wasOk());
    }

    juce::File root;
    UiPrefs::Locations where;
};

struct FieldValues
{
    float uiScale;
    bool alwaysShowValue;
    bool autoGain;
    bool rememberEngine;
    int eulaAckVersion;
};

void expectFields (const UiPrefs& prefs, const FieldValues& expected, const std::string& context)
{
    EXPECT_FLOAT_EQ (prefs.uiScale, expected.uiScale) << context;
    EXPECT_EQ (prefs.alwaysShowValue, expected.alwaysShowValue) << context;
    EXPECT_EQ (prefs.autoGain, expected.autoGain) << context;
    EXPECT_EQ (prefs.rememberEngine.load(), expected.rememberEngine) << context;
    EXPECT_EQ (prefs.eulaAckVersion.load(), expected.eulaAckVersion) << context;
}

/** Runs `work` to its end on a thread with a 256 KiB stack. */
class SmallStackThread : public juce::Thread
{
public:
    explicit SmallStackThread (std::function<void()> workToRun)
        : juce::Thread ("small stack", 256 * 1024), work (std::move (workToRun))
    {
        startThread();
        waitForThreadToExit (-1);
    }

    void run() override { work(); }

private:
    std::function<void()> work;
};

constexpr FieldValues defaults { 0.0f, false, false, true, 0 };
} // namespace

TEST_F (UiPrefsTest, FirstStartHoldsDefaultsAndSeedingWritesThePublicFileInItsFormat)
{
    UiPrefs prefs (where);
    expectFields (prefs, defaults, "nothing stored");
    EXPECT_FALSE (prefs.loaded);
    EXPECT_TRUE (prefs.getFilePath().isEmpty());

    prefs.seedIfMissing (0.0f, false, false);

    EXPECT_TRUE (prefs.loaded);
    EXPECT_EQ (prefs.getFilePath(), where.publicDocumentsFile.getFullPathName());
    EXPECT_FALSE (where.appDataFile.exists());

    // Byte for byte: members in this order, two-space indent, CR LF line ends, no BOM.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (where.publicDocumentsFile.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(),
               juce::String ("{\r\n"
                             "  \"uiScale\": 0.0,\r\n"
                             "  \"alwaysShowValue\": false,\r\n"
                             "  \"autoGain\": false,\r\n"
                             "  \"rememberEngine\": true,\r\n"
                             "  \"eulaAckVersion\": 0\r\n"
                             "}"));

    // Seeding only ever fills a missing file.
    prefs.alwaysShowValue = true;
    prefs.save();
    prefs.seedIfMissing (2.0f, false, true);
    EXPECT_TRUE (objectIn (where.publicDocumentsFile)["alwaysShowValue"]);
    EXPECT_FALSE (objectIn (where.publicDocumentsFile)["autoGain"]);
}

TEST_F (UiPrefsTest, ValuesInTheFileLoadAsTheirFieldsAndBadOnesNeverCostTheOthers)
{
    struct Case
    {
        const char* json;
        FieldValues expected;
    };

    const Case cases[] = {
        { R"({})", defaults },
        { R"({"rememberEngine": false})", { 0.0f, false, false, false, 0 } },
        { R"({"uiScale": 1.5, "alwaysShowValue": true, "autoGain": true, "rememberEngine": true, "eulaAckVersion": 1})",
          { 1.5f, true, true, true, 1 } },
        // Any order, unknown members ignored.
        { R"({"future": {"a": [1, 2]}, "eulaAckVersion": 2, "uiScale": 2.25, "rememberEngine": false})",
          { 2.25f, false, false, false, 2 } },
        // Scales the editor must never adopt: none stored instead.
        { R"({"uiScale": 0, "alwaysShowValue": true})", { 0.0f, true, false, true, 0 } },
        { R"({"uiScale": -2, "autoGain": true})", { 0.0f, false, true, true, 0 } },
        { R"({"uiScale": null, "eulaAckVersion": 1})", { 0.0f, false, false, true, 1 } },
        { R"({"uiScale": "wide", "alwaysShowValue": true})", { 0.0f, true, false, true, 0 } },
        { R"({"uiScale": [2], "rememberEngine": false})", { 0.0f, false, false, false, 0 } },
        // Far outside the editor's range (and beyond float): brought to the nearest bound.
        { R"({"uiScale": 1e300, "eulaAckVersion": 1})", { 3.0f, false, false, true, 1 } },
        { R"({"uiScale": 0.1})", { 0.5f, false, false, true, 0 } },
        { R"({"uiScale": "2"})", { 2.0f, false, false, true, 0 } },
        // Notice versions that do not fit an int or mean nothing.
        { R"({"eulaAckVersion": 1e20, "alwaysShowValue": true})", { 0.0f, true, false, true, INT_MAX } },
        { R"({"eulaAckVersion": 99999999999})", { 0.0f, false, false, true, INT_MAX } },
        { R"({"eulaAckVersion": -5, "uiScale": 1.0})", { 1.0f, false, false, true, 0 } },
        { R"({"eulaAckVersion": 2.7})", { 0.0f, false, false, true, 2 } },
        { R"({"eulaAckVersion": "3"})", { 0.0f, false, false, true, 3 } },
        // Other types convert as juce::var does.
        { R"({"alwaysShowValue": 1, "autoGain": "true", "rememberEngine": 0})", { 0.0f, true, true, false, 0 } },
    };

    for (const auto& c : cases)
    {
        put (where.publicDocumentsFile, c.json);
        UiPrefs prefs (where);
        expectFields (prefs, c.expected, c.json);
        EXPECT_TRUE (prefs.loaded) << c.json;
    }
}

TEST_F (UiPrefsTest, PublicFileThatIsNoObjectIsPassedOverForTheApplicationDataFile)
{
    // Small enough to be read, deep enough to overflow the stack of a recursive parser.
    const juce::String deepNesting = juce::String::repeatedString ("[", 30000) + juce::String::repeatedString ("]", 30000);

    const juce::String unusable[] = { "[1, 2, 3]", "{\"uiScale\": 2.0", "", "42", "null", "garbage", deepNesting };

    for (const auto& text : unusable)
    {
        put (where.publicDocumentsFile, text);
        put (where.appDataFile, R"({"uiScale": 1.25, "eulaAckVersion": 1})");

        // Hosts may create the first processor on a thread with a small stack.
        std::unique_ptr<UiPrefs> prefs;
        SmallStackThread loader ([&] { prefs = std::make_unique<UiPrefs> (where); });
        ASSERT_NE (prefs, nullptr);
        EXPECT_FLOAT_EQ (prefs->uiScale, 1.25f) << text.substring (0, 20);
        EXPECT_EQ (prefs->eulaAckVersion.load(), 1);
        EXPECT_EQ (prefs->getFilePath(), where.appDataFile.getFullPathName());
    }

    // A folder where the file should be.
    where.publicDocumentsFile.deleteFile();
    ASSERT_TRUE (where.publicDocumentsFile.createDirectory());
    EXPECT_EQ (UiPrefs (where).getFilePath(), where.appDataFile.getFullPathName());

    // Nothing usable anywhere: defaults, nothing loaded.
    put (where.appDataFile, "[]");
    UiPrefs none (where);
    expectFields (none, defaults, "nothing usable");
    EXPECT_FALSE (none.loaded);
    EXPECT_TRUE (none.getFilePath().isEmpty());
}

TEST_F (UiPrefsTest, PublicFileIsReadFirstUnlessTheApplicationDataFileWasWrittenLater)
{
    put (where.publicDocumentsFile, R"({"uiScale": 1.5, "eulaAckVersion": 1})");
    put (where.appDataFile, R"({"uiScale": 2.5, "rememberEngine": false})");

    const auto earlier = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    const auto later = earlier + juce::RelativeTime::minutes (5);

    struct Case
    {
        juce::Time publicTime, appDataTime;
        bool expectAppData;
    };

    for (const auto& c : { Case { later, earlier, false }, Case { earlier, earlier, false }, Case { earlier, later, true } })
    {
        ASSERT_TRUE (where.publicDocumentsFile.setLastModificationTime (c.publicTime));
        ASSERT_TRUE (where.appDataFile.setLastModificationTime (c.appDataTime));

        UiPrefs prefs (where);
        const auto expectedFile = c.expectAppData ? where.appDataFile : where.publicDocumentsFile;
        EXPECT_EQ (prefs.getFilePath(), expectedFile.getFullPathName());
        EXPECT_FLOAT_EQ (prefs.uiScale, c.expectAppData ? 2.5f : 1.5f);
        EXPECT_EQ (prefs.rememberEngine.load(), ! c.expectAppData);
        // An accepted notice stays accepted whichever file wins.
        EXPECT_EQ (prefs.eulaAckVersion.load(), 1);
    }
}

TEST_F (UiPrefsTest, SavesReplaceTheFileWholeAndLeaveNoStagingOrTemporaryFiles)
{
    const auto folder = where.publicDocumentsFile.getParentDirectory();
    put (where.publicDocumentsFile, R"({"uiScale": 1.0, "future": true})");
    // Left over from a save that was cut short.
    put (folder.getChildFile ("ui-prefs.json.tmp"), "{\"uiScale\": 9");

    UiPrefs prefs (where);
    prefs.uiScale = 2.0f;
    prefs.save();
    prefs.rememberEngine = false;
    prefs.save();

    const auto all = folder.findChildFiles (juce::File::findFilesAndDirectories, false); // hidden ones too
    ASSERT_EQ (all.size(), 1);
    EXPECT_EQ (all.getFirst(), where.publicDocumentsFile);

    const auto stored = objectIn (where.publicDocumentsFile);
    EXPECT_DOUBLE_EQ (static_cast<double> (stored["uiScale"]), 2.0);
    EXPECT_FALSE (stored["rememberEngine"]);
    EXPECT_FALSE (stored.hasProperty ("future"));
    EXPECT_FALSE (where.appDataFile.exists());

    UiPrefs again (where);
    expectFields (again, { 2.0f, false, false, false, 0 }, "after two saves");
}

TEST_F (UiPrefsTest, ReadablePublicFileThatCannotBeWrittenDoesNotLoseTheNewSettings)
{
    put (where.publicDocumentsFile, R"({"uiScale": 1.0, "alwaysShowValue": false, "eulaAckVersion": 1})");
    const auto before = where.publicDocumentsFile.loadFileAsString();
    ASSERT_TRUE (where.publicDocumentsFile.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
    makeReadOnly (where.publicDocumentsFile);

    {
        UiPrefs prefs (where);
        prefs.uiScale = 1.75f;
        prefs.alwaysShowValue = true;
        prefs.save();

        EXPECT_EQ (where.publicDocumentsFile.loadFileAsString(), before);
        EXPECT_EQ (prefs.getFilePath(), where.appDataFile.getFullPathName());
        EXPECT_EQ (static_cast<int> (objectIn (where.appDataFile)["eulaAckVersion"]), 1);
    }

    // The next start keeps what the last run chose, and keeps saving where it can.
    UiPrefs nextStart (where);
    expectFields (nextStart, { 1.75f, true, false, true, 1 }, "next start");
    EXPECT_EQ (nextStart.getFilePath(), where.appDataFile.getFullPathName());
}

TEST_F (UiPrefsTest, SaveWithNoWritableLocationKeepsTheValuesAndTriesAgainNextTime)
{
    blockFolderOf (where.publicDocumentsFile);
    blockFolderOf (where.appDataFile);

    UiPrefs prefs (where);
    prefs.seedIfMissing (1.5f, true, false);

    EXPECT_FALSE (prefs.loaded);
    EXPECT_TRUE (prefs.getFilePath().isEmpty());
    EXPECT_FLOAT_EQ (prefs.uiScale, 1.5f);
    EXPECT_TRUE (prefs.alwaysShowValue);
    EXPECT_FALSE (where.publicDocumentsFile.exists());
    EXPECT_FALSE (where.appDataFile.exists());

    // Once the application-data folder can be made, the same record lands there.
    ASSERT_TRUE (where.appDataFile.getParentDirectory().getParentDirectory().deleteFile());
    prefs.save();
    EXPECT_TRUE (prefs.loaded);
    EXPECT_EQ (prefs.getFilePath(), where.appDataFile.getFullPathName());
    EXPECT_TRUE (objectIn (where.appDataFile)["alwaysShowValue"]);
}

TEST_F (UiPrefsTest, SaveNeverLowersTheNoticeVersionAnotherProcessStored)
{
    struct Case
    {
        int inRecord, inFile, expected;
    };

    for (const auto& c : { Case { 0, 1, 1 }, Case { 2, 1, 2 }, Case { 1, -4, 1 } })
    {
        put (where.publicDocumentsFile, "{}");
        UiPrefs prefs (where);
        prefs.eulaAckVersion = c.inRecord;
        put (where.publicDocumentsFile, "{\"eulaAckVersion\": " + juce::String (c.inFile) + "}");

        prefs.save();

        EXPECT_EQ (prefs.eulaAckVersion.load(), c.expected) << c.inRecord << " / " << c.inFile;
        EXPECT_EQ (static_cast<int> (objectIn (where.publicDocumentsFile)["eulaAckVersion"]), c.expected);
    }
}

TEST_F (UiPrefsTest, DefaultLocationsFollowTheSpecialFolders)
{
    const aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);

    const auto system = UiPrefs::getSystemLocations();
    EXPECT_EQ (system.publicDocumentsFile, root.getChildFile ("etc/xdg/quillfenSound/AURELINE/ui-prefs.json"));
    EXPECT_EQ (system.appDataFile, root.getChildFile ("home/.config/quillfenSound/AURELINE/ui-prefs.json"));

    UiPrefs prefs;
    EXPECT_EQ (prefs.getPublicDocumentsFile(), system.publicDocumentsFile);
    EXPECT_EQ (prefs.getAppDataFile(), system.appDataFile);
}

TEST_F (UiPrefsTest, HolderIsSharedWhileAliveAndReloadsTheFileWhenMadeAgain)
{
    const aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);
    const auto publicFile = UiPrefs::getSystemLocations().publicDocumentsFile;

    {
        std::vector<std::shared_ptr<aureline::UiPrefsHolder>> holders (8);
        std::vector<std::thread> threads;
        for (auto& holder : holders)
            threads.emplace_back ([&holder] { holder = aureline::UiPrefsHolder::getShared(); });
        for (auto& thread : threads)
            thread.join();

        for (const auto& holder : holders)
            EXPECT_EQ (holder, holders.front());

        // The first holder of a machine writes the defaults.
        EXPECT_TRUE (publicFile.existsAsFile());
        EXPECT_EQ (holders.front()->prefs.getFilePath(), publicFile.getFullPathName());

        holders.front()->prefs.alwaysShowValue = true;
        EXPECT_TRUE (aureline::UiPrefsHolder::getShared()->prefs.alwaysShowValue);
    }

    // All released: the next one reads the file afresh (the unsaved change is gone).
    put (publicFile, R"({"uiScale": 2.0})");
    const auto fresh = aureline::UiPrefsHolder::getShared();
    EXPECT_FLOAT_EQ (fresh->prefs.uiScale, 2.0f);
    EXPECT_FALSE (fresh->prefs.alwaysShowValue);
}
