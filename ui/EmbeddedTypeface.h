#pragma once

#include <juce_graphics/juce_graphics.h>

namespace Gui
{

enum class TypefaceWeight
{
    regular,
    medium,
    bold
};

/** The process-wide Inter typeface of one weight, made from the embedded font file on the first
    call and shared by every editor after that; null when the font engine refuses the file (the
    next call tries again). Only the asked weight is loaded. The typefaces are released when JUCE
    shuts its GUI down (module unload), so the leak detector has nothing to report.
    Message thread. */
juce::Typeface::Ptr getEmbeddedTypeface (TypefaceWeight weight);

/** A font of the embedded typeface at that height; JUCE's default typeface when it failed. */
juce::Font getEmbeddedFont (TypefaceWeight weight, float height);

/** Test view: whether the slot of that weight holds a typeface now, and a way to empty the slots
    as module unload does. */
struct EmbeddedTypefaceSlots
{
    static bool isLoaded (TypefaceWeight weight);
    static void releaseAll();
};

} // namespace Gui
