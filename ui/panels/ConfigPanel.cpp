/*
 * Builds the cog button's popup menu and answers its choices. The constructor styles the menu,
 * sets up the button and keeps stored items whose text, ticks and enabled state the setters
 * change. Each setter compares its value with what it last applied and calls rebuildMenu only on a
 * change; rebuildMenu recreates the whole menu from the stored items and tick fields. A click
 * opens the menu asynchronously, and handleMenuResult either acts at once or writes a value and
 * raises a flag in the mailbox for the editor to serve.
 */
#include "ui/panels/ConfigPanel.h"

#include <AurelineAssets.h>

#include "core/state/PresetManager.h"
#include "platform/SystemLauncher.h"

namespace Gui
{

namespace
{
    // The setters change these stored items, and rebuildMenu adds copies of them, so whatever the
    // setters last set survives every rebuild.
    juce::PopupMenu::Item makeItem (int id, const juce::String& text, bool ticked = false)
    {
        juce::PopupMenu::Item item (text);
        item.itemID = id;
        item.isTicked = ticked;
        return item;
    }

    // Separators never follow each other (a submenu added between them would otherwise be
    // the only thing keeping them apart).
    void addSeparatorOnce (juce::PopupMenu& menu)
    {
        // Only the top level is walked, so a submenu counts as an ordinary last entry. An empty
        // menu gets no separator, so no menu starts with one.
        int count = 0;
        bool lastIsSeparator = false;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            ++count;
            lastIsSeparator = it.getItem().isSeparator;
        }
        if (count > 0 && ! lastIsSeparator)
            menu.addSeparator();
    }
}

ConfigPanel::ConfigPanel()
{
    lookAndFeel.setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff171717));
    lookAndFeel.setColour (juce::PopupMenu::textColourId, juce::Colour (0xffb3afa7));
    lookAndFeel.setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (0xffffffff));
    lookAndFeel.setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff504c49));
    menu.setLookAndFeel (&lookAndFeel);

    configButtonImage = juce::Drawable::createFromImageData (AurelineAssets::ConfigButton_svg,
                                                             static_cast<size_t> (AurelineAssets::ConfigButton_svgSize));
    configButtonOverImage = juce::Drawable::createFromImageData (AurelineAssets::ConfigButtonOver_svg,
                                                                 static_cast<size_t> (AurelineAssets::ConfigButtonOver_svgSize));
    configButton.setButtonText ("Config");
    // The plain image serves for both the normal and the pressed state, and the second image for
    // the hover state.
    configButton.setImages (configButtonImage.get(), configButtonOverImage.get(), configButtonImage.get());
    addAndMakeVisible (configButton);
    configButton.addListener (this);

    showValuesItem = makeItem (showValuesId, "Always Show Values");
    autoGainItem = makeItem (autoGainId, "Auto Gain");
    gpuItem = makeItem (gpuId, "GPU (not available)");
    cpuItem = makeItem (cpuId, "CPU");
    rememberEngineItem = makeItem (rememberEngineId, "Remember Engine", true);

    // gpuStatus starts at -999, so status 0 counts as a change: this call sets the GPU item's text
    // and ticks and builds the menu for the first time.
    setGpuState (0);
}

ConfigPanel::~ConfigPanel()
{
    configButton.removeListener (this);
    // An open menu draws with this panel's look-and-feel and answers to it.
    juce::PopupMenu::dismissAllActiveMenus();
    menu.setLookAndFeel (nullptr);
}

const char* ConfigPanel::webSiteAddress() { return "https://www.quillfensound.com"; }

void ConfigPanel::resized()
{
    // A 4-pixel margin on each side. jmax keeps the size from going negative: a panel 6 pixels
    // wide gives the button a width of 0 rather than -2.
    configButton.setBounds (4, 4, juce::jmax (0, getWidth() - 8), juce::jmax (0, getHeight() - 8));
}

void ConfigPanel::buttonClicked (juce::Button* button)
{
    if (button != &configButton)
        return;
    // The menu can still be open when the host closes the window: its answer then goes nowhere.
    // A window of its own, not a child of the editor's content: inside the editor the submenus
    // had no room beside the menu and were pushed over it, and they shrank with the editor.
    juce::Component::SafePointer<ConfigPanel> self (this);
    // A dismissed menu reports id 0, which no case in handleMenuResult matches and which lies
    // below the size range, so it does nothing.
    menu.showMenuAsync (juce::PopupMenu::Options()
                            .withTargetComponent (this)
                            .withPreferredPopupDirection (juce::PopupMenu::Options::PopupDirection::downwards),
                        [self] (int id)
                        {
                            if (auto* panel = self.getComponent())
                                panel->handleMenuResult (id);
                        });
}

