#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** The translucent layer with the slanted word "Bypassed" over the controls while the plug-in is
    bypassed. It takes the clicks that land on it; the editor fades it in and out. Message thread. */
class BypassDimOverlay : public juce::Component
{
public:
    BypassDimOverlay();

    /** The lettering's height for a w x h overlay: min(h * 0.1, w * 0.16), at least w * 0.055. */
    static float textHeightFor (float width, float height);

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassDimOverlay)
};

} // namespace Gui
