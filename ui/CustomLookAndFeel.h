#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/EditorWarmUp.h"

namespace Gui
{

/** The look-and-feel the processor installs as the default of the whole process: alert window
    fonts and the editor's resize corner; everything else is JUCE's V4 look. Made with the
    processor, it gets the first editor's typefaces and background ready (EditorWarmUp). Message
    thread. */
class CustomLookAndFeel : public juce::LookAndFeel_V4
{
public:
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    void drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging) override;

private:
    EditorWarmUp editorWarmUp;
};

} // namespace Gui
