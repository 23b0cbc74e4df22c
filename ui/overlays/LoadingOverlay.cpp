#include "ui/overlays/LoadingOverlay.h"

namespace Gui
{

LoadingOverlay::LoadingOverlay()
{
    setInterceptsMouseClicks (true, true);
    setVisible (false);
}

LoadingOverlay::~LoadingOverlay() { stopTimer(); }

void LoadingOverlay::setLoading (bool shouldShowLoading)
{
    if (shouldShowLoading == loading)
        return;
    loading = shouldShowLoading;
    if (loading)
    {
        angle = 0.0f;
        fade = 0.0f;
        setVisible (true);
        startTimer (tickIntervalMs);
    }
}

void LoadingOverlay::setUnloadable (bool shouldShowUnloadable)
{
    if (shouldShowUnloadable == unloadable)
        return;
    unloadable = shouldShowUnloadable;
    if (unloadable && ! isVisible())
    {
        fade = 0.0f;
        setVisible (true);
    }
    repaint();
    startTimer (tickIntervalMs);
}

void LoadingOverlay::advance()
{
    if (loading || unloadable)
    {
        fade = juce::jmin (fade + fadeStep, 1.0f);
        // The message stands still: nothing left to animate once it has faded in.
        if (! loading && fade >= 1.0f)
            stopTimer();
    }
    else
    {
        fade -= fadeStep;
        if (fade <= 0.0f)
        {
            fade = 0.0f;
            setVisible (false);
            stopTimer();
            return;
        }
    }
    angle += degreesPerTick;
    if (angle >= 360.0f)
        angle -= 360.0f;
    repaint();
}

void LoadingOverlay::timerCallback() { advance(); }

void LoadingOverlay::paint (juce::Graphics& g)
{
    if (fade <= 0.0f)
        return;

    const auto w = static_cast<float> (getWidth());
    const auto h = static_cast<float> (getHeight());
    g.setColour (juce::Colours::black.withAlpha (fade * 0.6f));
    g.fillRect (0.0f, 0.0f, w, h);

    if (unloadable && ! loading)
    {
        g.setColour (juce::Colours::black.withAlpha (fade * 0.25f));
        g.fillRect (0.0f, 0.0f, w, h);
        g.setColour (juce::Colours::white.withAlpha (fade * 0.9f));
        g.setFont (juce::Font (14.0f, juce::Font::bold));
        g.drawFittedText (unloadableMessage, juce::Rectangle<float> (16.0f, h / 2.0f - 30.0f, w - 32.0f, 36.0f).toNearestInt(),
                          juce::Justification::centredBottom, 2);
        g.setColour (juce::Colours::white.withAlpha (fade * 0.75f));
        g.setFont (juce::Font (13.0f, juce::Font::plain));
        g.drawFittedText (unloadableAdvice, juce::Rectangle<float> (16.0f, h / 2.0f + 10.0f, w - 32.0f, 20.0f).toNearestInt(),
                          juce::Justification::centredTop, 1);
        return;
    }

    const float start = juce::degreesToRadians (angle);
    juce::Path arc;
    arc.addCentredArc (w / 2.0f, h / 2.0f - 10.0f, 24.0f, 24.0f, 0.0f, start, start + 4.3982296f, true);
    g.setColour (juce::Colours::white.withAlpha (fade * 0.9f));
    g.strokePath (arc, juce::PathStrokeType (3.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    g.setColour (juce::Colours::white.withAlpha (fade * 0.8f));
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    g.drawText ("Loading...", juce::Rectangle<float> (w / 2.0f - 60.0f, h / 2.0f + 26.0f, 120.0f, 20.0f),
                juce::Justification::centred, true);
}

} // namespace Gui
