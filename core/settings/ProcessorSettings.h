#pragma once

#include <atomic>
#include <memory>

#include "core/settings/UiPrefsHolder.h"

namespace aureline
{

/** What a processor keeps that is not a parameter: this insert's editor scale (saved with the
    project) and the process-wide UI preferences, kept alive for as long as the processor is. The
    editor and the host's state functions go through here; the preferences save themselves on
    every change made through it. (The engine the user chose is the engine's own GPU switch:
    `AurelineProcessor::chooseEngine`.)

    Threads: the editor calls from the message thread, the state functions from the host's
    saving thread. Not for the audio thread: the preference setters write a file. */
class ProcessorSettings
{
public:
    /** Shares the process's live preferences holder, creating it (and so loading the file) when
        this is the first processor. */
    ProcessorSettings();

    /** This insert's editor scale; 0 when none has been chosen. */
    float getUiScale() const noexcept { return uiScale.load (std::memory_order_relaxed); }
    void setUiScale (float scale) noexcept { uiScale.store (scale, std::memory_order_relaxed); }

    // ---- the process-wide preferences -----------------------------------------------------
    /** The scale a new editor of any insert starts from; 0 when none is stored. */
    float getPreferredScale() const noexcept;
    /** Stores and saves the scale when it differs from the stored one by more than rounding. */
    void setPreferredScale (float scale);

    bool getAlwaysShowValue() const noexcept;
    void setAlwaysShowValue (bool show);

    /** Whether projects keep the engine choice; read by the state functions on the host's thread. */
    bool getRememberEngine() const noexcept;
    void setRememberEngine (bool remember);

    /** The first-run notice version the user has confirmed (0: none). */
    int getAcknowledgedNoticeVersion() const noexcept;
    void acknowledgeNotice (int version);

private:
    // Declared first, so it goes last: the preferences outlive everything else of the processor.
    std::shared_ptr<UiPrefsHolder> holder;
    // Nothing else is published through it, so relaxed order is enough.
    std::atomic<float> uiScale { 0.0f };

    JUCE_DECLARE_NON_COPYABLE (ProcessorSettings)
};

} // namespace aureline
