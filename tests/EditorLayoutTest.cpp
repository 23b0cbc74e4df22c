#include <gtest/gtest.h>

#include "ui/editor/EditorLayout.h"

using Gui::EditorLayout;

TEST (EditorLayout, ShippedDescriptionPlacesTheKnobOnTheBody)
{
    const auto layout = EditorLayout::readEmbedded();
    EXPECT_EQ (layout.sourceWidth, 1000);
    EXPECT_EQ (layout.sourceHeight, 994);
    EXPECT_EQ (layout.knobFrames, 65);
    EXPECT_EQ (layout.knobBounds (375), juce::Rectangle<int> (107, 138, 135, 135));
}

TEST (EditorLayout, VariantsOfTheDescription)
{
    struct Case
    {
        const char* what;
        const char* json;
        int knobCentreX, knobCentreY, knobSize, knobFrames;
        juce::Rectangle<int> bounds;
    };
    const Case cases[] = {
        { "not JSON", "{ nope", 0, 0, 0, 65, {} },
        { "an array at the root", "[1, 2, 3]", 0, 0, 0, 65, {} },
        { "knob as an array", R"({"source_image_size": {"w": 1000, "h": 994}, "knob": [501, 504, 388]})", 0, 0, 0, 65, {} },
        { "filmstrip missing", R"({"source_image_size": {"w": 1000, "h": 994}, "knob": {"cx": 501, "cy": 504, "size": 388}})",
          501, 504, 388, 65, { 107, 138, 135, 135 } },
        { "fractions are cut toward zero", R"({"source_image_size": {"w": 1000.9, "h": 994.9}, "knob": {"cx": 501.7, "cy": 504.99, "size": 388.5}, "filmstrip": {"knob_frames": 12.9}})",
          501, 504, 388, 12, { 107, 138, 135, 135 } },
        { "missing member reads 0", R"({"source_image_size": {"w": 1000, "h": 994}, "knob": {"size": 388}, "filmstrip": {}})",
          0, 0, 388, 65, { -67, -37, 135, 135 } },
        // The vertical factor divides by the picture's height: without one there is no knob.
        { "zero picture height", R"({"source_image_size": {"w": 1000, "h": 0}, "knob": {"cx": 501, "cy": 504, "size": 388}})",
          501, 504, 388, 65, {} },
        { "zero knob size", R"({"source_image_size": {"w": 1000, "h": 994}, "knob": {"cx": 501, "cy": 504, "size": 0}})",
          501, 504, 0, 65, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto layout = EditorLayout::parse (c.json);
        EXPECT_EQ (layout.knobCentreX, c.knobCentreX);
        EXPECT_EQ (layout.knobCentreY, c.knobCentreY);
        EXPECT_EQ (layout.knobSize, c.knobSize);
        EXPECT_EQ (layout.knobFrames, c.knobFrames);
        EXPECT_EQ (layout.knobBounds (375), c.bounds);
    }
}
