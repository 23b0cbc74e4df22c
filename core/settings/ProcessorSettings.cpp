#include "core/settings/ProcessorSettings.h"

#include <cmath>

namespace aureline
{

ProcessorSettings::ProcessorSettings() : holder (UiPrefsHolder::getShared()) {}

float ProcessorSettings::getPreferredScale() const noexcept { return holder->prefs.uiScale; }

void ProcessorSettings::setPreferredScale (float scale)
{
    auto& prefs = holder->prefs;
    if (std::abs (prefs.uiScale - scale) > 0.001f)
    {
        prefs.uiScale = scale;
        prefs.save();
    }
}

bool ProcessorSettings::getAlwaysShowValue() const noexcept { return holder->prefs.alwaysShowValue; }

void ProcessorSettings::setAlwaysShowValue (bool show)
{
    holder->prefs.alwaysShowValue = show;
    holder->prefs.save();
}

bool ProcessorSettings::getRememberEngine() const noexcept
{
    return holder->prefs.rememberEngine.load (std::memory_order_relaxed);
}

void ProcessorSettings::setRememberEngine (bool remember)
{
    holder->prefs.rememberEngine.exchange (remember);
    holder->prefs.save();
}

int ProcessorSettings::getAcknowledgedNoticeVersion() const noexcept { return holder->prefs.eulaAckVersion.load(); }

void ProcessorSettings::acknowledgeNotice (int version)
{
    holder->prefs.eulaAckVersion.exchange (version);
    holder->prefs.save();
}

} // namespace aureline
