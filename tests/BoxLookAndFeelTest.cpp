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
            // The box's text takes the system's sans-serif face where Arial is missing (a stand-in
            // for a missing family has no descent, and typed names lost their descenders).
            const auto boxFace = juce::Font::findAllTypefaceNames().contains ("Arial") ? juce::String ("Arial")
                                                                                    : juce::Font::getDefaultSansSerifFontName();
            const struct { juce::Font font; juce::String face; } fonts[] = {
                { u.look.getPopupMenuFont(), "Arial" },
                { u.look.getComboBoxFont (box), boxFace },
            };
            for (const auto& f : fonts)
            {
                EXPECT_EQ (f.font.getTypefaceName(), f.face);
                EXPECT_EQ (f.font.getTypefaceStyle(), "Regular");
                EXPECT_FLOAT_EQ (f.font.getHeight(), 14.0f);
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
