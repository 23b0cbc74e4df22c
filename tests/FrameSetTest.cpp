#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <AurelineAssets.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/GuiTestSupport.h"
#include "ui/components/FilmstripKnob3.h"
#include "ui/components/FrameSet.h"

namespace
{
using Gui::FrameSet;
using Gui::FrameSetBlob;
using Bytes = std::vector<uint8_t>;

void putU32 (Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t> (i)] = static_cast<uint8_t> (v >> (8 * i));
}

Bytes pngOf (juce::Colour colour, int w, int h)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    image.clear (image.getBounds(), colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return { static_cast<const uint8_t*> (out.getData()), static_cast<const uint8_t*> (out.getData()) + out.getDataSize() };
}

/** A blob whose payloads are packed in order after the table. */
Bytes makeBlob (const std::vector<Bytes>& payloads, int32_t w = 4, int32_t h = 4)
{
    Bytes blob (16 + 8 * payloads.size());
    std::memcpy (blob.data(), "QFS1", 4);
    putU32 (blob, 4, static_cast<uint32_t> (payloads.size()));
    putU32 (blob, 8, static_cast<uint32_t> (w));
    putU32 (blob, 12, static_cast<uint32_t> (h));
    for (size_t i = 0; i < payloads.size(); ++i)
    {
        putU32 (blob, 16 + 8 * i, static_cast<uint32_t> (blob.size()));
        putU32 (blob, 20 + 8 * i, static_cast<uint32_t> (payloads[i].size()));
        blob.insert (blob.end(), payloads[i].begin(), payloads[i].end());
    }
    return blob;
}

struct BlobCase
{
    const char* name;
    Bytes blob;
    int expectedFrames;
};

std::vector<BlobCase> blobCases()
{
    const auto red = pngOf (juce::Colours::red, 4, 4);
    const auto good = makeBlob ({ red, pngOf (juce::Colours::green, 4, 4) });
    std::vector<BlobCase> cases;
    cases.push_back ({ "good", good, 2 });

    auto wrongMagic = good;
    wrongMagic[3] = '2';
    cases.push_back ({ "wrong magic", wrongMagic, 0 });

    cases.push_back ({ "header only", Bytes (good.begin(), good.begin() + 16), 0 });
    cases.push_back ({ "shorter than a header", Bytes (good.begin(), good.begin() + 15), 0 });
    cases.push_back ({ "empty", Bytes(), 0 });

    auto zeroCount = Bytes (good.begin(), good.begin() + 16);
    putU32 (zeroCount, 4, 0);
    cases.push_back ({ "count 0", zeroCount, 0 });

    // 4097 entries of empty payloads with room for their table: still refused.
    Bytes huge (16 + 8 * 4097, 0);
    std::memcpy (huge.data(), "QFS1", 4);
    putU32 (huge, 4, 4097);
    putU32 (huge, 8, 1);
    putU32 (huge, 12, 1);
    cases.push_back ({ "count 4097", huge, 0 });

    // The largest count, every payload empty at the blob's end: 32,784 bytes, valid.
    Bytes largest (16 + 8 * 4096, 0);
    std::memcpy (largest.data(), "QFS1", 4);
    putU32 (largest, 4, 4096);
    putU32 (largest, 8, 1);
    putU32 (largest, 12, 1);
    for (size_t i = 0; i < 4096; ++i)
        putU32 (largest, 16 + 8 * i, static_cast<uint32_t> (largest.size()));
    cases.push_back ({ "count 4096, empty payloads at the end", largest, 4096 });

    auto countPastTable = good;
    putU32 (countPastTable, 4, 0xffffffffu);
    cases.push_back ({ "count 0xffffffff", countPastTable, 0 });

    auto tableCut = Bytes (good.begin(), good.begin() + 16 + 8 + 4);
    cases.push_back ({ "table cut short", tableCut, 0 });

    for (const uint32_t bad : { 0u, 0x80000000u })
    {
        auto b = good;
        putU32 (b, 8, bad);
        cases.push_back ({ bad == 0 ? "width 0" : "width negative", b, 0 });
        b = good;
        putU32 (b, 12, bad);
        cases.push_back ({ bad == 0 ? "height 0" : "height negative", b, 0 });
    }

    auto offsetAtEnd = good;
    putU32 (offsetAtEnd, 24, static_cast<uint32_t> (good.size()));
    putU32 (offsetAtEnd, 28, 0);
    cases.push_back ({ "offset at the end, size 0", offsetAtEnd, 2 });

    auto oneByteOver = offsetAtEnd;
    putU32 (oneByteOver, 28, 1);
    cases.push_back ({ "offset at the end, size 1", oneByteOver, 0 });

    auto offsetPast = good;
    putU32 (offsetPast, 16, static_cast<uint32_t> (good.size() + 1));
    putU32 (offsetPast, 20, 0);
    cases.push_back ({ "offset past the end", offsetPast, 0 });

    // offset + size wraps around 2^32: must not pass as "inside".
    auto wrapping = good;
    putU32 (wrapping, 16, 8);
    putU32 (wrapping, 20, 0xfffffffcu);
    cases.push_back ({ "size that wraps", wrapping, 0 });

    // Payloads may overlap and come in any order.
    auto overlapping = good;
    putU32 (overlapping, 16, 16 + 16);
    putU32 (overlapping, 20, static_cast<uint32_t> (red.size()));
    putU32 (overlapping, 24, 0);
    putU32 (overlapping, 28, static_cast<uint32_t> (good.size()));
    cases.push_back ({ "overlapping payloads in any order", overlapping, 2 });
    return cases;
}

} // namespace

