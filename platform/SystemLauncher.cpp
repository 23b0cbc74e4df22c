#include "platform/SystemLauncher.h"

#if JUCE_LINUX
 #include <cerrno>
 #include <csignal>
 #include <spawn.h>
 #include <sys/wait.h>

extern char** environ;
#endif

namespace aureline::platform
{

namespace
{
    SystemLauncher::Handler& installedHandler()
    {
        static SystemLauncher::Handler handler;
        return handler;
    }

#if JUCE_LINUX
    // The openers JUCE tries, in its order. The address is the shell's "$1", never part of the
    // script, so no character of it is read as shell syntax.
    constexpr const char* openerScript =
        "( xdg-open \"$1\" || /etc/alternatives/x-www-browser \"$1\" || firefox \"$1\" || mozilla \"$1\""
        " || google-chrome \"$1\" || chromium-browser \"$1\" || opera \"$1\" || konqueror \"$1\" )"
        " >/dev/null 2>&1 </dev/null &";

    // JUCE's own launch forks a shell and never waits for it: every click left a defunct child in
    // the host for as long as it ran. Here the shell starts the opener in the background and ends
    // at once, and is waited for (a few milliseconds); the opener, which may run as long as the
    // browser it started, is left to the system, which adopts and reaps it.
    bool launchDetached (const juce::String& address)
    {
        const std::string text = address.toStdString();
        const char* const argv[] = { "sh", "-c", openerScript, "sh", text.c_str(), nullptr };

        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        // Its own session (as JUCE's), and none of the host's blocked signals.
        sigset_t none;
        sigemptyset (&none);
        posix_spawnattr_setsigmask (&attributes, &none);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
        pid_t shell = 0;
        const int failed = posix_spawn (&shell, "/bin/sh", nullptr, &attributes, const_cast<char* const*> (argv), environ);
        posix_spawnattr_destroy (&attributes);
        if (failed != 0)
            return false;

        int status = 0;
        for (;;)
        {
            if (waitpid (shell, &status, 0) == shell)
                return WIFEXITED (status) && WEXITSTATUS (status) == 0;
            // A host that ignores SIGCHLD has its children reaped for it (ECHILD).
            if (errno != EINTR)
                return errno == ECHILD;
        }
    }
#endif
}

bool SystemLauncher::openFolder (const juce::File& folder)
{
    if (folder == juce::File() || ! folder.isDirectory())
        return false;
    return launch (juce::URL (folder).toString (false));
}

bool SystemLauncher::openAddress (const juce::String& address)
{
    return launch (address);
}

bool SystemLauncher::launch (const juce::String& address)
{
    if (auto& handler = installedHandler())
        return handler (address);
#if JUCE_LINUX
    return launchDetached (juce::URL (address).toString (true));
#else
    return juce::URL (address).launchInDefaultBrowser();
#endif
}

SystemLauncher::ScopedHandler::ScopedHandler (Handler handler) : previous (std::move (installedHandler()))
{
    installedHandler() = std::move (handler);
}

SystemLauncher::ScopedHandler::~ScopedHandler()
{
    installedHandler() = std::move (previous);
}

} // namespace aureline::platform
