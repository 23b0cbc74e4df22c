#include "core/base/AlertSink.h"

#include <atomic>

namespace aureline
{
namespace
{
    void writeToLog (const juce::String& title, const juce::String& message)
    {
        juce::Logger::writeToLog ("AURELINE: " + title + " " + message);
    }

    // Message thread. A render server or command-line host may run without any display; an
    // alert window there has no monitor to be placed on, so the message goes to the log, unless
    // the thread that raised it has written it there already.
    void showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message, bool logged)
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            if (! logged)
                writeToLog (title, message);
            return;
        }
        juce::AlertWindow::showMessageBoxAsync (icon, title, message);
    }

    class RoutingSink final : public AlertSink
    {
    public:
        void showAlert (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message) override
        {
            // Acquire pairs with install(), so a sink is seen only once it is fully constructed.
            if (auto* sink = installed.load (std::memory_order_acquire))
            {
                sink->showAlert (icon, title, message);
                return;
            }

            auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
            if (messageManager != nullptr && messageManager->isThisTheMessageThread())
            {
                showAlertWindow (icon, title, message, false);
                return;
            }

            // From here nobody can tell whether the message loop will ever run: hosts without a
            // display (render servers, command-line hosts) often never run it, or have no message
            // manager at all. So the line goes to the log from this thread, now, and the window
            // follows wherever a loop and a display will show it.
            writeToLog (title, message);
            if (messageManager != nullptr)
                juce::MessageManager::callAsync ([icon, title, message] { showAlertWindow (icon, title, message, true); });
        }

        std::atomic<AlertSink*> installed { nullptr };
    };

    RoutingSink& router()
    {
        static RoutingSink sink;
        return sink;
    }
}

AlertSink& AlertSink::shared()
{
    return router();
}

void AlertSink::install (AlertSink* sink)
{
    router().installed.store (sink, std::memory_order_release);
}

} // namespace aureline
