#include <gtest/gtest.h>

#include "core/state/PresetManager.h"
#include "platform/SpecialFolders.h"
#include "tests/support/TreeOnlyProcessor.h"
#include "ui/BoxLookAndFeel.h"
#include "ui/panels/ConfigPanel.h"
#include "ui/panels/PresetPanel.h"

TEST (BoxLookAndFeelTest, TheMenusAndThePresetListShareItsFontAndTheDarkPopupColours)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    const auto root = juce::File::createTempFile ("box-look-root");
    root.createDirectory();
    {
        aureline::platform::SpecialFolders::ScopedRoot scopedRoot (root);
        aureline::test::TreeOnlyProcessor processor;
        Service::PresetManager presets (processor.apvts);
        Gui::ConfigPanel config;
        Gui::PresetPanel bar (presets);

        // The configuration menu (and the auto-gain mode menu, which borrows it) and the preset
        // box's list, which opens with the box's look-and-feel.
        auto& box = bar.getPresetBox();
        const struct { const char* who; juce::LookAndFeel& look; } users[] = {
            { "configuration menu", config.getMenuLookAndFeel() },
            { "preset box", box.getLookAndFeel() },
        };
        for (const auto& u : users)
        {
            SCOPED_TRACE (u.who);
            ASSERT_NE (dynamic_cast<Gui::BoxLookAndFeel*> (&u.look), nullptr);
            for (const auto& font : { u.look.getPopupMenuFont(), u.look.getComboBoxFont (box) })
            {
                EXPECT_EQ (font.getTypefaceName(), "Arial");
                EXPECT_EQ (font.getTypefaceStyle(), "Regular");
                EXPECT_FLOAT_EQ (font.getHeight(), 14.0f);
            }
            const struct { int id; juce::uint32 colour; } colours[] = {
                { juce::PopupMenu::backgroundColourId, 0xff171717 },
                { juce::PopupMenu::textColourId, 0xffb3afa7 },
                { juce::PopupMenu::highlightedTextColourId, 0xffffffff },
                { juce::PopupMenu::highlightedBackgroundColourId, 0xff504c49 },
            };
            for (const auto& c : colours)
                EXPECT_EQ (u.look.findColour (c.id).getARGB(), c.colour) << juce::String::toHexString (c.id);
        }
        // Two owners, two instances: neither outlives the other's colours.
        EXPECT_NE (&users[0].look, &users[1].look);
    }
    root.deleteRecursively();
}
