#include "core/settings/UiPrefsHolder.h"

namespace aureline
{

namespace
{
// Built on first use, so a processor made during static initialisation finds it ready.
struct Shared
{
    juce::SpinLock lock;
    std::weak_ptr<UiPrefsHolder> holder;
};

Shared& shared()
{
    static Shared instance;
    return instance;
}
} // namespace

std::shared_ptr<UiPrefsHolder> UiPrefsHolder::getShared()
{
    auto& state = shared();
    const juce::SpinLock::ScopedLockType lock (state.lock);

    if (auto live = state.holder.lock())
        return live;

    auto created = std::make_shared<UiPrefsHolder>();
    state.holder = created;
    return created;
}

UiPrefsHolder::UiPrefsHolder()
{
    prefs.seedIfMissing (0.0f, false, false);
}

} // namespace aureline
