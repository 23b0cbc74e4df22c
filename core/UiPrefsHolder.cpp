/*
 * Shares one UiPrefsHolder among all callers through a spin-locked weak pointer; a new holder is
 * made only after every earlier owner has released it.
 */
#include "core/UiPrefsHolder.h"

namespace aureline
{

namespace
{
juce::SpinLock sharedLock;
std::weak_ptr<UiPrefsHolder> sharedHolder;
} // namespace

std::shared_ptr<UiPrefsHolder> UiPrefsHolder::getShared()
{
    const juce::SpinLock::ScopedLockType lock (sharedLock);

    if (auto live = sharedHolder.lock())
        return live;

    auto created = std::make_shared<UiPrefsHolder>();
    sharedHolder = created;
    return created;
}

UiPrefsHolder::UiPrefsHolder()
{
    prefs.seedIfMissing (0.0f, false, false);
}

} // namespace aureline
