#include <gtest/gtest.h>

#include <AurelineAssets.h>

#include "tests/support/GuiTestSupport.h"
#include "ui/EditorWarmUp.h"
#include "ui/EmbeddedTypeface.h"

using Gui::EmbeddedTypefaceSlots;
using Gui::TypefaceWeight;

// What the first editor of the process would wait for is made a moment after the processor's
// look-and-feel (which holds the warm-up) was: the typefaces of its first frame (the first of them
// reads every system font folder) and the background, kept in the image cache. A processor gone
// before (a host that only scans) leaves nothing made.
TEST (EditorWarmUp, MakesTheFirstFramesTypefacesAndBackgroundAMomentLaterUnlessItWentBefore)
{
    juce::ScopedJuceInitialiser_GUI juce;
    EmbeddedTypefaceSlots::releaseAll();
    const auto backgroundKey = static_cast<juce::int64> (reinterpret_cast<juce::pointer_sized_int> (AurelineAssets::bk_png));
    {
        const Gui::EditorWarmUp gone;
    }
    aureline::test::pumpMessages (Gui::EditorWarmUp::delayMs + 500);
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::medium));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::bold));
    EXPECT_FALSE (juce::ImageCache::getFromHashCode (backgroundKey).isValid());

    const Gui::EditorWarmUp warmUp;
    ASSERT_TRUE (aureline::test::pumpUntil ([&warmUp] { return warmUp.isDone(); }, 20000));
    EXPECT_TRUE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::medium));
    EXPECT_TRUE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::bold));
    EXPECT_FALSE (EmbeddedTypefaceSlots::isLoaded (TypefaceWeight::regular));
    // Still there when the cache lets go of what nobody holds.
    juce::ImageCache::releaseUnusedImages();
    EXPECT_TRUE (juce::ImageCache::getFromHashCode (backgroundKey).isValid());
}