// Each case is parsed from a buffer of exactly its length, so a read past the end shows up
// under the address sanitizer stage.
TEST (FrameSetBlobParser, GivesTheDocumentedOutcomeForEachBlob)
{
    for (const auto& c : blobCases())
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<uint8_t[]> exact (new uint8_t[juce::jmax<size_t> (c.blob.size(), 1)]);
        if (! c.blob.empty())
            std::memcpy (exact.get(), c.blob.data(), c.blob.size());
        FrameSet set (c.blob.empty() ? nullptr : exact.get(), c.blob.size());
        EXPECT_EQ (set.getFrameCount(), c.expectedFrames);
        if (c.expectedFrames == 0)
        {
            EXPECT_EQ (set.getFrameWidth(), 0);
            EXPECT_EQ (set.getFrameHeight(), 0);
            EXPECT_TRUE (set.getFrame (0).isNull());
        }
    }
    EXPECT_EQ (FrameSet (nullptr, 1000).getFrameCount(), 0);
}

TEST (FrameSet, DecodesFramesOnDemandAndClampsTheIndex)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto blob = makeBlob ({ pngOf (juce::Colours::red, 4, 4), pngOf (juce::Colours::blue, 6, 2) });
    FrameSet set (blob.data(), blob.size());
    ASSERT_EQ (set.getFrameCount(), 2);

    const auto first = set.getFrame (-5);
    ASSERT_TRUE (first.isValid());
    EXPECT_EQ (first.getPixelAt (1, 1), juce::Colours::red);
    const auto last = set.getFrame (99);
    ASSERT_TRUE (last.isValid());
    EXPECT_EQ (last.getWidth(), 6);   // pictures need not match the declared size
    EXPECT_EQ (last.getPixelAt (0, 0), juce::Colours::blue);
    // Kept: the same decoded picture comes back.
    EXPECT_EQ (set.getFrame (1).getPixelData(), last.getPixelData());
}

TEST (FrameSet, PayloadThatIsNotAPictureGivesANullFrameAndIsTriedAgain)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const Bytes notPng { 0x89, 'P', 'N', 'G', 1, 2, 3 };
    auto truncated = pngOf (juce::Colours::red, 64, 64);   // header intact, pixel data cut
    truncated.resize (truncated.size() / 2);
    auto corrupt = pngOf (juce::Colours::red, 64, 64);
    corrupt[corrupt.size() / 2] ^= 0xff;
    const auto blob = makeBlob ({ notPng, Bytes(), truncated, corrupt });
    FrameSet set (blob.data(), blob.size());
    ASSERT_EQ (set.getFrameCount(), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE (set.getFrame (i).isNull()) << "frame " << i;
        EXPECT_TRUE (set.getFrame (i).isNull()) << "frame " << i << ", asked again";
    }
}

