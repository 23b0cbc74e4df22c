#include "ui/CustomLookAndFeel.h"

namespace Gui
{

juce::Font CustomLookAndFeel::getAlertWindowTitleFont() { return juce::Font ("Helvetica", "Regular", 20.0f); }

juce::Font CustomLookAndFeel::getAlertWindowMessageFont() { return juce::Font ("Helvetica", "Light", 14.0f); }

void CustomLookAndFeel::drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    g.setColour (juce::Colours::white.withAlpha (isMouseOver || isMouseDragging ? 0.55f : 0.3f));
    const auto width = static_cast<float> (w);
    const auto height = static_cast<float> (h);
    // Both ends step by a quarter of the width, also along the height: three parallel strokes.
    for (int i = 1; i <= 3; ++i)
    {
        const float step = static_cast<float> (i) * width / 4.0f;
        g.drawLine (width - step, height - 1.5f, width - 1.5f, height - step, 1.4f);
    }
}

} // namespace Gui
