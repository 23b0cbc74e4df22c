#include "ui/EditorWarmUp.h"

#include <AurelineAssets.h>

#include "ui/EmbeddedTypeface.h"

namespace Gui
{

EditorWarmUp::EditorWarmUp() { startTimer (delayMs); }

EditorWarmUp::~EditorWarmUp() { stopTimer(); }

void EditorWarmUp::timerCallback()
{
    stopTimer();
    // The knob's value and the pills' labels; the other weight is made when first drawn.
    getEmbeddedTypeface (TypefaceWeight::medium);
    getEmbeddedTypeface (TypefaceWeight::bold);
    background = getBackground();
}

juce::Image EditorWarmUp::getBackground()
{
    return juce::ImageCache::getFromMemory (AurelineAssets::bk_png, AurelineAssets::bk_pngSize);
}

} // namespace Gui
