#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{

/** `source` resampled to `width` x `height` by area averaging: each destination pixel is the
    mean of the source area it covers, every source pixel counted by the share of it inside.
    A reduction thus keeps every detail's weight instead of sampling four neighbours as JUCE's
    bilinear drawing does (which leaves fine lettering jagged below half size). Works on
    premultiplied ARGB; an RGB source is converted first. A size that is not smaller in both
    directions, or an invalid source, gives the source back. */
juce::Image reduceByAreaAverage (const juce::Image& source, int width, int height);

/** A picture drawn at whatever scale the graphics context has. A reduction is drawn from an
    area-averaged copy at the device pixel size it covers (kept until that size changes, so a
    repaint at the same scale costs one plain draw); an enlargement is drawn from the source
    with JUCE's high-quality resampling. Message thread. */
class SmoothImage
{
public:
    SmoothImage() = default;
    explicit SmoothImage (juce::Image source);

    /** A new picture; the reduced copy of the old one is dropped. */
    void setImage (juce::Image source);
    const juce::Image& getImage() const noexcept { return source; }
    bool isValid() const noexcept { return source.isValid(); }

    /** Draws the picture into `area` (in `g`'s coordinates) as `placement` fits it. */
    void drawWithin (juce::Graphics& g, juce::Rectangle<float> area, juce::RectanglePlacement placement,
                     float opacity = 1.0f);

    /** Test view: the reduced copy the last draw used; invalid when it drew the source. */
    const juce::Image& getReducedCopy() const noexcept { return reduced; }

private:
    juce::Image source;
    juce::Image reduced;
};

/** A drawable that shows one picture through `SmoothImage`, for widgets that take drawables
    (the quality selector's button). */
class SmoothDrawableImage : public juce::Drawable
{
public:
    explicit SmoothDrawableImage (juce::Image image);

    void paint (juce::Graphics& g) override;
    std::unique_ptr<juce::Drawable> createCopy() const override;
    juce::Rectangle<float> getDrawableBounds() const override;
    juce::Path getOutlineAsPath() const override;

private:
    SmoothImage picture;
};

} // namespace Gui
