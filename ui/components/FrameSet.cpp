#include "ui/components/FrameSet.h"

#include <png.h>

namespace Gui
{

namespace
{
    /** Decodes one PNG payload with libpng's simplified reader, which keeps its error handling to
        itself: a damaged payload gives a null image. (JUCE's own loader, built against the
        system's libpng, jumps into a finished stack frame on the first read error.) Pictures
        far beyond any frame size are refused rather than allocated. */
    juce::Image decodePng (const unsigned char* bytes, size_t length)
    {
        constexpr png_uint_32 maxSide = 8192;
        if (length == 0)
            return {};

        png_image png {};
        png.version = PNG_IMAGE_VERSION;
        if (png_image_begin_read_from_memory (&png, bytes, length) == 0)
            return {};
        if (png.width == 0 || png.height == 0 || png.width > maxSide || png.height > maxSide)
        {
            png_image_free (&png);
            return {};
        }

        png.format = PNG_FORMAT_RGBA;
        const auto width = static_cast<int> (png.width);
        const auto height = static_cast<int> (png.height);
        std::vector<unsigned char> rgba (static_cast<size_t> (width) * static_cast<size_t> (height) * 4);
        if (png_image_finish_read (&png, nullptr, rgba.data(), 0, nullptr) == 0)
        {
            png_image_free (&png);
            return {};
        }

        juce::Image image (juce::Image::ARGB, width, height, false);
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        const unsigned char* source = rgba.data();
        for (int y = 0; y < height; ++y)
        {
            auto* row = reinterpret_cast<juce::PixelARGB*> (pixels.getLinePointer (y));
            for (int x = 0; x < width; ++x, source += 4)
            {
                row[x].setARGB (source[3], source[0], source[1], source[2]);
                row[x].premultiply();
            }
        }
        return image;
    }
}

FrameSet::FrameSet (const void* blobData, size_t blobSize)
    : data (static_cast<const unsigned char*> (blobData)),
      size (blobSize),
      table (FrameSetBlob::parse (blobData, blobSize)),
      frames (table.entries.size())
{
}

juce::Image FrameSet::getFrame (int index)
{
    const int count = getFrameCount();
    if (count <= 0)
        return {};

    const auto i = static_cast<size_t> (juce::jlimit (0, count - 1, index));
    if (frames[i].isNull())
    {
        const auto& entry = table.entries[i];
        frames[i] = decodePng (data + entry.offset, entry.size);
    }
    return frames[i];
}

std::shared_ptr<FrameSet::Cache> FrameSet::Cache::getShared()
{
    static juce::SpinLock lock;
    static std::weak_ptr<Cache> live;

    const juce::SpinLock::ScopedLockType hold (lock);
    auto cache = live.lock();
    if (cache == nullptr)
    {
        cache = std::make_shared<Cache>();
        live = cache;
    }
    return cache;
}

FrameSet::Ptr FrameSet::Cache::getOrCreate (const void* blobData, size_t blobSize)
{
    auto& entry = sets[blobData];
    if (entry == nullptr)
        entry = new FrameSet (blobData, blobSize);
    return entry;
}

} // namespace Gui
