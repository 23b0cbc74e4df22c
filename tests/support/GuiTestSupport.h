#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace aureline::test
{

/** Delivers the messages that are waiting, whatever the time, then those that come (and those
    they post) for `milliseconds`. */
void pumpMessages (int milliseconds = 50);

/** Delivers messages one at a time until `done` holds, checking it after each; false when it
    still does not after `timeoutMs`. Lets a test stop between two posted messages (a choice
    and its notification) and wait for an outcome without guessing how long it takes. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 20000);

/** A mouse event on `component` at its centre with the given buttons and click count, for
    calling a component's mouse handlers directly. */
juce::MouseEvent mouseEventAtCentre (juce::Component& component, juce::ModifierKeys mods, int clicks = 1);

/** Makes X errors non-fatal for this process, as a plug-in host does: JUCE inside a plug-in
    leaves the handler to its host, and Xlib's default one ends the process. JUCE's X11 code has
    races that the server answers with an error (restacking a window the window manager is just
    reparenting: BadMatch); a host survives them, and so must the tests. Each error is logged. */
void installHostXErrorHandler();

/** Why the tests that open windows cannot run here, or empty when an X display is usable. */
juce::String missingDisplayReason();

/** A top-level window on the X display holding test components over a white ground, with a way
    to click into it through the window's own event path (as the X server's events arrive). */
class OnScreenWindow
{
public:
    OnScreenWindow (int width, int height);
    ~OnScreenWindow();

    juce::Component& content() { return holder; }
    /** Presses and releases `buttons` at `position` (holder coordinates). */
    void click (juce::Point<int> position, juce::ModifierKeys buttons);

private:
    struct Holder final : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }
    };
    Holder holder;
};

/** Centroid of the near-white opaque pixels of `image`, as a direction in degrees clockwise from
    straight up about the image's centre; also gives how many there were. */
double brightCentroidAngle (const juce::Image& image, int* count = nullptr);

/** Writes a snapshot under <build>/snapshots/ as a PNG and returns the file. */
juce::File saveSnapshot (const juce::Image& image, const juce::String& name);

} // namespace aureline::test

/** Skips a test that needs an X display when there is none, saying so; fails it instead when
    AURELINE_REQUIRE_DISPLAY is set (tools/run-tests.sh starts Xvfb and sets it). */
#define AURELINE_NEEDS_DISPLAY()                                                              \
    if (const auto reason = aureline::test::missingDisplayReason(); reason.isNotEmpty())      \
    {                                                                                         \
        if (juce::SystemStats::getEnvironmentVariable ("AURELINE_REQUIRE_DISPLAY", {}).isNotEmpty()) \
            FAIL() << "needs an X display: " << reason;                                       \
        GTEST_SKIP() << "needs an X display (" << reason << "); tools/run-tests.sh runs it under Xvfb"; \
    }
