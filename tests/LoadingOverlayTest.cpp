#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/EditorGeometry.h"
#include "ui/overlays/LoadingOverlay.h"

namespace
{
using Gui::LoadingOverlay;

// Each tick is one 33 ms step of the overlay's clock, driven here by the test.
void tick (LoadingOverlay& overlay, int times = 1)
{
    for (int i = 0; i < times; ++i)
        overlay.advance();
}
}

TEST (LoadingOverlay, FadesInOverThirteenTicksAndOutOverThirteen)
{
    juce::ScopedJuceInitialiser_GUI juce;
    LoadingOverlay overlay;
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_FALSE (overlay.isAnimating());

    overlay.setLoading (true);
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_TRUE (overlay.isAnimating());
    EXPECT_EQ (overlay.getFade(), 0.0f);   // a paint before the first tick draws nothing

    tick (overlay);
    EXPECT_FLOAT_EQ (overlay.getFade(), 0.08f);
    EXPECT_FLOAT_EQ (overlay.getAngle(), 10.0f);
    tick (overlay, 11);
    EXPECT_LT (overlay.getFade(), 1.0f);
    tick (overlay);
    EXPECT_FLOAT_EQ (overlay.getFade(), 1.0f);   // 13 ticks, about 430 ms
    tick (overlay, 23);
    EXPECT_FLOAT_EQ (overlay.getAngle(), 0.0f);   // one turn in 36 ticks, wrapped into [0, 360)
    EXPECT_TRUE (overlay.isAnimating());          // the arc keeps turning while loading

    overlay.setLoading (false);
    EXPECT_TRUE (overlay.isVisible());
    tick (overlay, 12);
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_GT (overlay.getFade(), 0.0f);
    tick (overlay);
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_FALSE (overlay.isAnimating());         // the timer stops with the fade-out
    EXPECT_EQ (overlay.getFade(), 0.0f);
}

TEST (LoadingOverlay, RepeatedStatesChangeNothingAndLoadingDuringFadeOutRestartsFromZero)
{
    juce::ScopedJuceInitialiser_GUI juce;
    LoadingOverlay overlay;

    overlay.setLoading (false);   // while hidden: nothing, no timer
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_FALSE (overlay.isAnimating());

    overlay.setLoading (true);
    tick (overlay, 5);
    overlay.setLoading (true);    // already loading: no restart
    EXPECT_FLOAT_EQ (overlay.getFade(), 0.4f);
    EXPECT_FLOAT_EQ (overlay.getAngle(), 50.0f);

    overlay.setLoading (false);
    tick (overlay, 2);
    EXPECT_TRUE (overlay.isAnimating());
    overlay.setLoading (true);    // back during the fade-out: backdrop restarts from transparent
    EXPECT_EQ (overlay.getFade(), 0.0f);
    EXPECT_EQ (overlay.getAngle(), 0.0f);
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_TRUE (overlay.isAnimating());
}

