#include "ui/overlays/BypassDimOverlay.h"

#include "ui/EmbeddedTypeface.h"

namespace Gui
{

BypassDimOverlay::BypassDimOverlay() { setInterceptsMouseClicks (true, true); }

float BypassDimOverlay::textHeightFor (float width, float height)
{
    return juce::jmax (juce::jmin (height * 0.1f, width * 0.16f), width * 0.055f);
}

void BypassDimOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0x99000000));
    const int w = getWidth();
    const int h = getHeight();
    if (w <= 0 || h <= 0)
        return;

    const float textHeight = textHeightFor (static_cast<float> (w), static_cast<float> (h));
    const juce::Graphics::ScopedSaveState saved (g);
    // A shear that keeps the horizontal centre line in place: x' = x - 0.22 y + 0.22 h / 2.
    g.addTransform (juce::AffineTransform (1.0f, -0.22f, 0.22f * static_cast<float> (h) * 0.5f,
                                           0.0f, 1.0f, 0.0f));
    g.setFont (getEmbeddedFont (TypefaceWeight::regular, textHeight));

    const float d = juce::jmax (textHeight * 0.045f, 1.0f);
    g.setColour (juce::Colour (0x8c000000));
    g.drawText ("Bypassed", juce::Rectangle<float> (d, d, static_cast<float> (w), static_cast<float> (h)),
                juce::Justification::centred, false);
    g.setColour (juce::Colours::white);
    g.drawText ("Bypassed", juce::Rectangle<float> (0.0f, 0.0f, static_cast<float> (w), static_cast<float> (h)),
                juce::Justification::centred, false);
}

} // namespace Gui
