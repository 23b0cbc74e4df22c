#pragma once

#include <juce_events/juce_events.h>

namespace Gui
{

/** Makes the embedded typefaces that an editor's first frame draws with, on the message thread, a
    moment after it was created. The first of them makes JUCE read every font folder of the system
    (its list of fonts, 50 to 200 ms on a desktop's usual fonts): the first editor of the process
    then no longer waits for that. Each processor's look-and-feel holds one, so a host that only
    scans (and destroys the processor at once) pays nothing. Touches neither the desktop nor any
    other process. Message thread. */
class TypefaceWarmUp : private juce::Timer
{
public:
    static constexpr int delayMs = 1000;

    TypefaceWarmUp();
    ~TypefaceWarmUp() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (TypefaceWarmUp)
};

} // namespace Gui
