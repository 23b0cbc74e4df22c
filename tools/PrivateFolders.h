#pragma once

// For programs that run the built plug-in as a host does (the editor snapshots, the editor
// benchmark): each run gets private preferences and documents, so nothing of the user's is read
// or written and the first-run notice shows only where it is wanted.

#include <cstdlib>

#include <juce_core/juce_core.h>

namespace aureline::tools
{

/** Points HOME, the XDG configuration folders and the documents folder below `base` (emptied
    first), with preferences that say whether the first-run notice was confirmed. */
inline void usePrivateFolders (const juce::File& base, bool noticeConfirmed)
{
    base.deleteRecursively();
    const auto home = base.getChildFile ("home");
    home.getChildFile ("Documents").createDirectory();
    const auto config = home.getChildFile (".config");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_DIRS", base.getChildFile ("etc/xdg").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DOCUMENTS_DIR", home.getChildFile ("Documents").getFullPathName().toRawUTF8(), 1);
    const auto preferences = config.getChildFile ("quillfenSound/AURELINE/ui-prefs.json");
    preferences.getParentDirectory().createDirectory();
    preferences.replaceWithText (juce::String ("{\"uiScale\": 1.0, \"eulaAckVersion\": ") + (noticeConfirmed ? "1" : "0") + "}");
}

} // namespace aureline::tools
