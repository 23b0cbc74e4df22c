#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace aureline
{

/** The one way the plug-in tells the user something in a message box.

    Every alert goes through `AlertSink::shared()`: in the plug-in it becomes an asynchronous
    JUCE alert window with a single "OK" button (a log line where there is no display); tests
    install a sink of their own and read what would have been shown, so no code path needs a
    display to be tested. */
class AlertSink
{
public:
    virtual ~AlertSink() = default;

    /** Any thread except the audio thread: the default sink posts to the message thread when
        called from elsewhere, and never waits for the user. Titles arrive translated. Off the
        message thread the default sink also writes the alert to JUCE's log at once, as no
        window may ever show it (a host without a display may never run its message loop). */
    virtual void showAlert (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message) = 0;

    /** The process-wide sink: forwards to the installed sink, or to JUCE alert windows. */
    static AlertSink& shared();

    /** Sends the shared sink's alerts to `sink` from now on; nullptr returns them to alert
        windows. The caller keeps ownership and must uninstall before destroying it. */
    static void install (AlertSink* sink);
};

} // namespace aureline
