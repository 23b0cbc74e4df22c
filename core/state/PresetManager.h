#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/base/AlertSink.h"

namespace Service
{

/** The user's presets: one XML file per preset in the presets folder, and the name of the
    current preset, which lives in the parameter tree's state as "presetName" (so it travels
    with the host's project). "autogain", "autogain_mode" and "host_bypass" never travel with
    a preset: they describe the session, not the sound.

    A preset name becomes a file name, so every operation first checks that the name is a
    plain file name that stays inside the presets folder (see isValidPresetName); names that
    are not never reach the file system.

    Message thread only: the editor's preset bar and the processor's constructor call it. */
class PresetManager : private juce::ValueTree::Listener
{
public:
    explicit PresetManager (juce::AudioProcessorValueTreeState& parameterTree,
                            aureline::AlertSink& alerts = aureline::AlertSink::shared());
    ~PresetManager() override;

    /** quillfenSound/AURELINE/Presets under the user's Documents folder; juce::File() when the
        system cannot name that folder, which disables presets (nothing is listed, loaded,
        saved or deleted) rather than scattering files relative to the working folder. */
    static juce::File defaultPresetDirectory();
    static const juce::String& presetFileExtension();   // "preset"
    static const juce::Identifier& presetNamePropertyId(); // "presetName"
    static const juce::StringArray& presetExcludedParameterIds();

    /** True for a name that can be a preset file's name on every system we ship for: not
        empty, no path separator or other character Windows forbids in file names, no control
        character, not made only of dots and spaces, and not a Windows device name. */
    static bool isValidPresetName (const juce::String& name);

    /** The file of the preset `name` inside the presets folder, or juce::File() when the name
        is not valid or presets are disabled. */
    static juce::File getPresetFile (const juce::String& name);

    /** The names of the preset files, in the order the folder lists them (not sorted). Files
        whose names could not be loaded (see isValidPresetName) are left out. */
    static juce::StringArray getAllPresets();

    /** True when the preset was loaded. A preset that cannot be (its file gone, unreadable or
        not a preset) changes nothing and says so in an "Error" alert that names it; an empty
        name does nothing and says nothing. */
    bool loadPreset (const juce::String& name);
    /** True when the file was written; a failure changes nothing but shows the "Error" alert. */
    bool savePreset (const juce::String& name);
    void deletePreset (const juce::String& name);

    juce::String getCurrentPreset() const;

    /** Whether the sound differs from the state recorded at the last load or save; true while
        nothing has been loaded or saved. */
    bool isStateModified() const;

    /** The state recorded at the last load or save; invalid until then. */
    const juce::ValueTree& getBaselineState() const noexcept { return baselineState; }

    /** A copy of `state` that keeps only what a preset decides: without the excluded
        parameters and without the preset's name. */
    static juce::ValueTree makeComparableState (const juce::ValueTree& state);

    /** Removes every child whose "id" is one of the excluded parameters. */
    static void removeExcludedParameters (juce::ValueTree& tree);

    /** Makes every child's "value" a number before the parameters see it: text that is a
        finite number in full becomes that number; anything else ("nan", "inf", "1e999", "",
        "0.3x") becomes the current value of the child's parameter, so that parameter keeps
        its value, and a child naming no parameter is removed. The parameters would otherwise
        read the text with juce::String's number parser, which takes "nan" and "inf" as they
        are and overflows on long exponents. Used for preset files and the host's state alike. */
    static void normaliseParameterValues (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameterTree);

    /** Keeps only the first of repeated properties of every node. XML may repeat an
        attribute and the tree then holds both: the parameter takes the first, but writing the
        tree back out keeps the last, so the next save would not restore what was loaded. */
    static void removeRepeatedProperties (juce::ValueTree& tree);

    /** After replaceState: sets every parameter whose host value is not exactly the one its
        tree child holds to that value. The tree skips a parameter whose value, once snapped to
        its steps, did not change, so a switch a host had set to 0.66 would stay 0.66 after a
        restore to "on" and hosts would read back something other than what was restored.
        Parameters named in `leaveAlone` keep their host value. Message thread. */
    static void matchHostValuesToTree (juce::AudioProcessorValueTreeState& parameterTree, const juce::StringArray& leaveAlone = {});

    /** Appends the current value of each excluded parameter to a preset's tree. */
    void keepExcludedParameters (juce::ValueTree& presetTree);

    /** Appends the current value of every preset parameter the preset's tree does not name. */
    void addMissingParameters (juce::ValueTree& presetTree);

private:
    void valueTreeRedirected (juce::ValueTree& treeWhichHasBeenChanged) override;
    void bindCurrentPresetName();

    juce::AudioProcessorValueTreeState& parameters;
    aureline::AlertSink& alertSink;
    juce::Value currentPresetName;
    juce::ValueTree baselineState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetManager)
};

} // namespace Service
