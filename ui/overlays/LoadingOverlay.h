#pragma once

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** The dark layer with a spinning arc and "Loading..." that covers the editor while the engine
    has no model. It takes the clicks that land on it, so nothing under it can be used.

    When the engine's load can never succeed (the model files are missing, unreadable or refused,
    or the pair kept failing at run time; only a change of rate or quality tries again), the layer
    stays instead, without the arc, and says so and what to do about it.

    States: hidden (timer stopped), showing (fade rising to 1) and fading out (fade falling);
    the 33 ms timer runs only while something moves (the arc, a fade). Message thread only. */
class LoadingOverlay : public juce::Component,
                       private juce::Timer
{
public:
    static constexpr int tickIntervalMs = 33;
    static constexpr float fadeStep = 0.08f;
    static constexpr float degreesPerTick = 10.0f;

    LoadingOverlay();
    ~LoadingOverlay() override;

    /** The engine's loading state, fed by the editor's timer. True starts (or restarts) the fade
        in from 0; false lets the running timer fade the overlay out; repeats change nothing. */
    void setLoading (bool shouldShowLoading);
    /** The engine's "cannot load" state, fed by the editor's timer: true shows the message (fading
        in when the overlay was hidden), false lets it fade out unless loading. */
    void setUnloadable (bool shouldShowUnloadable);

    static constexpr const char* unloadableMessage = "The model files are missing, unreadable or failed to run.";
    static constexpr const char* unloadableAdvice = "Please reinstall AURELINE.";

    /** One of the "cannot load" texts as paint sets it out: its font, and its glyphs fitted into
        their place in an overlay of the given size (the message in up to two lines above the
        middle, the advice in one below it), wrapped rather than squeezed; a text too long even
        for that ends in an ellipsis. */
    struct Words
    {
        juce::String text;
        juce::Font font;
        juce::GlyphArrangement glyphs;
    };
    /** The message, then the advice. */
    static std::array<Words, 2> layOutUnloadableWords (float width, float height);

    /** One step of the animation, what every timer tick does; public so tests can drive the
        clock themselves. */
    void advance();

    void paint (juce::Graphics& g) override;

    bool isLoading() const noexcept { return loading; }
    bool isUnloadable() const noexcept { return unloadable; }
    float getFade() const noexcept { return fade; }
    float getAngle() const noexcept { return angle; }
    bool isAnimating() const noexcept { return isTimerRunning(); }

private:
    void timerCallback() override;

    float angle = 0.0f;
    float fade = 0.0f;
    bool loading = false;
    bool unloadable = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoadingOverlay)
};

} // namespace Gui