// The "cannot load" words in the overlay the editor lays under its top strip, which is that size at
// every scale (the editor scales its whole content): every character shown, at its font's full
// height and width, the message above the advice, all inside the overlay.
TEST (LoadingOverlay, TheCannotLoadWordsFitWholeAndUnsqueezed)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto width = static_cast<float> (Gui::EditorGeometry::logicalWidth);
    const auto height = static_cast<float> (Gui::EditorGeometry::baseHeight - Gui::EditorGeometry::topStrip);
    const auto words = LoadingOverlay::layOutUnloadableWords (width, height);
    EXPECT_EQ (words[0].text, LoadingOverlay::unloadableMessage);
    EXPECT_EQ (words[1].text, LoadingOverlay::unloadableAdvice);

    std::array<juce::Rectangle<float>, 2> extents;
    for (size_t i = 0; i < words.size(); ++i)
    {
        const auto& w = words[i];
        SCOPED_TRACE (w.text);
        // The text set out on one line of its own font: the characters and widths to find.
        juce::GlyphArrangement free;
        free.addLineOfText (w.font, w.text, 0.0f, 0.0f);
        std::vector<const juce::PositionedGlyph*> expected, shown;
        for (const auto& glyph : free)
            if (! glyph.isWhitespace())
                expected.push_back (&glyph);
        for (const auto& glyph : w.glyphs)
            if (! glyph.isWhitespace())
                shown.push_back (&glyph);
        ASSERT_EQ (shown.size(), expected.size());
        for (size_t g = 0; g < shown.size(); ++g)
        {
            EXPECT_EQ (shown[g]->getCharacter(), expected[g]->getCharacter()) << g;
            EXPECT_NEAR (shown[g]->getBounds().getWidth(), expected[g]->getBounds().getWidth(), 0.01f) << g;
            EXPECT_FLOAT_EQ (shown[g]->getBounds().getHeight(), w.font.getHeight()) << g;
            extents[i] = g == 0 ? shown[g]->getBounds() : extents[i].getUnion (shown[g]->getBounds());
        }
        EXPECT_TRUE (juce::Rectangle<float> (width, height).contains (extents[i])) << extents[i].toString();
    }
    EXPECT_LE (extents[0].getBottom(), extents[1].getY());
}

// ---- on screen (Xvfb) --------------------------------------------------------------------

#include "tests/support/GuiTestSupport.h"

TEST (LoadingOverlayOnScreen, SwallowsClicksWhileVisibleAndDrawsBackdropArcAndText)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juce;
    aureline::test::OnScreenWindow window (347, 375);
    juce::TextButton control ("under");
    int clicks = 0;
    control.onClick = [&] { ++clicks; };
    control.setBounds (100, 100, 100, 40);
    window.content().addAndMakeVisible (control);
    LoadingOverlay overlay;
    overlay.setBounds (0, 0, 347, 375);
    window.content().addChildComponent (overlay);

    const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    window.click ({ 150, 120 }, left);
    EXPECT_EQ (clicks, 1);   // the click path itself works

    overlay.setLoading (true);
    window.click ({ 150, 120 }, left);
    EXPECT_EQ (clicks, 1);   // swallowed while showing, even at fade 0

    for (int i = 0; i < 13; ++i)
        overlay.advance();
    ASSERT_FLOAT_EQ (overlay.getFade(), 1.0f);
    const auto shot = overlay.createComponentSnapshot (overlay.getLocalBounds(), true, 1.0f);
    aureline::test::saveSnapshot (shot, "loading-overlay");

    EXPECT_EQ (shot.getPixelAt (5, 5).getARGB(), 0x99000000u);   // black at 0.6
    EXPECT_EQ (shot.getPixelAt (340, 370).getARGB(), 0x99000000u);
    // The arc starts at 130 degrees and spans 252: its middle is drawn, the gap is not.
    auto onRing = [&] (float degrees)
    {
        const float a = juce::degreesToRadians (degrees);
        return shot.getPixelAt (juce::roundToInt (173.5f + 24.0f * std::sin (a)),
                                juce::roundToInt (177.5f - 10.0f - 24.0f * std::cos (a)));
    };
    EXPECT_GT (onRing (256.0f).getBrightness(), 0.6f);
    EXPECT_EQ (onRing (76.0f).getARGB(), 0x99000000u);
    int textPixels = 0;
    for (int y = 187 + 26; y < 187 + 46; ++y)
        for (int x = 113; x < 233; ++x)
            textPixels += shot.getPixelAt (x, y).getBrightness() > 0.5f ? 1 : 0;
    EXPECT_GT (textPixels, 40);   // "Loading..."

    overlay.setLoading (false);
    for (int i = 0; i < 13; ++i)
        overlay.advance();
    ASSERT_FALSE (overlay.isVisible());
    window.click ({ 150, 120 }, left);
    EXPECT_EQ (clicks, 2);   // gone: the control works again
}
