#include "ui/components/SmoothImage.h"

#include <cmath>
#include <vector>

namespace Gui
{

namespace
{
    /** For each destination index along one axis, the source indices it covers and the share of
        each that falls inside it (the shares of one destination index sum to 1). */
    struct Footprint
    {
        std::vector<int> first;
        std::vector<int> count;
        std::vector<float> weights;
        std::vector<size_t> weightStart;
    };

    Footprint footprintFor (int sourceSize, int destinationSize)
    {
        Footprint f;
        const double step = static_cast<double> (sourceSize) / static_cast<double> (destinationSize);
        const auto n = static_cast<size_t> (destinationSize);
        f.first.resize (n);
        f.count.resize (n);
        f.weightStart.resize (n);
        for (int d = 0; d < destinationSize; ++d)
        {
            const double from = d * step;
            const double to = std::min ((d + 1) * step, static_cast<double> (sourceSize));
            const int first = static_cast<int> (std::floor (from));
            const int last = std::min (static_cast<int> (std::ceil (to)), sourceSize);
            const auto i = static_cast<size_t> (d);
            f.first[i] = first;
            f.count[i] = last - first;
            f.weightStart[i] = f.weights.size();
            for (int s = first; s < last; ++s)
            {
                const double covered = std::min (to, s + 1.0) - std::max (from, static_cast<double> (s));
                f.weights.push_back (static_cast<float> (covered / step));
            }
        }
        return f;
    }

    juce::uint8 toByte (float v) { return static_cast<juce::uint8> (juce::jlimit (0, 255, juce::roundToInt (v))); }
}

juce::Image reduceByAreaAverage (const juce::Image& source, int width, int height)
{
    if (! source.isValid() || width <= 0 || height <= 0 || width >= source.getWidth() || height >= source.getHeight())
        return source;

    // Premultiplied components average correctly: a transparent pixel adds no colour.
    const auto argb = source.getFormat() == juce::Image::ARGB ? source : source.convertedToFormat (juce::Image::ARGB);
    const int sw = argb.getWidth();
    const int sh = argb.getHeight();
    const auto across = footprintFor (sw, width);
    const auto down = footprintFor (sh, height);

    // Rows first: every source row reduced to `width` pixels of four float components.
    std::vector<float> rows (static_cast<size_t> (sh) * static_cast<size_t> (width) * 4);
    {
        const juce::Image::BitmapData pixels (argb, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < sh; ++y)
        {
            const auto* line = reinterpret_cast<const juce::PixelARGB*> (pixels.getLinePointer (y));
            float* out = rows.data() + static_cast<size_t> (y) * static_cast<size_t> (width) * 4;
            for (size_t d = 0; d < static_cast<size_t> (width); ++d, out += 4)
            {
                const float* w = across.weights.data() + across.weightStart[d];
                float a = 0, r = 0, g = 0, b = 0;
                for (int k = 0; k < across.count[d]; ++k)
                {
                    const auto& p = line[across.first[d] + k];
                    a += w[k] * p.getAlpha();
                    r += w[k] * p.getRed();
                    g += w[k] * p.getGreen();
                    b += w[k] * p.getBlue();
                }
                out[0] = a;
                out[1] = r;
                out[2] = g;
                out[3] = b;
            }
        }
    }

    juce::Image result (juce::Image::ARGB, width, height, false);
    const juce::Image::BitmapData pixels (result, juce::Image::BitmapData::writeOnly);
    for (size_t d = 0; d < static_cast<size_t> (height); ++d)
    {
        auto* line = reinterpret_cast<juce::PixelARGB*> (pixels.getLinePointer (static_cast<int> (d)));
        const float* w = down.weights.data() + down.weightStart[d];
        for (size_t x = 0; x < static_cast<size_t> (width); ++x)
        {
            float sum[4] = {};
            for (int k = 0; k < down.count[d]; ++k)
            {
                const float* in = rows.data() + (static_cast<size_t> (down.first[d] + k) * static_cast<size_t> (width) + x) * 4;
                for (int c = 0; c < 4; ++c)
                    sum[c] += w[k] * in[c];
            }
            const auto alpha = toByte (sum[0]);
            // Rounding may leave a colour a step above its alpha, which premultiplied data forbids.
            line[x].setARGB (alpha, std::min (alpha, toByte (sum[1])), std::min (alpha, toByte (sum[2])),
                             std::min (alpha, toByte (sum[3])));
        }
    }
    return result;
}

//==============================================================================
SmoothImage::SmoothImage (juce::Image image) : source (std::move (image)) {}

void SmoothImage::setImage (juce::Image image)
{
    source = std::move (image);
    reduced = {};
}

void SmoothImage::drawWithin (juce::Graphics& g, juce::Rectangle<float> area, juce::RectanglePlacement placement,
                              float opacity)
{
    if (! source.isValid() || area.isEmpty())
        return;

    const auto target = placement.appliedTo (source.getBounds().toFloat(), area);
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const int deviceWidth = juce::roundToInt (target.getWidth() * scale);
    const int deviceHeight = juce::roundToInt (target.getHeight() * scale);

    const bool reduction = deviceWidth < source.getWidth() && deviceHeight < source.getHeight();
    if (! reduction)
        reduced = {};
    else if (reduced.getWidth() != deviceWidth || reduced.getHeight() != deviceHeight)
        reduced = reduceByAreaAverage (source, deviceWidth, deviceHeight);

    const auto& picture = reduction ? reduced : source;
    const juce::Graphics::ScopedSaveState state (g);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.setOpacity (opacity);
    g.drawImage (picture, target, juce::RectanglePlacement::stretchToFit);
}

//==============================================================================
SmoothDrawableImage::SmoothDrawableImage (juce::Image image) : picture (std::move (image))
{
    setBounds (picture.getImage().getBounds());
}

void SmoothDrawableImage::paint (juce::Graphics& g)
{
    picture.drawWithin (g, getDrawableBounds(), juce::RectanglePlacement::stretchToFit);
}

std::unique_ptr<juce::Drawable> SmoothDrawableImage::createCopy() const
{
    return std::make_unique<SmoothDrawableImage> (picture.getImage());
}

juce::Rectangle<float> SmoothDrawableImage::getDrawableBounds() const { return picture.getImage().getBounds().toFloat(); }

juce::Path SmoothDrawableImage::getOutlineAsPath() const { return {}; }

} // namespace Gui
