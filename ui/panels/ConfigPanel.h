#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/BoxLookAndFeel.h"

namespace Gui
{

/** The cog button and its menu. The panel decides almost nothing itself: a choice either acts at
    once (opening the presets folder or the web site, flipping the value-display setting) or is
    left in `Requests`, a mailbox that the editor's 50 ms timer empties in a fixed order. The
    editor in turn keeps the ticks and the GPU item in step; each setter rebuilds the menu only
    when its value changed. A menu already open shows the state it was opened with.
    Message thread only, so the mailbox is plain fields. */
class ConfigPanel : public juce::Component,
                    public juce::Button::Listener
{
public:
    /** One-shot requests: the menu writes the value, then raises its flag; the timer clears the
        flag when it serves it, the value stays. */
    struct Requests
    {
        bool aboutRequested = false;
        bool modeRequested = false;
        int requestedMode = 2;
        bool snapAgainRequested = false;
        bool scaleRequested = false;
        float requestedScale = 1.0f;
        bool engineRequested = false;
        bool requestedGpu = false;
        bool rememberEngineRequested = false;
        bool requestedRememberEngine = true;
        bool autoGainToggleRequested = false;
    };

    /** The menu's item ids. */
    enum ItemId
    {
        showValuesId = 1,
        openPresetsId = 3,
        webSiteId = 5,
        aboutId = 6,
        gpuId = 8,
        cpuId = 9,
        autoGainId = 10,
        trackId = 11,
        staticId = 12,
        snapId = 13,
        snapAgainId = 14,
        rememberEngineId = 15,
        firstSizeId = 21
    };

    static constexpr int sizePercents[] = { 50, 75, 100, 125, 150, 200 };
    static constexpr int sizeCount = 6;

    ConfigPanel();
    ~ConfigPanel() override;

    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void handleMenuResult (int id);
    void rebuildMenu();

    /** The GPU and CPU items for an engine status (0 to 4); nothing when it did not change. */
    void setGpuState (int status);

    Requests& requests() noexcept { return mailbox; }
    /** The menus' look: this menu's and the editor's auto-gain mode menu's. */
    BoxLookAndFeel& getMenuLookAndFeel() noexcept { return lookAndFeel; }

    bool getShowValues() const noexcept { return showValues; }
    /** The value display as the editor or the value-view button set it. */
    void setShowValues (bool on);
    /** Whether "autogain" is on, as the Auto Gain item shows it; the first call always applies. */
    void setAutoGainTick (bool on);
    /** The auto-gain mode and capture state the mode items and "Snap again" show. */
    void setAutoGainState (int mode, bool capturing);
    /** Index 0 to 5 into sizePercents, or -1 for none. */
    void setSizeTickIndex (int index);
    /** The "rememberEngine" preference the Remember Engine item shows. */
    void setRememberTick (bool on);

    // ---- test view -------------------------------------------------------------------------------
    const juce::PopupMenu& getMenu() const noexcept { return menu; }
    juce::DrawableButton& getConfigButton() noexcept { return configButton; }
    int getGpuStatus() const noexcept { return gpuStatus; }
    int getSizeTickIndex() const noexcept { return sizeTickIndex; }
    int getRememberTicked() const noexcept { return rememberTicked; }
    int getTickedMode() const noexcept { return tickedMode; }
    bool getTickedCapturing() const noexcept { return tickedCapturing; }
    bool isAutoGainTickValid() const noexcept { return autoGainTickValid; }

    static const char* webSiteAddress();

private:
    Requests mailbox;
    bool showValues = false;
    bool autoGainTicked = false;
    BoxLookAndFeel lookAndFeel;
    int gpuStatus = -999;
    int rememberTicked = -1;
    int sizeTickIndex = -1;
    juce::PopupMenu::Item showValuesItem;
    juce::PopupMenu::Item autoGainItem;
    int tickedMode = -1;
    bool tickedCapturing = false;
    bool autoGainTickValid = false;
    juce::PopupMenu::Item gpuItem;
    juce::PopupMenu::Item cpuItem;
    juce::PopupMenu::Item rememberEngineItem;
    juce::PopupMenu menu;
    std::unique_ptr<juce::Drawable> configButtonImage;
    std::unique_ptr<juce::Drawable> configButtonOverImage;
    juce::DrawableButton configButton { "configButton", juce::DrawableButton::ImageOnButtonBackground };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConfigPanel)
};

} // namespace Gui
