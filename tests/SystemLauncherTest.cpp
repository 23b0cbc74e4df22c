#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/SystemLauncher.h"
#include "tests/support/GuiTestSupport.h"

using aureline::platform::SystemLauncher;

namespace
{
    // The processes whose parent is this one, as "name state" (state Z: defunct).
    juce::StringArray childrenOfThisProcess()
    {
        juce::StringArray children;
        const auto self = juce::String (static_cast<int> (getpid()));
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false, "[0-9]*"))
        {
            // "pid (name) state ppid ...": the name may hold spaces, so read from its closing bracket.
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});
            if (fields.size() > 1 && fields[1] == self)
                children.add (name + " " + fields[0]);
        }
        return children;
    }

    // Processes running the fake opener (still waiting to be let go).
    int runningOpeners (const juce::File& opener)
    {
        int n = 0;
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false, "[0-9]*"))
        {
            if (entry.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z"))
                continue;
            // The arguments, separated by NULs.
            juce::MemoryBlock arguments;
            entry.getChildFile ("cmdline").loadFileAsData (arguments);
            for (size_t i = 0; i < arguments.getSize(); ++i)
                if (arguments[i] == 0)
                    arguments[i] = ' ';
            n += arguments.toString().contains (opener.getFullPathName()) ? 1 : 0;
        }
        return n;
    }

    // PATH with a folder in front, for the lifetime of the object.
    struct PathInFront
    {
        explicit PathInFront (const juce::File& folder) : previous (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "")
        {
            setenv ("PATH", (folder.getFullPathName() + ":" + previous).toRawUTF8(), 1);
        }
        ~PathInFront() { setenv ("PATH", previous.toRawUTF8(), 1); }
        juce::String previous;
    };
}

// What the configuration menu's "Web Site" and "Open Presets Directory" and the about panel's
// "Visit Website" start is handed to the system: the host keeps no child of it (JUCE's own launch
// left a defunct shell per click), and the launcher does not wait for the opener, which may run
// as long as the browser it started. A fake xdg-open, first on PATH, notes what it got and waits
// until the test lets it go.
TEST (SystemLauncher, LeavesNoChildInTheHostAndDoesNotWaitForTheOpener)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto record = folder.getChildFile ("opened.txt");
    const auto release = folder.getChildFile ("release");
    const auto opener = folder.getChildFile ("xdg-open");
    ASSERT_TRUE (opener.replaceWithText ("#!/bin/sh\n"
                                         "echo \"$1\" >> '" + record.getFullPathName() + "'\n"
                                         "i=0\n"
                                         "while [ ! -e '" + release.getFullPathName() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n",
                                         false, false, "\n"));
    ASSERT_TRUE (opener.setExecutePermission (true));
    const PathInFront path (folder);

    const juce::String odd ("https://example.org/a b?q=\"x\"&y=$(touch " + folder.getChildFile ("injected").getFullPathName() + ")");
    const juce::StringArray addresses { "https://example.org/1", "https://example.org/2", odd, "https://example.org/4", "https://example.org/5" };
    for (const auto& address : addresses)
        EXPECT_TRUE (SystemLauncher::openAddress (address)) << address;
    EXPECT_TRUE (SystemLauncher::openFolder (folder));
    const int launched = addresses.size() + 1;

    ASSERT_TRUE (aureline::test::pumpUntil ([&] { return juce::StringArray::fromLines (record.loadFileAsString().trim()).size() == launched; }, 20000))
        << record.loadFileAsString();
    // Every opener still runs: none was waited for.
    EXPECT_EQ (runningOpeners (opener), launched);
    const auto opened = juce::StringArray::fromLines (record.loadFileAsString().trim());
    EXPECT_TRUE (opened.contains (juce::URL (folder).toString (false))) << opened.joinIntoString (" | ");
    EXPECT_EQ (opened.size(), launched);
    EXPECT_FALSE (folder.getChildFile ("injected").exists());
    EXPECT_TRUE (childrenOfThisProcess().isEmpty()) << childrenOfThisProcess().joinIntoString (", ");

    ASSERT_TRUE (release.create().wasOk());
    ASSERT_TRUE (aureline::test::pumpUntil ([&] { return runningOpeners (opener) == 0; }, 20000));
    aureline::test::pumpMessages (100);
    EXPECT_TRUE (childrenOfThisProcess().isEmpty()) << childrenOfThisProcess().joinIntoString (", ");
}
