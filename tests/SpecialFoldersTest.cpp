/*
 * Tests that SpecialFolders works out the profile, app-data, documents and public-documents
 * folders from HOME, the XDG variables and a user-dirs.dirs file, and moves them all below a
 * scoped root. ScopedEnvironment sets or unsets the four listed variables for one case and puts
 * the runner's values back when it is destroyed. The fixture gives each test a new temporary
 * folder as home and deletes it afterwards. Each case writes its file first and then sets its
 * environment, so each lookup sees both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/SpecialFolders.h"

using aureline::platform::SpecialFolders;

namespace
{
// Only these four are saved and replaced; any other variable stays as the runner has it.
const char* const variables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DOCUMENTS_DIR" };

/** Sets the folder variables for one case and puts the runner's values back afterwards. */
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment (const std::map<std::string, std::string>& values)
    {
        for (const auto* name : variables)
        {
            // An absent variable is saved as nullopt, so the destructor unsets it again instead of
            // setting it to an empty text.
            if (const char* value = std::getenv (name))
                saved[name] = value;
            else
                saved[name] = std::nullopt;

            // A name missing from values is unset, not kept, so a case sees only what it lists:
            // the empty map below removes HOME.
            if (const auto found = values.find (name); found != values.end())
                setenv (name, found->second.c_str(), 1);
            else
                unsetenv (name);
        }
    }

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                setenv (name.c_str(), value->c_str(), 1);
            else
                unsetenv (name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

class SpecialFoldersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // getNonexistentChildFile picks a name not yet in use, so this test's home does not land
        // on a folder that is already there; the ASSERT stops the test if it cannot be made.
        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("special-folders", "", false);
        ASSERT_TRUE (home.createDirectory());
    }

    void TearDown() override { home.deleteRecursively(); }

    juce::File home;
};
} // namespace

TEST_F (SpecialFoldersTest, LinuxMappingFollowsTheXdgVariables)
{
    const auto h = home.getFullPathName().toStdString();

    struct Case
    {
        std::map<std::string, std::string> environment;
        std::string userDirs; // contents of <app data>/user-dirs.dirs; empty: no file
        std::string appData, documents, publicDocuments;
    };

    // Worked example for the second case: the first entry of XDG_CONFIG_DIRS is relative and is
    // skipped, so public documents is /srv/shared, the first absolute entry, and /other is never
    // reached.
    const Case cases[] = {
        { { { "HOME", h } }, "", h + "/.config", h + "/Documents", "/etc/xdg" },
        { { { "HOME", h }, { "XDG_CONFIG_HOME", "/cfg" }, { "XDG_CONFIG_DIRS", "relative:/srv/shared:/other" } },
          "", "/cfg", h + "/Documents", "/srv/shared" },
        // XDG ignores relative values.
        { { { "HOME", h }, { "XDG_CONFIG_HOME", "cfg" }, { "XDG_CONFIG_DIRS", "" } }, "", h + "/.config", h + "/Documents", "/etc/xdg" },
        { { { "HOME", h } }, "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", h + "/.config", h + "/Papers", "/etc/xdg" },
        { { { "HOME", h } }, "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", h + "/.config", "/data/docs", "/etc/xdg" },
        // Pointing the folder at $HOME switches it off: never scatter files straight into HOME.
        { { { "HOME", h } }, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", h + "/.config", h + "/Documents", "/etc/xdg" },
        { { { "HOME", h }, { "XDG_DOCUMENTS_DIR", "/session/docs" } }, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
          h + "/.config", "/session/docs", "/etc/xdg" },
    };

    for (const auto& c : cases)
    {
        const auto userDirs = home.getChildFile (".config/user-dirs.dirs");
        // Deleted on every pass, so a file from an earlier case cannot leak into a case that
        // expects none.
        userDirs.deleteFile();
        if (! c.userDirs.empty())
        {
            ASSERT_TRUE (userDirs.getParentDirectory().createDirectory());
            ASSERT_TRUE (userDirs.replaceWithText (c.userDirs));
        }

        // Declared inside the loop, so each case's variables are restored before the next case
        // writes its file.
        const ScopedEnvironment environment (c.environment);
        // Joins the file text and the expected app data, so a failure shows which case it came
        // from.
        const std::string context = c.userDirs + " / " + c.appData;

        EXPECT_EQ (SpecialFolders::getUserProfile(), home) << context;
        EXPECT_EQ (SpecialFolders::getUserAppData().getFullPathName().toStdString(), c.appData) << context;
        EXPECT_EQ (SpecialFolders::getUserDocuments().getFullPathName().toStdString(), c.documents) << context;
        EXPECT_EQ (SpecialFolders::getPublicDocuments().getFullPathName().toStdString(), c.publicDocuments) << context;
    }
}

TEST_F (SpecialFoldersTest, WithoutHomeTheAccountDatabaseNamesTheProfile)
{
    const ScopedEnvironment environment ({});

    const auto profile = SpecialFolders::getUserProfile();
    // With HOME unset the profile must still be a non-empty absolute path, and app data must still
    // be .config below it.
    ASSERT_NE (profile, juce::File());
    EXPECT_TRUE (juce::File::isAbsolutePath (profile.getFullPathName()));
    EXPECT_EQ (SpecialFolders::getUserAppData(), profile.getChildFile (".config"));
}

TEST_F (SpecialFoldersTest, RootMovesEveryFolderBelowItAndScopedRootRestoresThePreviousOne)
{
    const ScopedEnvironment environment ({ { "HOME", home.getFullPathName().toStdString() } });
    const auto root = home.getChildFile ("root");

    {
        // Below a root, the profile is root/home and public documents is root/etc/xdg.
        const SpecialFolders::ScopedRoot outer (root);
        EXPECT_EQ (SpecialFolders::getRoot(), root);
        EXPECT_EQ (SpecialFolders::getUserProfile(), root.getChildFile ("home"));
        EXPECT_EQ (SpecialFolders::getUserDocuments(), root.getChildFile ("home/Documents"));
        EXPECT_EQ (SpecialFolders::getUserAppData(), root.getChildFile ("home/.config"));
        EXPECT_EQ (SpecialFolders::getPublicDocuments(), root.getChildFile ("etc/xdg"));

        {
            // ScopedRoot nests: the inner root applies only for its own lifetime, and its end
            // brings the outer root back.
            const SpecialFolders::ScopedRoot inner (root.getChildFile ("inner"));
            EXPECT_EQ (SpecialFolders::getUserProfile(), root.getChildFile ("inner/home"));
        }
        EXPECT_EQ (SpecialFolders::getUserProfile(), root.getChildFile ("home"));
    }

    // Once every ScopedRoot has ended, the root is an empty File and the profile follows HOME
    // again.
    EXPECT_EQ (SpecialFolders::getRoot(), juce::File());
    EXPECT_EQ (SpecialFolders::getUserProfile(), home);
    // Nothing here creates folders.
    EXPECT_FALSE (root.exists());
}
