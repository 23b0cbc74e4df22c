#pragma once

#include <juce_graphics/juce_graphics.h>
#include <juce_events/juce_events.h>

namespace Gui
{

/** Makes, on the message thread and a moment after it was created, what the first editor of the
    process would otherwise wait for: the typefaces of its first frame, the first of which makes
    JUCE read every font folder of the system (its list of fonts: 30 to 200 ms, growing with the
    fonts installed), and the background picture, whose decode takes 30 to 50 ms and which is kept
    here so that the image cache still holds it when the editor comes.

    Each processor's look-and-feel holds one, so a host that only scans (and destroys the processor
    at once) pays nothing. Touches neither the desktop nor any other process. Message thread. */
class EditorWarmUp : private juce::Timer
{
public:
    static constexpr int delayMs = 1000;

    EditorWarmUp();
    ~EditorWarmUp() override;

    /** The editor's background picture, through the image cache. The editor draws what this
        returns and the warm-up keeps it, so the two cannot name different pictures. */
    static juce::Image getBackground();

    /** Whether the warm-up has run. */
    bool isDone() const noexcept { return background.isValid(); }

private:
    void timerCallback() override;

    juce::Image background;

    JUCE_DECLARE_NON_COPYABLE (EditorWarmUp)
};

} // namespace Gui
