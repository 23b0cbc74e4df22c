#include <gtest/gtest.h>

#include <AurelineAssets.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/GuiTestSupport.h"

// Every embedded item reads back through the reader the editor uses for it.

TEST (EmbeddedAssets, PicturesDecodeAtTheirSizes)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const struct { const char* name; const char* data; int size; int w, h; } pictures[] = {
        { "bk.png", AurelineAssets::bk_png, AurelineAssets::bk_pngSize, 832, 827 },
        { "quality_lite.png", AurelineAssets::quality_lite_png, AurelineAssets::quality_lite_pngSize, 240, 60 },
        { "quality_pro.png", AurelineAssets::quality_pro_png, AurelineAssets::quality_pro_pngSize, 240, 60 },
        { "about_logo.png", AurelineAssets::about_logo_png, AurelineAssets::about_logo_pngSize, 600, 472 },
    };
    for (const auto& p : pictures)
    {
        SCOPED_TRACE (p.name);
        const auto image = juce::ImageCache::getFromMemory (p.data, p.size);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), p.w);
        EXPECT_EQ (image.getHeight(), p.h);
    }
}

TEST (EmbeddedAssets, DrawingsParseOnTheirCanvases)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const struct { const char* name; const char* data; int size; float w, h; } drawings[] = {
        { "PowerButton", AurelineAssets::PowerButton_svg, AurelineAssets::PowerButton_svgSize, 24, 26 },
        { "PowerButtonOver", AurelineAssets::PowerButtonOver_svg, AurelineAssets::PowerButtonOver_svgSize, 24, 26 },
        { "PowerButtonOn", AurelineAssets::PowerButtonOn_svg, AurelineAssets::PowerButtonOn_svgSize, 24, 26 },
        { "PowerButtonOnOver", AurelineAssets::PowerButtonOnOver_svg, AurelineAssets::PowerButtonOnOver_svgSize, 24, 26 },
        { "ConfigButton", AurelineAssets::ConfigButton_svg, AurelineAssets::ConfigButton_svgSize, 20, 30 },
        { "ConfigButtonOver", AurelineAssets::ConfigButtonOver_svg, AurelineAssets::ConfigButtonOver_svgSize, 20, 30 },
    };

    // All six side by side at 200 % on the panel's wood colour, for a look at the artifact.
    juce::Image sheet (juce::Image::ARGB, 6 * 64, 72, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (0xff6b4527));
    int x = 0;
    for (const auto& d : drawings)
    {
        SCOPED_TRACE (d.name);
        const auto drawable = juce::Drawable::createFromImageData (d.data, static_cast<size_t> (d.size));
        ASSERT_NE (drawable, nullptr);
        const auto* composite = dynamic_cast<const juce::DrawableComposite*> (drawable.get());
        ASSERT_NE (composite, nullptr);
        EXPECT_EQ (composite->getContentArea(), juce::Rectangle<float> (0, 0, d.w, d.h));
        EXPECT_FALSE (drawable->getDrawableBounds().isEmpty());   // something is drawn
        drawable->drawWithin (g, juce::Rectangle<float> (static_cast<float> (x) + 8.0f, 6.0f, d.w * 2.0f, d.h * 2.0f),
                              juce::RectanglePlacement::centred, 1.0f);
        x += 64;
    }
    aureline::test::saveSnapshot (sheet, "drawings-200");
}

TEST (EmbeddedAssets, LayoutDescriptionParsesToTheKnobPlacement)
{
    const auto text = juce::String::fromUTF8 (AurelineAssets::layout_json, AurelineAssets::layout_jsonSize);
    const auto layout = juce::JSON::parse (text);
    ASSERT_TRUE (layout.isObject());
    EXPECT_EQ (static_cast<int> (layout["source_image_size"]["w"]), 1000);
    EXPECT_EQ (static_cast<int> (layout["source_image_size"]["h"]), 994);
    EXPECT_EQ (static_cast<int> (layout["knob"]["cx"]), 501);
    EXPECT_EQ (static_cast<int> (layout["knob"]["cy"]), 504);
    EXPECT_EQ (static_cast<int> (layout["knob"]["size"]), 388);
    EXPECT_EQ (static_cast<int> (layout["filmstrip"]["knob_frames"]), 65);
}
