#include <gtest/gtest.h>

#include "core/state/PresetManager.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemLauncher.h"
#include "tests/support/GuiTestSupport.h"
#include "ui/panels/ConfigPanel.h"

namespace
{
using Gui::ConfigPanel;

struct Entry
{
    int id = 0;
    juce::String text;
    bool enabled = false, ticked = false;
};

// The entry with `id` anywhere in the menu (submenus included).
Entry find (const juce::PopupMenu& menu, int id)
{
    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        if (const auto& item = it.getItem(); item.itemID == id && item.subMenu == nullptr)
            return { item.itemID, item.text, item.isEnabled, item.isTicked };
    ADD_FAILURE() << "no item " << id;
    return {};
}

// The top level in order: texts of items, submenus and headers, "-" for a separator.
juce::StringArray topLevel (const juce::PopupMenu& menu)
{
    juce::StringArray texts;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        texts.add (it.getItem().isSeparator ? juce::String ("-") : it.getItem().text);
    return texts;
}

struct ConfigPanelTest : ::testing::Test
{
    void SetUp() override { AURELINE_NEEDS_DISPLAY(); }

    juce::ScopedJuceInitialiser_GUI juceGui;
};
}

TEST_F (ConfigPanelTest, TopLevelOrder)
{
    ConfigPanel panel;
    EXPECT_EQ (topLevel (panel.getMenu()).joinIntoString ("|"),
               "Always Show Values|Auto Gain|Window Size|-|ENGINE|GPU (not available)|CPU|Remember Engine|-|"
               "Open Presets Directory|Web Site|About");
    EXPECT_EQ (panel.getConfigButton().getName(), "configButton");
    EXPECT_EQ (panel.getConfigButton().getButtonText(), "Config");
}

TEST_F (ConfigPanelTest, EngineItemsFollowEveryStatus)
{
    const struct { int status; const char* gpuText; bool gpuEnabled, gpuTicked, cpuTicked; } cases[] = {
        { 0, "GPU (not available)", false, false, true },
        { 1, "GPU (unavailable: block size)", false, false, true },
        { 2, "GPU", true, true, false },
        { 3, "GPU", true, false, true },
        { 4, "GPU", true, false, true },
        { 7, "GPU (not available)", false, false, true },
    };
    ConfigPanel panel;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        panel.setGpuState (c.status);
        const auto gpu = find (panel.getMenu(), ConfigPanel::gpuId);
        const auto cpu = find (panel.getMenu(), ConfigPanel::cpuId);
        EXPECT_EQ (gpu.text, c.gpuText);
        EXPECT_EQ (gpu.enabled, c.gpuEnabled);
        EXPECT_EQ (gpu.ticked, c.gpuTicked);
        EXPECT_EQ (cpu.text, "CPU");
        EXPECT_TRUE (cpu.enabled);
        EXPECT_EQ (cpu.ticked, c.cpuTicked);
    }
}

TEST_F (ConfigPanelTest, AutoGainSubmenuFollowsModeSwitchAndCapture)
{
    const struct { int mode; bool on, capturing; const char* snapText; bool snapEnabled; } cases[] = {
        { 0, true, false, "Snap again", false },
        { 1, true, false, "Snap again", false },
        { 2, true, false, "Snap again", true },
        { 2, false, false, "Snap again", false },
        { 2, true, true, "Snap again (capturing...)", true },
        { 0, true, true, "Snap again (capturing...)", false },
    };
    ConfigPanel panel;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mode) + (c.on ? " on" : " off") + (c.capturing ? " capturing" : ""));
        panel.setAutoGainTick (c.on);
        panel.setAutoGainState (c.mode, c.capturing);
        const auto& menu = panel.getMenu();
        EXPECT_EQ (find (menu, ConfigPanel::autoGainId).ticked, c.on);
        for (int m = 0; m < 3; ++m)
            EXPECT_EQ (find (menu, ConfigPanel::trackId + m).ticked, m == c.mode);
        const auto snap = find (menu, ConfigPanel::snapAgainId);
        EXPECT_EQ (snap.text, c.snapText);
        EXPECT_EQ (snap.enabled, c.snapEnabled);
        EXPECT_FALSE (snap.ticked);
    }
}

