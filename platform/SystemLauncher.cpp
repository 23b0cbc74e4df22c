#include "platform/SystemLauncher.h"

namespace aureline::platform
{

namespace
{
    SystemLauncher::Handler& installedHandler()
    {
        static SystemLauncher::Handler handler;
        return handler;
    }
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
    return juce::URL (address).launchInDefaultBrowser();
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
