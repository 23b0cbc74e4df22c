#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/GuiTestSupport.h"
#include "ui/EmbeddedTypeface.h"
#include "ui/TypefaceWarmUp.h"

using Gui::EmbeddedTypefaceSlots;
using Gui::TypefaceWeight;

TEST (EmbeddedTypeface, EachWeightIsMadeOnceOnFirstUseAndOnlyThatWeight)
{
    juce::ScopedJuceInitialiser_GUI juce;
    EmbeddedTypefaceSlots::releaseAll();

    const auto medium = Gui::getEmbeddedTypeface (TypefaceWeight::medium);
    ASSERT_NE (medium, nullptr);
    EXPECT_TRUE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::medium));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::regular));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::bold));
    // A second editor gets the very same object.
    EXPECT_EQ (Gui::getEmbeddedTypeface (TypefaceWeight::medium), medium);

    const struct { TypefaceWeight weight; const char* style; } weights[] = {
        { TypefaceWeight::regular, "Regular" }, { TypefaceWeight::medium, "Medium" }, { TypefaceWeight::bold, "Bold" },
    };
    for (const auto& w : weights)
    {
        const auto typeface = Gui::getEmbeddedTypeface (w.weight);
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), "Inter");
        EXPECT_EQ (typeface->getStyle(), w.style);
        const auto font = Gui::getEmbeddedFont (w.weight, 12.0f);
        EXPECT_FLOAT_EQ (font.getHeight(), 12.0f);
        EXPECT_EQ (font.getTypefacePtr(), typeface);
    }
}

// The typefaces of an editor's first frame are made a moment after the processor's look-and-feel
// (which holds the warm-up) was: making the first of them reads every system font folder, which
// the first editor then no longer waits for. A processor gone before (a host that only scans)
// leaves nothing made.
TEST (EmbeddedTypeface, AWarmUpMakesTheFirstFramesWeightsAMomentLaterUnlessItWentBefore)
{
    juce::ScopedJuceInitialiser_GUI juce;
    EmbeddedTypefaceSlots::releaseAll();
    {
        const Gui::TypefaceWarmUp gone;
    }
    aureline::test::pumpMessages (Gui::TypefaceWarmUp::delayMs + 500);
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::medium));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::bold));

    const Gui::TypefaceWarmUp warmUp;
    EXPECT_TRUE (aureline::test::pumpUntil ([] { return EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::medium)
                                                        && EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::bold); }, 20000));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::regular));
}
