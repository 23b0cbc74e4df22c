#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

namespace Gui
{

/** The editor preferences that outlive one run of the host, kept in "ui-prefs.json".

    One record per process, owned by aureline::UiPrefsHolder; it loads itself when constructed.
    Every writer changes a field and then calls save(); nothing is saved on destruction.

    Threads: construction (load and seeding) runs where the holder is created, with the first
    processor; save() and writes of the plain fields run on the message thread. The host's
    state functions read `rememberEngine` on their own threads and every editor's timer reads
    `eulaAckVersion`, hence the atomics. Not for the audio thread: load and save do file I/O. */
class UiPrefs
{
public:
    /** Where the file is looked for, in this order. An invalid juce::File() is skipped. */
    struct Locations
    {
        juce::File publicDocumentsFile;
        juce::File appDataFile;
    };

    /** The system's two locations: quillfenSound/AURELINE/ui-prefs.json below the public
        documents folder, then below the user's application-data folder. */
    static Locations getSystemLocations();

    /** Loads from the system's locations. */
    UiPrefs();
    /** Loads from the given locations (tests, tools). */
    explicit UiPrefs (Locations where);

    /** Resets every field to its default and reads the first location that holds a JSON object.
        Values that cannot be a scale or a notice version are dropped one by one; the other
        members of the file still load. */
    void load();

    /** Writes the whole record to the first location that accepts it, through a hidden
        temporary file and a ".tmp" staging file that is then moved onto the target, so the
        file is replaced whole or not at all. Silent on failure: the fields keep their values
        and the next save tries again. Message thread. */
    void save();

    /** Stores the three values and saves, unless a file was loaded or written already, so the
        first start on a machine leaves a file with the defaults. */
    void seedIfMissing (float newUiScale, bool newAlwaysShowValue, bool newAutoGain);

    juce::File getPublicDocumentsFile() const { return locations.publicDocumentsFile; }
    juce::File getAppDataFile() const         { return locations.appDataFile; }

    /** The file last loaded or written; empty until one was. Any thread. */
    juce::String getFilePath() const;

    /** A scale the editor can adopt, or 0 (none stored) for anything that is not a positive
        finite number; positive values are brought into the editor's 0.5 to 3 range. */
    static float sanitiseScale (double value);

    static constexpr float minimumScale = 0.5f;
    static constexpr float maximumScale = 3.0f;

    // ---- fields, with their defaults -----------------------------------------------------
    bool loaded = false;                        // a file has been loaded or written
    float uiScale = 0.0f;                       // 0: none stored
    bool alwaysShowValue = false;
    bool autoGain = false;                      // carried through load and save only
    std::atomic<bool> rememberEngine { true };  // read by the host's state functions
    std::atomic<int> eulaAckVersion { 0 };      // the accepted first-run notice version

private:
    void setFilePath (const juce::String& path);

    const Locations locations;
    mutable juce::SpinLock filePathLock;
    juce::String filePath;

    JUCE_DECLARE_NON_COPYABLE (UiPrefs)
};

} // namespace Gui