TEST_F (ConfigPanelTest, WindowSizeTickFollowsTheIndexOnly)
{
    ConfigPanel panel;
    const char* labels[] = { "50%", "75%", "100%", "125%", "150%", "200%" };
    for (int tick = -1; tick < ConfigPanel::sizeCount; ++tick)
    {
        panel.setSizeTickIndex (tick);
        for (int i = 0; i < ConfigPanel::sizeCount; ++i)
        {
            const auto item = find (panel.getMenu(), ConfigPanel::firstSizeId + i);
            EXPECT_EQ (item.text, labels[i]);
            EXPECT_EQ (item.ticked, i == tick) << tick << " " << i;
        }
    }
}

TEST_F (ConfigPanelTest, ChoicesLeaveRequestsWithTheirValuesOrActAtOnce)
{
    ConfigPanel panel;
    auto& r = panel.requests();

    panel.handleMenuResult (ConfigPanel::firstSizeId + 4);
    EXPECT_TRUE (r.scaleRequested);
    EXPECT_FLOAT_EQ (r.requestedScale, 1.5f);
    EXPECT_EQ (panel.getSizeTickIndex(), -1); // ticked only once the editor has that scale

    panel.handleMenuResult (ConfigPanel::snapId);
    panel.handleMenuResult (ConfigPanel::staticId); // the last choice before the timer wins
    EXPECT_TRUE (r.modeRequested);
    EXPECT_EQ (r.requestedMode, 1);

    panel.handleMenuResult (ConfigPanel::cpuId); // already on the CPU: still a request
    EXPECT_TRUE (r.engineRequested);
    EXPECT_FALSE (r.requestedGpu);
    panel.handleMenuResult (ConfigPanel::gpuId);
    EXPECT_TRUE (r.requestedGpu);

    // Remember Engine asks for the opposite of its tick, and the tick waits for the editor.
    panel.handleMenuResult (ConfigPanel::rememberEngineId);
    EXPECT_TRUE (r.rememberEngineRequested);
    EXPECT_FALSE (r.requestedRememberEngine);
    EXPECT_TRUE (find (panel.getMenu(), ConfigPanel::rememberEngineId).ticked);
    panel.setRememberTick (false);
    panel.handleMenuResult (ConfigPanel::rememberEngineId);
    EXPECT_TRUE (r.requestedRememberEngine);

    panel.handleMenuResult (ConfigPanel::autoGainId);
    panel.handleMenuResult (ConfigPanel::snapAgainId);
    panel.handleMenuResult (ConfigPanel::aboutId);
    EXPECT_TRUE (r.autoGainToggleRequested);
    EXPECT_TRUE (r.snapAgainRequested);
    EXPECT_TRUE (r.aboutRequested);

    // Show values acts on the panel itself; twice returns to where it was.
    for (const bool expected : { true, false })
    {
        panel.handleMenuResult (ConfigPanel::showValuesId);
        EXPECT_EQ (panel.getShowValues(), expected);
        EXPECT_EQ (find (panel.getMenu(), ConfigPanel::showValuesId).ticked, expected);
    }

    // Dismissing the menu asks for nothing.
    ConfigPanel quiet;
    quiet.handleMenuResult (0);
    const auto& q = quiet.requests();
    EXPECT_FALSE (q.aboutRequested || q.modeRequested || q.snapAgainRequested || q.scaleRequested
                  || q.engineRequested || q.rememberEngineRequested || q.autoGainToggleRequested);
}

