#pragma once

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace aureline
{

class AurelineProcessor;

/** How the processor gets its editor and look-and-feel without core/ knowing the editor's code.
    Whoever creates the processor hands one in (ProcessorEnvironment): the plug-in's entry point
    the real ones; where a member is empty (tests of the core, tools) the processor falls back to
    JUCE's generic editor and look-and-feel. */
struct UiFactory
{
    std::function<juce::AudioProcessorEditor* (AurelineProcessor&)> createEditor;
    std::function<std::unique_ptr<juce::LookAndFeel>()> createLookAndFeel;
};

} // namespace aureline
