#pragma once

#include <juce_core/juce_core.h>

namespace Gui
{

/** The numbers of the editor's logical space and its scale rules, shared by the editor, its
    timer steps and the tests. */
struct EditorGeometry
{
    static constexpr int logicalWidth = 347;
    static constexpr int topStrip = 30;
    static constexpr int bodyHeight = 345;
    static constexpr int baseHeight = bodyHeight + topStrip;
    static constexpr float minimumScale = 0.5f;
    static constexpr float maximumScale = 3.0f;
    static constexpr int minimumWidth = logicalWidth / 2;
    static constexpr int minimumHeight = baseHeight / 2;
    static constexpr int maximumWidth = logicalWidth * 3;
    static constexpr int maximumHeight = baseHeight * 3;
    /** A size within this many pixels of a target counts as that target. */
    static constexpr int sizeTolerance = 2;
    static constexpr juce::uint32 aspectSnapDelayMs = 400;
    static constexpr juce::uint32 scaleSaveDelayMs = 1000;

    static int topStripHeight (int height) noexcept { return juce::jmin (topStrip, height); }

    /** The window size for a scale, each side rounded halves to even as the products in float. */
    static int widthFor (float scale) noexcept { return juce::roundToInt (scale * static_cast<float> (logicalWidth)); }
    static int heightFor (float scale, int height = baseHeight) noexcept
    {
        return juce::roundToInt (static_cast<float> (height) * scale);
    }

    /** The scale an editor starts with: the processor's, or the stored preference when the
        processor's is 0 or less; a positive result is brought into range, anything else (a NaN
        from either side too) is 1. */
    static float startScale (float processorScale, float preferredScale) noexcept
    {
        float s = processorScale;
        if (s <= 0.0f)
            s = preferredScale;
        if (s > 0.0f)
            return juce::jlimit (minimumScale, maximumScale, s);
        return 1.0f;
    }
};

} // namespace Gui
