#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/GuiTestSupport.h"
#include "ui/components/SmoothImage.h"

using Gui::reduceByAreaAverage;
using Gui::SmoothImage;

namespace
{
    // One-pixel black and white columns: the finest detail a picture can hold.
    juce::Image stripes (int width, int height, juce::Image::PixelFormat format = juce::Image::ARGB)
    {
        juce::Image image (format, width, height, false);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixelAt (x, y, x % 2 == 0 ? juce::Colours::black : juce::Colours::white);
        return image;
    }

    float meanBrightness (const juce::Image& image)
    {
        double sum = 0.0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                sum += image.getPixelAt (x, y).getBrightness();
        return static_cast<float> (sum / (image.getWidth() * image.getHeight()));
    }

    // Brightest minus darkest pixel: what is left of the stripes after a reduction.
    float contrast (const juce::Image& image)
    {
        float lo = 1.0f, hi = 0.0f;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const float b = image.getPixelAt (x, y).getBrightness();
                lo = std::min (lo, b);
                hi = std::max (hi, b);
            }
        return hi - lo;
    }
}

TEST (SmoothImage, AReductionAveragesWhatEachPixelCoversAndKeepsTheMeanAtAnyRatio)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const struct { int w, h, toW, toH; juce::Image::PixelFormat format; } cases[] = {
        { 64, 16, 16, 4, juce::Image::ARGB }, // whole factors: every pixel the exact mean
        { 64, 16, 32, 8, juce::Image::RGB },
        { 100, 30, 37, 11, juce::Image::ARGB }, // fractional footprints
        { 832, 827, 174, 173, juce::Image::ARGB }, // the background at 50 %
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " -> " + juce::String (c.toW));
        const auto source = stripes (c.w, c.h, c.format);
        const auto reduced = reduceByAreaAverage (source, c.toW, c.toH);
        ASSERT_EQ (reduced.getWidth(), c.toW);
        ASSERT_EQ (reduced.getHeight(), c.toH);
        EXPECT_NEAR (meanBrightness (reduced), meanBrightness (source), 0.01f);
        if (c.w % c.toW == 0 && (c.w / c.toW) % 2 == 0)
            EXPECT_LT (contrast (reduced), 0.01f);
        else
            // A pixel covering 2.7 columns holds 1 to 1.7 of them in white: never a whole stripe.
            EXPECT_LT (contrast (reduced), 0.3f);
    }
}

TEST (SmoothImage, TransparentPixelsAddNoColourAndNothingIsEnlarged)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // Red beside fully transparent: half-covered red, not a darker red.
    juce::Image image (juce::Image::ARGB, 4, 2, true);
    for (int y = 0; y < 2; ++y)
    {
        image.setPixelAt (0, y, juce::Colours::red);
        image.setPixelAt (2, y, juce::Colours::red);
    }
    const auto reduced = reduceByAreaAverage (image, 2, 1);
    for (int x = 0; x < 2; ++x)
    {
        const auto p = reduced.getPixelAt (x, 0);
        EXPECT_NEAR (p.getAlpha(), 128, 1);
        EXPECT_NEAR (p.getRed(), 255, 2);
        EXPECT_EQ (p.getGreen(), 0);
    }

    // Sizes that are not smaller both ways, and a null picture, come back as they were.
    const auto source = stripes (10, 10);
    for (const auto size : { juce::Point<int> (10, 10), juce::Point<int> (20, 5), juce::Point<int> (5, 20), juce::Point<int> (0, 3) })
        EXPECT_TRUE (reduceByAreaAverage (source, size.x, size.y) == source) << size.toString();
    EXPECT_FALSE (reduceByAreaAverage ({}, 3, 3).isValid());
}

// What the drawn picture looks like where the graphics context scales it down (to 30 %): JUCE's own
// drawing samples four neighbours, at a phase that drifts along the row, and turns the stripes
// into bands of black and white that the reduced picture cannot hold.
TEST (SmoothImage, DrawnReducedItShowsNoAliasingWhereAPlainDrawDoes)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const auto source = stripes (60, 60);
    const auto drawAtQuarter = [&source] (bool smooth, SmoothImage& picture)
    {
        juce::Image target (juce::Image::ARGB, 18, 18, true);
        juce::Graphics g (target);
        g.addTransform (juce::AffineTransform::scale (0.3f));
        if (smooth)
            picture.drawWithin (g, { 0.0f, 0.0f, 60.0f, 60.0f }, juce::RectanglePlacement::stretchToFit);
        else
            g.drawImage (source, { 0.0f, 0.0f, 60.0f, 60.0f }, juce::RectanglePlacement::stretchToFit);
        return target;
    };

    SmoothImage picture (source);
    const auto plain = drawAtQuarter (false, picture);
    const auto smooth = drawAtQuarter (true, picture);
    EXPECT_GT (contrast (plain), 0.5f) << "JUCE's own drawing no longer aliases: this test shows nothing";
    // A screen pixel covers 3.3 columns, 1.3 to 2 of them white.
    EXPECT_LT (contrast (smooth), 0.25f);
    EXPECT_NEAR (meanBrightness (smooth), 0.5f, 0.03f);

    // The copy at that size is made once and reused by the repaints that follow.
    const auto made = picture.getReducedCopy();
    ASSERT_EQ (made.getWidth(), 18);
    drawAtQuarter (true, picture);
    EXPECT_TRUE (picture.getReducedCopy() == made);

    // Drawn larger than it is, it keeps no copy; a new picture drops the old one's copy.
    juce::Image big (juce::Image::ARGB, 128, 128, true);
    juce::Graphics g (big);
    picture.drawWithin (g, { 0.0f, 0.0f, 128.0f, 128.0f }, juce::RectanglePlacement::stretchToFit);
    EXPECT_FALSE (picture.getReducedCopy().isValid());
    drawAtQuarter (true, picture);
    picture.setImage (stripes (32, 32));
    EXPECT_FALSE (picture.getReducedCopy().isValid());
}
