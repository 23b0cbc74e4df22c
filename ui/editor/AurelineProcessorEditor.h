#pragma once

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/settings/ProcessorSettings.h"

#include "ui/components/FilmstripKnob3.h"
#include "ui/components/FrameSet.h"
#include "ui/components/PillButton.h"
#include "ui/components/QualityButtonMenu.h"
#include "ui/components/SmoothImage.h"
#include "ui/editor/EditorEngine.h"
#include "ui/editor/EditorGeometry.h"
#include "ui/editor/EditorLayout.h"
#include "ui/overlays/BypassDimOverlay.h"
#include "ui/overlays/LoadingOverlay.h"
#include "ui/panels/AboutPanel.h"
#include "ui/panels/AurelineModal.h"
#include "ui/panels/ConfigPanel.h"
#include "ui/panels/PresetPanel.h"

namespace aureline
{
class AurelineProcessor;
}

namespace Gui
{

/** The plug-in's window. Every widget lives in one logical space of 347 x 375 pixels (a 30-pixel
    top strip above the body) inside `ContentRoot`, which the window shows magnified by one scale
    factor (0.5 to 3) through a transform; whatever size the host or the user gives the window is
    read back as the scale, and the window is nudged to the exact aspect ratio afterwards.

    Declaration order is destruction order: each parameter attachment is declared after its
    widget, so it goes first. Message thread only. */
class AurelineProcessorEditor : public juce::AudioProcessorEditor,
                                public juce::Button::Listener,
                                public juce::Timer,
                                private juce::FocusChangeListener
{
public:
    using Clock = std::function<juce::uint32()>;
    using PillButton = Gui::PillButton;
    using ValueViewButton = Gui::ValueViewButton;

    /** The scaled child that holds every widget; always 347 x baseHeight in its own space. */
    class ContentRoot : public juce::Component
    {
    public:
        explicit ContentRoot (AurelineProcessorEditor& editor) : owner (editor) {}
        void paint (juce::Graphics& g) override;
        /** The keyboard came into the content (or left it): see keepKeyboardInOpenCard. */
        void focusOfChildComponentChanged (FocusChangeType cause) override;

    private:
        AurelineProcessorEditor& owner;
    };

    /** The bottom-right corner: drags resize through the constrainer; a shift-press returns the
        window to its base size and the rest of that gesture does nothing. */
    class ResetableCorner : public juce::ResizableCornerComponent
    {
    public:
        ResetableCorner (AurelineProcessorEditor& editor, juce::ComponentBoundsConstrainer* constrainer);
        void mouseDown (const juce::MouseEvent& e) override;
        void mouseDrag (const juce::MouseEvent& e) override;
        void mouseUp (const juce::MouseEvent& e) override;

    private:
        AurelineProcessorEditor& editor;
        juce::ComponentBoundsConstrainer* constrainer;
        bool resetting = false;
    };

    /** `engine` defaults to the processor's own; `clock` to juce::Time::getMillisecondCounter. */
    AurelineProcessorEditor (aureline::AurelineProcessor& processor, juce::AudioProcessorValueTreeState& tree,
                             std::unique_ptr<EditorEngine> engine = nullptr, Clock clock = {});
    ~AurelineProcessorEditor() override;

    void mouseDown (const juce::MouseEvent&) override {}
    void mouseUp (const juce::MouseEvent&) override {}
    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button*) override {}
    /** One 50 ms pass: loading overlay, preset marker, aspect snap, settle retries, scale
        persistence, dim, value display, the configuration menu's requests and ticks, the pills.
        Each step compares with what it last applied and touches a widget only on a change.
        Public so tests can step the clock themselves. */
    void timerCallback() override;

    void layoutChildren();
    /** Resizes the window programmatically: the size is resent up to twice if the host refuses. */
    void requestSize (int width, int height);
    void resetToBaseSize();
    void setUiScale (float s);
    void setAlwaysShowValue (bool on);
    void enableControls();

    // Callbacks of the pills and the value-view button.
    void handleValueViewClick();
    void handleAutoGainPillRightClick();
    void requestAutoGainSnap();
    void handleEnginePillClick();
    void showAutoGainModeMenu();
    /** The mode menu as it opens now: the three modes with the current one ticked, and "Snap
        again", enabled only with auto gain on in Snap mode. */
    juce::PopupMenu makeAutoGainModeMenu();
    void handleAutoGainMenuResult (int result);
    void setAutoGainMode (int mode);
    /** The value display, the Auto Gain tick and the Remember Engine tick from the preferences
        and the parameters, as the menu shows them at start. */
    void refreshConfigPanelState();

