#include "ui/components/PillButton.h"

#include "ui/EmbeddedTypeface.h"

namespace Gui
{

namespace
{
    constexpr float labelFontHeight = 9.0f;
    constexpr float valueFontHeight = 8.5f;
    constexpr float dotGrowForHit = 3.0f;

    juce::uint8 alphaByte (float alpha)
    {
        if (alpha <= 0.0f)
            return 0;
        if (alpha >= 1.0f)
            return 255;
        return static_cast<juce::uint8> (juce::roundToInt (alpha * 255.0f));
    }

    juce::Colour withAlphaTimes (juce::Colour c, float factor)
    {
        return c.withAlpha (static_cast<juce::uint8> (juce::jmin (255, juce::roundToInt (static_cast<float> (c.getAlpha()) * factor))));
    }

    float rightEdge (const juce::GlyphArrangement& glyphs)
    {
        return glyphs.getNumGlyphs() > 0 ? glyphs.getBoundingBox (0, -1, true).getRight() : 0.0f;
    }
}

PillButton::PillButton (const juce::String& name) : juce::Button (name) {}

bool PillButton::hitInnerArea (juce::Point<float> point) const
{
    if (inner.state == InnerArea::none || ! inner.onInnerClick || ! isEnabled())
        return false;
    if (! (inner.bounds.getWidth() > 0.0f && inner.bounds.getHeight() > 0.0f))
        return false;
    return inner.bounds.expanded (dotGrowForHit).contains (point);
}

void PillButton::setInnerAreaHover (bool shouldHover)
{
    if (shouldHover == inner.hover)
        return;
    inner.hover = shouldHover;
    setMouseCursor (shouldHover ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
}

PillButton::TextBlock PillButton::layoutText()
{
    TextBlock block;
    const float w = juce::jmax (static_cast<float> (getWidth()) - 1.0f, 0.0f);
    const float h = juce::jmax (static_cast<float> (getHeight()) - 1.0f, 0.0f);
    block.width = w;
    block.labelGlyphs.addLineOfText (getEmbeddedFont (TypefaceWeight::bold, labelFontHeight), label, 0.0f, 0.0f);
    block.labelEnd = rightEdge (block.labelGlyphs);
    if (valueText.isNotEmpty())
    {
        block.valueGlyphs.addLineOfText (getEmbeddedFont (TypefaceWeight::medium, valueFontHeight), valueText, 0.0f, 0.0f);
        block.valueEnd = rightEdge (block.valueGlyphs);
        block.gap = 3.0f;
    }
    block.cy = h / 2.0f + 0.5f;

    if (inner.state != InnerArea::none && valueText.isNotEmpty())
    {
        const float d = 0.5f * valueFontHeight;
        const float spacing = 0.32f * valueFontHeight;
        const float total = block.labelEnd + block.gap + block.valueEnd + spacing + d;
        block.x0 = (w / 2.0f + 0.5f) - total / 2.0f;
        inner.bounds = { block.x0 + block.labelEnd + block.gap + block.valueEnd + spacing, block.cy - d / 2.0f, d, d };
    }
    else
    {
        const float total = block.labelEnd + block.gap + block.valueEnd;
        block.x0 = (w / 2.0f + 0.5f) - total / 2.0f;
        inner.bounds = {};
    }
    return block;
}

void PillButton::updateInnerBounds() { layoutText(); }

void PillButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const float w = juce::jmax (static_cast<float> (getWidth()) - 1.0f, 0.0f);
    const float h = juce::jmax (static_cast<float> (getHeight()) - 1.0f, 0.0f);
    const juce::Rectangle<float> shape (0.5f, 0.5f, w, h);
    const float radius = h / 2.0f;
    const bool active = (highlighted || down) && isEnabled();

    juce::Colour c = colour.getAlpha() != 0 ? colour : juce::Colours::white.withAlpha (alphaByte (lit ? 0.9f : 0.38f));
    if (active)
        c = colour.getAlpha() != 0 ? c.brighter (0.3f) : c.withAlpha (juce::jmin (c.getFloatAlpha() + 0.25f, 1.0f));

    g.setColour (juce::Colours::black.withAlpha (lit ? 0.38f : 0.24f));
    g.fillRoundedRectangle (shape, radius);
    g.setColour (withAlphaTimes (c, lit ? 0.7f : 0.55f));
    g.drawRoundedRectangle (shape, radius, 1.0f);

    auto block = layoutText();
    const auto labelBox = block.labelGlyphs.getBoundingBox (0, -1, true);
    const float ty = block.cy - (labelBox.getY() + labelBox.getHeight() / 2.0f);

    g.setColour (c);
    block.labelGlyphs.draw (g, juce::AffineTransform::translation (block.x0, ty));

    if (valueText.isEmpty())
        return;

    const auto cv = withAlphaTimes (c, 0.75f);
    g.setColour (cv);
    block.valueGlyphs.draw (g, juce::AffineTransform::translation (block.x0 + block.labelEnd + block.gap, ty));

    if (inner.state == InnerArea::drawn && ! inner.bounds.isEmpty())
    {
        if (inner.pressed)
        {
            g.setColour (cv.withAlpha (static_cast<juce::uint8> (0x5c)));
            g.fillEllipse (inner.bounds.expanded (3.0f));
        }
        else if (inner.hover)
        {
            g.setColour (cv.withMultipliedAlpha (0.22f));
            g.fillEllipse (inner.bounds.expanded (2.5f));
        }
        g.setColour ((inner.hover || inner.pressed) ? cv.withAlpha (static_cast<juce::uint8> (255)) : cv);
        g.fillEllipse (inner.bounds);
    }
}

void PillButton::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isRightButtonDown() && onRightClick)
    {
        onRightClick();
        return;
    }
    if (hitInnerArea (e.position))
    {
        inner.pressed = true;
        repaint();
        return;
    }
    juce::Button::mouseDown (e);
}

