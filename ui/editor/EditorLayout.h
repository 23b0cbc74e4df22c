#pragma once

#include <juce_graphics/juce_graphics.h>

namespace Gui
{

/** Where the knob sits on the background picture, in the picture's own pixels, as the embedded
    layout description gives it. Only the picture size and the knob fields place anything; the
    wood-box fields and the frame count are kept for whoever edits the description. */
struct EditorLayout
{
    int sourceWidth = 0;
    int sourceHeight = 0;
    int woodBoxX = 0;
    int woodBoxY = 0;
    int woodBoxWidth = 0;
    int woodBoxHeight = 0;
    int knobCentreX = 0;
    int knobCentreY = 0;
    int knobSize = 0;
    int knobFrames = 65;

    /** Reads a layout description. Text that is not a JSON object gives the defaults; a group
        that is missing or not an object keeps its defaults; a missing member reads 0 (the frame
        count 65); numbers are cut toward zero. */
    static EditorLayout parse (const juce::String& jsonText);

    /** The description compiled into the module. */
    static EditorLayout readEmbedded();

    /** The knob's bounds in the editor's logical space of width 347 and height `baseHeight`
        (a top strip of min(30, baseHeight) above the body the picture fills). Empty when the
        description cannot place a knob: no width, no size, or no height to divide by. */
    juce::Rectangle<int> knobBounds (int baseHeight) const;
};

} // namespace Gui