TEST_F (ConfigPanelTest, PresetsFolderOpensOnlyWhenItExistsAndTheWebSiteAlways)
{
    const auto root = juce::File::createTempFile ("config-root");
    root.createDirectory();
    aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);
    juce::StringArray launched;
    aureline::platform::SystemLauncher::ScopedHandler handler ([&] (const juce::String& a) { launched.add (a); return true; });

    ConfigPanel panel;
    panel.handleMenuResult (ConfigPanel::openPresetsId);
    EXPECT_TRUE (launched.isEmpty());

    const auto folder = Service::PresetManager::defaultPresetDirectory();
    ASSERT_TRUE (folder.createDirectory());
    panel.handleMenuResult (ConfigPanel::openPresetsId);
    ASSERT_EQ (launched.size(), 1);
    EXPECT_EQ (juce::URL (launched[0]).getLocalFile(), folder);

    panel.handleMenuResult (ConfigPanel::webSiteId);
    ASSERT_EQ (launched.size(), 2);
    EXPECT_EQ (launched[1], ConfigPanel::webSiteAddress());
    root.deleteRecursively();
}

TEST_F (ConfigPanelTest, AMenuOpenWhenThePanelGoesAwayAnswersNobody)
{
    aureline::test::OnScreenWindow window (200, 200);
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        auto panel = std::make_unique<ConfigPanel>();
        window.content().addAndMakeVisible (*panel);
        panel->setBounds (150, 0, 30, 30);
        panel->buttonClicked (&panel->getConfigButton());
        // The menu is really up: a modal window of its own on the desktop. (It is judged at once:
        // a menu closes itself when another process's window takes the focus, which on a shared
        // test display can happen at any moment.)
        auto* open = juce::Component::getCurrentlyModalComponent();
        ASSERT_NE (open, nullptr) << "cycle " << cycle << ": the menu did not open";
        EXPECT_TRUE (open->isOnDesktop());
        EXPECT_TRUE (open->isVisible());
        aureline::test::pumpMessages (5);
        panel.reset();
        aureline::test::pumpMessages (5);
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "cycle " << cycle;
    }
    EXPECT_FALSE (juce::PopupMenu::dismissAllActiveMenus());
}

// The cog's menu in an editor shown at 50, 100 and 200 %: drawn at 100 % or more, and its Auto Gain
// and Window Size submenus open beside it, not over its first letters.
TEST_F (ConfigPanelTest, MenusStayReadableAndSubmenusOpenBesideTheirMenu)
{
    aureline::test::OnScreenWindow window (760, 800);
    juce::Component content; // the editor's scaled content
    window.content().addAndMakeVisible (content);
    content.setBounds (0, 0, 347, 375);
    ConfigPanel panel;
    content.addAndMakeVisible (panel);
    panel.setBounds (317, 0, 30, 30);

    const auto otherMenu = [] (const juce::Component* menu) -> juce::Component* {
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            if (auto* c = juce::Desktop::getInstance().getComponent (i); c != menu && c->getName() == "menu" && c->isVisible())
                return c;
        return nullptr;
    };

    for (const float scale : { 0.5f, 1.0f, 2.0f })
        for (const int downs : { 2, 3 }) // "Auto Gain", "Window Size"
        {
            SCOPED_TRACE (juce::String (scale) + ", submenu " + juce::String (downs - 1));
            content.setTransform (juce::AffineTransform::scale (scale));
            panel.buttonClicked (&panel.getConfigButton());
            auto* open = juce::Component::getCurrentlyModalComponent();
            ASSERT_NE (open, nullptr);
            EXPECT_NEAR (juce::Component::getApproximateScaleFactorForComponent (open), std::max (1.0f, scale), 0.001f);

            for (int i = 0; i < downs; ++i)
                open->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
            open->keyPressed (juce::KeyPress (juce::KeyPress::rightKey));
            auto* sub = otherMenu (open);
            ASSERT_NE (sub, nullptr) << "the submenu did not open";
            EXPECT_NEAR (juce::Component::getApproximateScaleFactorForComponent (sub), std::max (1.0f, scale), 0.001f);
            EXPECT_FALSE (sub->getScreenBounds().intersects (open->getScreenBounds()))
                << sub->getScreenBounds().toString() << " over " << open->getScreenBounds().toString();

            juce::PopupMenu::dismissAllActiveMenus();
            aureline::test::pumpMessages (5);
        }
}