TEST (FrameSet, EmbeddedKnobHas65FramesOf320WithThePointerSweepingLowerLeftOverTopToLowerRight)
{
    juce::ScopedJuceInitialiser_GUI juce;
    FrameSet set (AurelineAssets::knob_filmstrip_bin, static_cast<size_t> (AurelineAssets::knob_filmstrip_binSize));
    ASSERT_EQ (set.getFrameCount(), 65);
    EXPECT_EQ (set.getFrameWidth(), 320);
    EXPECT_EQ (set.getFrameHeight(), 320);

    // The pointer is the only near-white, opaque part of a frame: its centre of mass gives the
    // direction it points in.
    auto pointerAngle = [&] (int index)
    {
        const auto image = set.getFrame (index);
        EXPECT_EQ (image.getWidth(), 320);
        EXPECT_EQ (image.getHeight(), 320);
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);   // transparent ground
        EXPECT_EQ (image.getPixelAt (160, 160).getAlpha(), 255);
        int n = 0;
        const double angle = aureline::test::brightCentroidAngle (image, &n);
        EXPECT_GT (n, 50);
        return angle;
    };

    EXPECT_NEAR (pointerAngle (0), -135.0, 3.0);
    EXPECT_NEAR (pointerAngle (32), 0.0, 3.0);
    EXPECT_NEAR (pointerAngle (64), 135.0, 3.0);
    double previous = -180.0;
    for (int i = 0; i < 65; i += 4)
    {
        const double angle = pointerAngle (i);
        EXPECT_GT (angle, previous) << "frame " << i;
        previous = angle;
    }
}

TEST (FrameSetCache, OneSetPerBlobWhileAnyHolderLives)
{
    const auto blob = makeBlob ({ pngOf (juce::Colours::red, 4, 4) });
    const auto other = makeBlob ({ pngOf (juce::Colours::red, 4, 4) });

    auto editorA = FrameSet::Cache::getShared();
    auto editorB = FrameSet::Cache::getShared();
    EXPECT_EQ (editorA, editorB);
    const auto set = editorA->getOrCreate (blob.data(), blob.size());
    EXPECT_EQ (editorB->getOrCreate (blob.data(), blob.size()), set);
    EXPECT_NE (editorA->getOrCreate (other.data(), other.size()), set);

    // Both editors gone: the cache goes; the next one starts empty.
    const std::weak_ptr<FrameSet::Cache> old = editorA;
    editorA.reset();
    editorB.reset();
    EXPECT_TRUE (old.expired());
    auto reopened = FrameSet::Cache::getShared();
    EXPECT_NE (reopened->getOrCreate (blob.data(), blob.size()), set);
}

TEST (FrameSetFrameChoice, ValueMapsToTheNearestOf65Frames)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto blob = makeBlob (std::vector<Bytes> (65, Bytes()));
    Gui::FilmstripKnob3 knob ("KnobOut", 0.0f, 1.0f);
    knob.setFrameSet (FrameSet::Ptr (new FrameSet (blob.data(), blob.size())));

    const struct { double value; int frame; } cases[] = {
        { 0.0, 0 }, { 0.5, 32 }, { 1.0, 64 }, { 0.01, 1 }, { 0.99, 63 }, { 0.995, 64 },
        { 0.0078125, 1 },   // exactly half a frame: away from zero
        { -3.0, 0 }, { 7.0, 64 }, { std::nan (""), 0 }, { 1.0e300, 64 }, { -1.0e300, 0 },
        { std::numeric_limits<double>::infinity(), 64 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (knob.frameIndexForValue (c.value), c.frame) << "value " << c.value;

    Gui::FilmstripKnob3 withoutFrames ("KnobOut", 0.0f, 1.0f);
    EXPECT_EQ (withoutFrames.frameIndexForValue (0.7), 0);
}

// The smallest inputs the fuzzer kept, one per outcome it reached (see the folder's README).
TEST (FrameSetBlobParser, ReplaysFuzzerFindings)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File (AURELINE_SOURCE_DIR).getChildFile ("tests/fixtures/frameset-fuzz");
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.bin");
    ASSERT_FALSE (files.isEmpty());
    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        std::unique_ptr<uint8_t[]> exact (new uint8_t[juce::jmax<size_t> (bytes.getSize(), 1)]);
        std::memcpy (exact.get(), bytes.getData(), bytes.getSize());
        FrameSet set (exact.get(), bytes.getSize());
        if (file.getFileName().startsWith ("valid-"))
        {
            EXPECT_GT (set.getFrameCount(), 0);
            for (int i = 0; i < juce::jmin (set.getFrameCount(), 8); ++i)
                set.getFrame (i);   // payloads are not pictures: only must not crash
        }
        else
        {
            EXPECT_TRUE (file.getFileName().startsWith ("invalid-") || file.getFileName().startsWith ("any-"));
            if (file.getFileName().startsWith ("any-"))
                continue;
            EXPECT_EQ (set.getFrameCount(), 0);
        }
    }
}
