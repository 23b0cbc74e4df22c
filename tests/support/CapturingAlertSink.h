#pragma once

#include <mutex>
#include <vector>

#include "core/base/AlertSink.h"

namespace aureline::test
{

/** Takes the place of the alert windows while it lives and keeps what they would have shown. */
class CapturingAlertSink final : public AlertSink
{
public:
    struct Alert
    {
        juce::MessageBoxIconType icon;
        juce::String title;
        juce::String message;
    };

    CapturingAlertSink() { AlertSink::install (this); }
    ~CapturingAlertSink() override { AlertSink::install (nullptr); }

    void showAlert (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        alerts.push_back ({ icon, title, message });
    }

    std::vector<Alert> take()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::exchange (alerts, {});
    }

private:
    std::mutex mutex;
    std::vector<Alert> alerts;
};

} // namespace aureline::test
