#pragma once

#include <memory>

#include "core/settings/UiPrefs.h"

namespace aureline
{

/** The one UI preferences record of the process, shared by every processor.

    The first processor creates it (which loads "ui-prefs.json" and, on a machine without one,
    writes the defaults); it goes away with the last processor, and a processor created after
    that loads the file afresh. */
class UiPrefsHolder
{
public:
    /** The live holder, or a new one when none is alive. Any thread; creation happens once
        even when several processors are constructed at the same time. Not for the audio
        thread: creating the holder reads and may write a file. */
    static std::shared_ptr<UiPrefsHolder> getShared();

    UiPrefsHolder();

    Gui::UiPrefs prefs;

private:
    JUCE_DECLARE_NON_COPYABLE (UiPrefsHolder)
};

} // namespace aureline
