#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <juce_core/juce_core.h>

#include "tests/support/GuiTestSupport.h"

// Every test process runs with a private HOME and XDG folders, so nothing a test does can touch
// the real user's documents, presets or preferences.
int main (int argc, char** argv)
{
    auto home = juce::File::createTempFile ("aureline-test-home");
    home.createDirectory();
    const auto h = home.getFullPathName().toStdString();
    setenv ("HOME", h.c_str(), 1);
    setenv ("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    setenv ("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    setenv ("XDG_DOCUMENTS_DIR", (h + "/Documents").c_str(), 1);

    aureline::test::installHostXErrorHandler();
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    home.deleteRecursively();
    return result;
}
