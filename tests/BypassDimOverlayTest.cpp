#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/overlays/BypassDimOverlay.h"

TEST (BypassDimOverlay, TextHeightFollowsTheSmallerSideWithAFloor)
{
    const struct { float w, h, expected; } cases[] = {
        { 347.0f, 345.0f, 34.5f },     // h * 0.1 below w * 0.16 and above w * 0.055
        { 100.0f, 400.0f, 16.0f },     // w * 0.16 is the smaller
        { 400.0f, 100.0f, 22.0f },     // floor of w * 0.055 over h * 0.1 = 10
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (Gui::BypassDimOverlay::textHeightFor (c.w, c.h), c.expected) << c.w << " x " << c.h;
}

#include "tests/support/GuiTestSupport.h"

TEST (BypassDimOverlayOnScreen, DimsSwallowsClicksAndSlantsItsLettering)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juce;
    aureline::test::OnScreenWindow window (347, 375);
    juce::TextButton control ("under");
    int clicks = 0;
    control.onClick = [&] { ++clicks; };
    control.setBounds (20, 300, 100, 40);
    window.content().addAndMakeVisible (control);
    Gui::BypassDimOverlay dim;
    dim.setBounds (0, 30, 347, 345);
    window.content().addAndMakeVisible (dim);

    const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    window.click ({ 70, 320 }, left);
    EXPECT_EQ (clicks, 0);
    dim.setVisible (false);
    window.click ({ 70, 320 }, left);
    EXPECT_EQ (clicks, 1);
    dim.setVisible (true);

    const auto shot = dim.createComponentSnapshot (dim.getLocalBounds(), true, 1.0f);
    aureline::test::saveSnapshot (shot, "bypass-dim");
    EXPECT_EQ (shot.getPixelAt (4, 4).getARGB(), 0x99000000u);
    EXPECT_EQ (shot.getPixelAt (342, 340).getARGB(), 0x99000000u);

    // The lettering (34.5 high) sits on the centre line, and nothing white lies outside it.
    int firstRow = -1, outside = 0;
    for (int y = 0; y < 345; ++y)
        for (int x = 0; x < 347; ++x)
            if (shot.getPixelAt (x, y).getBrightness() > 0.8f)
            {
                if (std::abs (y - 172) > 30)
                    ++outside;
                else if (firstRow < 0)
                    firstRow = y;
            }
    EXPECT_EQ (outside, 0);
    ASSERT_GE (firstRow, 172 - 30);

    // The shear tilts the first letter's upright: its left edge lies further right at the top of
    // the capitals than 18 rows lower (0.22 x 18 = about 4 pixels).
    auto leftEdge = [&] (int fromRow)
    {
        int edge = 347;
        for (int y = fromRow; y < fromRow + 4; ++y)
            for (int x = 0; x < edge; ++x)
                if (shot.getPixelAt (x, y).getBrightness() > 0.8f)
                    edge = x;
        return edge;
    };
    EXPECT_GE (leftEdge (firstRow + 1) - leftEdge (firstRow + 19), 2);
}
