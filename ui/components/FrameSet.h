#pragma once

#include <map>
#include <memory>

#include <juce_graphics/juce_graphics.h>

#include "ui/components/FrameSetBlob.h"

namespace Gui
{

/** The frames of a filmstrip, decoded one by one on first use from a frame-set blob.

    The blob is not copied: it must outlive the set (the embedded one lives as long as the
    module). An invalid blob gives a set without frames, which the knob treats as "draw nothing".
    Message thread only: frames are decoded and stored without a lock. */
class FrameSet : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<FrameSet>;

    FrameSet (const void* blobData, size_t blobSize);

    int getFrameCount() const noexcept { return static_cast<int> (table.entries.size()); }
    int getFrameWidth() const noexcept { return table.frameWidth; }
    int getFrameHeight() const noexcept { return table.frameHeight; }

    /** The frame's picture, index clamped into range; null when the set has no frames or the
        frame's PNG does not decode (then it is tried again on the next call). */
    juce::Image getFrame (int index);

    /** The process-wide cache: one set per blob, shared by all editors, alive while any editor
        holds it. Message thread, apart from getShared. */
    class Cache
    {
    public:
        /** The live cache, or a new empty one when none is alive. Any thread. */
        static std::shared_ptr<Cache> getShared();

        /** The set for that blob, keyed by its address: made on the first request, then the
            same object for as long as this cache lives. */
        Ptr getOrCreate (const void* blobData, size_t blobSize);

    private:
        std::map<const void*, Ptr> sets;
    };

private:
    const unsigned char* data;
    size_t size;
    FrameSetBlob table;
    std::vector<juce::Image> frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FrameSet)
};

} // namespace Gui