void PillButton::mouseUp (const juce::MouseEvent& e)
{
    if (e.mods.isRightButtonDown() && onRightClick)
        return;
    if (! inner.pressed)
    {
        juce::Button::mouseUp (e);
        return;
    }
    inner.pressed = false;
    if (hitInnerArea (e.position))
        inner.onInnerClick();
    repaint();
}

void PillButton::mouseDrag (const juce::MouseEvent& e)
{
    if (! inner.pressed)
        juce::Button::mouseDrag (e);
}

void PillButton::mouseMove (const juce::MouseEvent& e) { setInnerAreaHover (hitInnerArea (e.position)); }

void PillButton::mouseExit (const juce::MouseEvent& e)
{
    setInnerAreaHover (false);
    juce::Button::mouseExit (e);
}

void ValueViewButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const bool on = getToggleState();
    const bool active = highlighted || down;
    const bool tall = getHeight() >= 28;
    const float insetX = tall ? 3.0f : 2.0f;
    const float insetY = tall ? 5.0f : 4.0f;
    const juce::Rectangle<float> box (insetX, insetY,
                                      juce::jmax (static_cast<float> (getWidth()) - 2.0f * insetX, 0.0f),
                                      juce::jmax (static_cast<float> (getHeight()) - 2.0f * insetY, 0.0f));

    const juce::Colour k = on ? juce::Colour (0xff78b6f5) : juce::Colours::white;
    const auto a = alphaByte (juce::jmin ((on ? 1.0f : 0.32f) + (active ? 0.3f : 0.0f), 1.0f));

    if (active)
    {
        g.setColour (juce::Colours::white.withAlpha (static_cast<juce::uint8> (0x1a)));
        g.fillRoundedRectangle (box, 3.0f);
    }
    g.setColour (k.withAlpha (alphaByte (static_cast<float> (a) / 255.0f * (on ? 0.75f : 0.55f))));
    g.drawRoundedRectangle (box, 3.0f, 1.0f);

    g.setColour (k.withAlpha (a));
    const float t = tall ? 1.3f : 1.0f;
    const float cx = box.getX() + box.getWidth() * 0.5f;
    const float cy = box.getY() + box.getHeight() * 0.36f;
    const float r = box.getHeight() * 0.2f;
    g.drawEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r, t);
    g.drawLine (cx, cy, cx + 0.62f * r, cy - 0.62f * r, t);
    const float barH = box.getHeight() * 0.17f;
    const juce::Rectangle<float> bar (box.getWidth() * 0.58f, barH);
    g.fillRoundedRectangle (bar.withCentre ({ cx, box.getY() + box.getHeight() * 0.77f }), barH / 2.0f);
}

} // namespace Gui