    /** Raises the first-run notice once per editor until it has been confirmed on this machine,
        and closes an open one as soon as any editor of the process confirmed it. Run at the start
        of every timer pass. */
    void showFirstRunNoticeIfNeeded();
    /** The notice's outcome: a confirmation is stored in the shared preferences and saved. */
    void handleFirstRunNoticeResult (bool accepted);
    /** Shows the about panel above everything and gives it the keyboard. */
    void showAboutPanel();
    /** While a card is open (the first-run notice, the about panel) the keyboard belongs to it:
        when the keyboard is anywhere else in the content, the card takes it. It gets there when
        the window gets the focus back: JUCE then hands it to the widget that had it when the
        window lost it (the cog, whose menu chose About), even over a card that took it since. */
    void keepKeyboardInOpenCard();

    // ---- test view -------------------------------------------------------------------------------
    float getScale() const noexcept { return scale; }
    int getBaseHeight() const noexcept { return baseHeight; }
    ContentRoot& getContentRoot() noexcept { return contentRoot; }
    ResetableCorner* getResizeCorner() noexcept { return resizeCorner.get(); }
    FilmstripKnob3* getKnob() noexcept { return knob.get(); }
    QualityButtonMenu& getQualityMenu() noexcept { return qualityMenu; }
    PillButton& getAutoGainPill() noexcept { return autoGainPill; }
    PillButton& getEnginePill() noexcept { return enginePill; }
    ValueViewButton& getValueView() noexcept { return valueView; }
    juce::DrawableButton& getBypassButton() noexcept { return bypassButton; }
    BypassDimOverlay& getBypassDim() noexcept { return bypassDim; }
    LoadingOverlay& getLoadingOverlay() noexcept { return loadingOverlay; }
    aureline::AurelineModal* getNotice() const noexcept { return notice.getComponent(); }
    aureline::AboutPanel& getAboutPanel() noexcept { return aboutPanel; }
    PresetPanel& getPresetPanel() noexcept { return presetPanel; }
    ConfigPanel& getConfigPanel() noexcept { return configPanel; }
    bool isAlwaysShowingValue() const noexcept { return alwaysShowValue; }
    juce::uint32 getAspectSnapDeadline() const noexcept { return aspectSnapDeadline; }
    int getSettleRetries() const noexcept { return settleRetries; }

private:
    /** Any focus change in the process (JUCE reports them on a later message). */
    void globalFocusChanged (juce::Component* focusedComponent) override;
    juce::uint32 now() const { return clock(); }
    juce::UndoManager* undoManager() const;
    void updateAutoGainPill (juce::uint32 time);
    void updateEnginePill();
    void updateBypassDim();
    /** Whether the menus say a Snap capture is running: only with auto gain on. */
    bool isSnapCaptureShown() const;
    /** The loading overlay from the engine: loading, or the model cannot be loaded at all. */
    void updateLoadingOverlay();
    void placeLoadingOverlay();
    void serveMenuRequestsBeforeThePills();
    void serveMenuRequestsAfterThePills();
    void flipAutoGain();

    // The processor's own non-parameter state: scale, UI preferences.
    aureline::ProcessorSettings& settings;
    juce::AudioProcessorValueTreeState& valueTreeState;
    std::unique_ptr<EditorEngine> engine;
    Clock clock;
    ContentRoot contentRoot { *this };
    int baseHeight = 0;
    float scale = 1.0f;
    juce::uint32 scaleChangedAt = 0;
    int settleRetries = 0;
    int targetWidth = 0;
    int targetHeight = 0;
    juce::uint32 aspectSnapDeadline = 0;
    int snapFromWidth = 0;
    int snapFromHeight = 0;
    std::unique_ptr<ResetableCorner> resizeCorner;
    EditorLayout layout;
    SmoothImage background;
    std::unique_ptr<FilmstripKnob3> knob;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    bool alwaysShowValue = false;
    std::shared_ptr<FrameSet::Cache> frameSetCache;
    PresetPanel presetPanel;
    ConfigPanel configPanel;
    QualityButtonMenu qualityMenu;
    PillButton autoGainPill { "autoGainPill" };
    PillButton enginePill { "enginePill" };
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> autoGainAttachment;
    ValueViewButton valueView { "valueView" };
    std::unique_ptr<juce::Drawable> bypassImages[4];
    juce::DrawableButton bypassButton { "bypassButton", juce::DrawableButton::ImageOnButtonBackground };
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
    BypassDimOverlay bypassDim;
    bool dimShown = false;
    juce::ComponentAnimator animator;
    LoadingOverlay loadingOverlay;
    bool noticeShown = false;
    // The notice owns itself while open; the editor deletes it when it is closed first.
    juce::Component::SafePointer<aureline::AurelineModal> notice;
    aureline::AboutPanel aboutPanel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurelineProcessorEditor)
};

} // namespace Gui