void ConfigPanel::handleMenuResult (int id)
{
    switch (id)
    {
        case showValuesId:
            // The new value is the opposite of the tick, which setShowValues keeps equal to
            // showValues.
            setShowValues (! showValuesItem.isTicked);
            break;
        case openPresetsId:
            // A folder that does not exist yet opens nothing and says nothing.
            aureline::platform::SystemLauncher::openFolder (Service::PresetManager::defaultPresetDirectory());
            break;
        case webSiteId:
            aureline::platform::SystemLauncher::openAddress (webSiteAddress());
            break;
        case aboutId:
            mailbox.aboutRequested = true;
            break;
        case gpuId:
        case cpuId:
            // A single flag serves both engine items, and requestedGpu records which of the two
            // was chosen.
            mailbox.requestedGpu = id == gpuId;
            mailbox.engineRequested = true;
            break;
        case autoGainId:
            mailbox.autoGainToggleRequested = true;
            break;
        case trackId:
        case staticId:
        case snapId:
            // The mode ids are consecutive, so the mode is their offset: Track (11) gives 0,
            // Static (12) gives 1 and Snap (13) gives 2. These are the values rebuildMenu compares
            // with tickedMode.
            mailbox.requestedMode = id - trackId;
            mailbox.modeRequested = true;
            break;
        case snapAgainId:
            mailbox.snapAgainRequested = true;
            break;
        case rememberEngineId:
            // This only requests the opposite of the shown tick. The tick itself changes when
            // setRememberTick is later called.
            mailbox.requestedRememberEngine = ! rememberEngineItem.isTicked;
            mailbox.rememberEngineRequested = true;
            break;
        default:
            // The size ids run from 21 to 26. For example, id 24 selects sizePercents[3] = 125,
            // which gives a scale of 1.25.
            if (id >= firstSizeId && id < firstSizeId + sizeCount)
            {
                mailbox.requestedScale = static_cast<float> (sizePercents[id - firstSizeId]) / 100.0f;
                mailbox.scaleRequested = true;
            }
            break;
    }
}

void ConfigPanel::setGpuState (int status)
{
    if (status == gpuStatus)
        return;
    gpuStatus = status;
    // Statuses 2 to 4 enable the GPU item, but only status 2 ticks it. Every other status ticks
    // CPU, which stays enabled in all cases. Status 1 gets its own text; 0 and any other status
    // show "not available".
    const bool usable = status >= 2 && status <= 4;
    gpuItem.text = status == 1 ? "GPU (unavailable: block size)" : usable ? "GPU" : "GPU (not available)";
    gpuItem.isEnabled = usable;
    gpuItem.isTicked = status == 2;
    cpuItem.isEnabled = true;
    cpuItem.isTicked = status != 2;
    rebuildMenu();
}

void ConfigPanel::setShowValues (bool on)
{
    // The value is stored even when the tick already matches, so getShowValues follows the last
    // call while the menu is rebuilt only on a change.
    showValues = on;
    if (showValuesItem.isTicked == on)
        return;
    showValuesItem.isTicked = on;
    rebuildMenu();
}

void ConfigPanel::setAutoGainTick (bool on)
{
    // autoGainTickValid is false until the first call, so that call rebuilds the menu even for
    // false, which matches the field's initial value.
    if (autoGainTickValid && autoGainTicked == on)
        return;
    autoGainTickValid = true;
    autoGainTicked = on;
    autoGainItem.isTicked = on;
    rebuildMenu();
}

void ConfigPanel::setAutoGainState (int mode, bool capturing)
{
    // tickedMode starts at -1, so the first call with a mode from 0 to 2 always rebuilds.
    if (mode == tickedMode && capturing == tickedCapturing)
        return;
    tickedMode = mode;
    tickedCapturing = capturing;
    rebuildMenu();
}

void ConfigPanel::setSizeTickIndex (int index)
{
    if (index == sizeTickIndex)
        return;
    sizeTickIndex = index;
    rebuildMenu();
}

void ConfigPanel::setRememberTick (bool on)
{
    // The value is kept as an int that starts at -1, so the first call rebuilds for either value.
    const int r = on ? 1 : 0;
    if (r == rememberTicked)
        return;
    rememberTicked = r;
    rememberEngineItem.isTicked = on;
    rebuildMenu();
}

void ConfigPanel::rebuildMenu()
{
    menu.clear();
    menu.addItem (juce::PopupMenu::Item (showValuesItem));

    juce::PopupMenu autoGain;
    autoGain.addItem (juce::PopupMenu::Item (autoGainItem));
    addSeparatorOnce (autoGain);
    autoGain.addItem (trackId, "Track (follows the material)", true, tickedMode == 0);
    autoGain.addItem (staticId, "Static (controls only)", true, tickedMode == 1);
    autoGain.addItem (snapId, "Snap (measured once on enable)", true, tickedMode == 2);
    addSeparatorOnce (autoGain);
    // "Snap again" is enabled only in Snap mode with Auto Gain ticked, and it is never ticked.
    autoGain.addItem (snapAgainId, tickedCapturing ? "Snap again (capturing...)" : "Snap again",
                      tickedMode == 2 && autoGainItem.isTicked, false);
    menu.addSubMenu ("Auto Gain", autoGain);

    juce::PopupMenu sizes;
    for (int i = 0; i < sizeCount; ++i)
        sizes.addItem (firstSizeId + i, juce::String (sizePercents[i]) + "%", true, i == sizeTickIndex);
    menu.addSubMenu ("Window Size", sizes);

    // The last entry here is the Window Size submenu, so a separator is always added before the
    // ENGINE header.
    addSeparatorOnce (menu);
    menu.addSectionHeader ("ENGINE");
    menu.addItem (juce::PopupMenu::Item (gpuItem));
    menu.addItem (juce::PopupMenu::Item (cpuItem));
    menu.addItem (juce::PopupMenu::Item (rememberEngineItem));
    addSeparatorOnce (menu);
    menu.addItem (openPresetsId, "Open Presets Directory");
    menu.addItem (webSiteId, "Web Site");
    menu.addItem (aboutId, "About");
}

} // namespace Gui
