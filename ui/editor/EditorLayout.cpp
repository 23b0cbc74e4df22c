#include "ui/editor/EditorLayout.h"

#include <AurelineAssets.h>

#include "ui/editor/EditorGeometry.h"

namespace Gui
{

namespace
{
    int readInt (const juce::var& group, const char* key, int fallback)
    {
        const auto* object = group.getDynamicObject();
        if (object == nullptr || ! object->hasProperty (key))
            return fallback;
        return static_cast<int> (object->getProperty (key));
    }

    // A group that is missing or is not an object leaves its fields alone.
    bool isObject (const juce::var& value) { return value.getDynamicObject() != nullptr && ! value.isArray(); }
}

EditorLayout EditorLayout::parse (const juce::String& jsonText)
{
    EditorLayout layout;
    const auto root = juce::JSON::parse (jsonText);
    if (! isObject (root))
        return layout;

    if (const auto image = root["source_image_size"]; isObject (image))
    {
        layout.sourceWidth = readInt (image, "w", 0);
        layout.sourceHeight = readInt (image, "h", 0);
    }
    if (const auto box = root["wood_box"]; isObject (box))
    {
        layout.woodBoxX = readInt (box, "x", 0);
        layout.woodBoxY = readInt (box, "y", 0);
        layout.woodBoxWidth = readInt (box, "w", 0);
        layout.woodBoxHeight = readInt (box, "h", 0);
    }
    if (const auto knob = root["knob"]; isObject (knob))
    {
        layout.knobCentreX = readInt (knob, "cx", 0);
        layout.knobCentreY = readInt (knob, "cy", 0);
        layout.knobSize = readInt (knob, "size", 0);
    }
    if (const auto filmstrip = root["filmstrip"]; isObject (filmstrip))
        layout.knobFrames = readInt (filmstrip, "knob_frames", 65);
    return layout;
}

EditorLayout EditorLayout::readEmbedded()
{
    return parse (juce::String::fromUTF8 (AurelineAssets::layout_json, AurelineAssets::layout_jsonSize));
}

juce::Rectangle<int> EditorLayout::knobBounds (int baseHeight) const
{
    // A zero picture height would divide by zero below; such a description places no knob.
    if (sourceWidth <= 0 || knobSize <= 0 || sourceHeight <= 0)
        return {};

    const int top = EditorGeometry::topStripHeight (baseHeight);
    const float k = static_cast<float> (EditorGeometry::logicalWidth) / static_cast<float> (sourceWidth);
    const int side = juce::roundToInt (static_cast<float> (knobSize) * k);
    const int x = juce::roundToInt (static_cast<float> (knobCentreX) * k) - side / 2;
    const float vertical = static_cast<float> (baseHeight - top) / static_cast<float> (sourceHeight);
    const int y = top + juce::roundToInt (vertical * static_cast<float> (knobCentreY)) - side / 2;
    return { x, y, side, side };
}

} // namespace Gui
