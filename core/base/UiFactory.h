#pragma once

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace aureline
{

class AurelineProcessor;

/** How the processor gets its editor and look-and-feel without core/ knowing the editor's code.
    The plug-in's entry point installs the real ones at module load; where nothing is installed
    (tests of the core, tools) the processor falls back to JUCE's generic editor and look-and-feel. */
struct UiFactory
{
    std::function<juce::AudioProcessorEditor* (AurelineProcessor&)> createEditor;
    std::function<std::unique_ptr<juce::LookAndFeel>()> createLookAndFeel;

    // Called during module load, before any processor exists, or by tests before they create one.
    static void install (UiFactory factory);
    static const UiFactory& installed();
};

} // namespace aureline
