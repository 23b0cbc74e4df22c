#pragma once

#include <juce_core/juce_core.h>

namespace aureline::platform
{

/** The user's and the machine's well-known folders, as this platform names them.

    Linux has no shell folders, so they map onto the XDG base directories:
    - user profile: $HOME (else the password database's home folder);
    - user application data: $XDG_CONFIG_HOME when absolute, else <profile>/.config;
    - user documents: $XDG_DOCUMENTS_DIR when absolute, else XDG_DOCUMENTS_DIR from
      <application data>/user-dirs.dirs, else <profile>/Documents;
    - public documents: the first absolute entry of $XDG_CONFIG_DIRS, else /etc/xdg. It is
      shared by every user of the machine and is usually writable only by the administrator,
      so callers must expect writes there to fail.

    Nothing here creates a folder. A folder the system cannot name comes back as juce::File()
    (callers skip it).

    Tests and tools can move all four below one root folder (setRoot / ScopedRoot); the layout
    under the root mirrors the system one: home/, home/Documents, home/.config and etc/xdg.
    Any thread; the root is guarded by a lock, so this is not for the audio thread. */
class SpecialFolders
{
public:
    enum class Folder
    {
        userProfile,
        userDocuments,
        userAppData,
        publicDocuments
    };

    static juce::File get (Folder which);

    static juce::File getUserProfile()     { return get (Folder::userProfile); }
    static juce::File getUserDocuments()   { return get (Folder::userDocuments); }
    static juce::File getUserAppData()     { return get (Folder::userAppData); }
    static juce::File getPublicDocuments() { return get (Folder::publicDocuments); }

    /** Resolves every folder below `root` from now on; juce::File() returns to the system's. */
    static void setRoot (const juce::File& root);
    static juce::File getRoot();

    /** Moves the folders below `root` for its lifetime and then restores the previous root. */
    class ScopedRoot
    {
    public:
        explicit ScopedRoot (const juce::File& root);
        ~ScopedRoot();

    private:
        juce::File previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedRoot)
    };

    SpecialFolders() = delete;
};

} // namespace aureline::platform
