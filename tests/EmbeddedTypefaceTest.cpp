#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/EmbeddedTypeface.h"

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

