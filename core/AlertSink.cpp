#include "core/AlertSink.h"

#include <atomic>

namespace aureline
{
namespace
{
    // Message thread. A render server or command-line host may run without any display; an
    // alert window there has no monitor to be placed on, so the message goes to the log.
    void showAlertWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            juce::Logger::writeToLog ("AURELINE: " + title + " " + message);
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
            if (messageManager == nullptr)
                return; // no message loop (a command-line tool): nobody could see it

            if (messageManager->isThisTheMessageThread())
                showAlertWindow (icon, title, message);
            else
                juce::MessageManager::callAsync ([icon, title, message] { showAlertWindow (icon, title, message); });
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
