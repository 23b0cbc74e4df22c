#pragma once

#include <functional>

#include <juce_core/juce_core.h>

namespace aureline::platform
{

/** Hands a folder or a web address to the system's default handler (the file browser, the web
    browser). On Linux the process it starts is left to the system, and the host keeps no child
    of it (no defunct process per click). Tests put a handler of their own in its place
    (ScopedHandler), so nothing is launched on the machine that runs them. Message thread. */
class SystemLauncher
{
public:
    /** Receives the address that would be launched; returns whether it was handed over. */
    using Handler = std::function<bool (const juce::String& address)>;

    /** Opens an existing folder in the system's file browser; false for anything else. */
    static bool openFolder (const juce::File& folder);
    /** Opens a web address in the system's browser. */
    static bool openAddress (const juce::String& address);

    /** Replaces the system for its lifetime; not nested across threads. */
    class ScopedHandler
    {
    public:
        explicit ScopedHandler (Handler handler);
        ~ScopedHandler();

    private:
        Handler previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedHandler)
    };

private:
    static bool launch (const juce::String& address);
};

} // namespace aureline::platform
