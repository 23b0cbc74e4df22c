#include "platform/SpecialFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace aureline::platform
{

namespace
{
// Built on first use: code that runs while the module is being loaded asks for folders before
// this file's own static objects would exist.
struct Root
{
    juce::SpinLock lock;
    juce::File folder;
};

Root& root()
{
    static Root instance;
    return instance;
}

juce::String getEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
}

juce::File absoluteOrNone (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

juce::File systemProfile()
{
    if (auto home = absoluteOrNone (getEnvironment ("HOME")); home != juce::File())
        return home;

    // Services and some sandboxes run without HOME; the account database still knows it.
    std::vector<char> buffer (16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
        return absoluteOrNone (juce::String::fromUTF8 (found->pw_dir));

    return {};
}

juce::File systemAppData (const juce::File& profile)
{
    if (auto configHome = absoluteOrNone (getEnvironment ("XDG_CONFIG_HOME")); configHome != juce::File())
        return configHome;

    return profile != juce::File() ? profile.getChildFile (".config") : juce::File();
}

/** The documents folder that xdg-user-dirs recorded, or none. Its values are either absolute
    or start with $HOME; a value equal to the home folder means the user switched the folder
    off, and we do not want to scatter our files straight into $HOME. */
juce::File documentsFromUserDirs (const juce::File& appData, const juce::File& profile)
{
    if (appData == juce::File())
        return {};

    const auto userDirs = appData.getChildFile ("user-dirs.dirs");
    if (! userDirs.existsAsFile() || userDirs.getSize() > 65536)
        return {};

    juce::StringArray lines;
    userDirs.readLines (lines);

    for (auto line : lines)
    {
        line = line.trim();
        if (! line.startsWith ("XDG_DOCUMENTS_DIR="))
            continue;

        auto value = line.fromFirstOccurrenceOf ("=", false, false).trim().unquoted();
        if (value.startsWith ("$HOME"))
        {
            if (profile == juce::File())
                return {};
            value = profile.getFullPathName() + value.substring (5);
        }

        const auto folder = absoluteOrNone (value);
        if (folder == juce::File() || folder == profile)
            return {};
        return folder;
    }

    return {};
}

juce::File systemPublicDocuments()
{
    for (const auto& entry : juce::StringArray::fromTokens (getEnvironment ("XDG_CONFIG_DIRS"), ":", {}))
        if (auto folder = absoluteOrNone (entry); folder != juce::File())
            return folder;

    return juce::File ("/etc/xdg");
}
} // namespace

juce::File SpecialFolders::get (Folder which)
{
    if (const auto base = getRoot(); base != juce::File())
    {
        switch (which)
        {
            case Folder::userProfile:     return base.getChildFile ("home");
            case Folder::userDocuments:   return base.getChildFile ("home/Documents");
            case Folder::userAppData:     return base.getChildFile ("home/.config");
            case Folder::publicDocuments: return base.getChildFile ("etc/xdg");
        }
        return {};
    }

    switch (which)
    {
        case Folder::userProfile:
            return systemProfile();

        case Folder::userAppData:
            return systemAppData (systemProfile());

        case Folder::userDocuments:
        {
            // The variable is what user-dirs.dirs would set in a session; honour it first.
            if (auto documents = absoluteOrNone (getEnvironment ("XDG_DOCUMENTS_DIR")); documents != juce::File())
                return documents;

            const auto profile = systemProfile();
            if (auto documents = documentsFromUserDirs (systemAppData (profile), profile); documents != juce::File())
                return documents;
            return profile != juce::File() ? profile.getChildFile ("Documents") : juce::File();
        }

        case Folder::publicDocuments:
            return systemPublicDocuments();
    }

    return {};
}

void SpecialFolders::setRoot (const juce::File& rootToUse)
{
    auto& state = root();
    const juce::SpinLock::ScopedLockType lock (state.lock);
    state.folder = rootToUse;
}

juce::File SpecialFolders::getRoot()
{
    auto& state = root();
    const juce::SpinLock::ScopedLockType lock (state.lock);
    return state.folder;
}

SpecialFolders::ScopedRoot::ScopedRoot (const juce::File& rootToUse)
    : previous (getRoot())
{
    setRoot (rootToUse);
}

SpecialFolders::ScopedRoot::~ScopedRoot()
{
    setRoot (previous);
}

} // namespace aureline::platform
