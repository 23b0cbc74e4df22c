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

std::array<LoadingOverlay::Words, 2> LoadingOverlay::layOutUnloadableWords (float w, float h)
{
    const auto fit = [] (const juce::String& text, const juce::Font& font, juce::Rectangle<float> area,
                         juce::Justification justification, int lines)
    {
        Words words { text, font, {} };
        const auto box = area.toNearestInt();
        // A horizontal scale of 1: JUCE squeezes a line to as little as 0.7 of its width before it
        // wraps it, and the message came out on one line at about 0.8 of its width.
        words.glyphs.addFittedText (font, text, static_cast<float> (box.getX()), static_cast<float> (box.getY()),
                                    static_cast<float> (box.getWidth()), static_cast<float> (box.getHeight()),
                                    justification, lines, 1.0f);
        return words;
    };
    return { fit (unloadableMessage, juce::Font (14.0f, juce::Font::bold), { 16.0f, h / 2.0f - 30.0f, w - 32.0f, 36.0f },
                  juce::Justification::centredBottom, 2),
             fit (unloadableAdvice, juce::Font (13.0f, juce::Font::plain), { 16.0f, h / 2.0f + 10.0f, w - 32.0f, 20.0f },
                  juce::Justification::centredTop, 1) };
}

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
        const auto words = layOutUnloadableWords (w, h);
        g.setColour (juce::Colours::white.withAlpha (fade * 0.9f));
        words[0].glyphs.draw (g);
        g.setColour (juce::Colours::white.withAlpha (fade * 0.75f));
        words[1].glyphs.draw (g);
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
