#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/support/GuiTestSupport.h"
#include "tests/support/TreeOnlyProcessor.h"
#include "ui/EmbeddedTypeface.h"
#include "ui/components/FilmstripKnob3.h"

namespace
{
using Gui::FilmstripKnob3;
using Gui::FrameSet;

/** Counts what a host that records touch automation sees of the parameter. */
struct GestureRecorder final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override { events.push_back ("value"); }
    void parameterGestureChanged (int, bool starting) override { events.push_back (starting ? "begin" : "end"); }
    std::vector<std::string> events;
};

/** The editor's knob: bound to "gain" of the real parameter set, 65 empty frames, the value font
    of height 12. */
struct BoundKnob
{
    BoundKnob()
    {
        blob.resize (16 + 8 * 65);
        std::memcpy (blob.data(), "QFS1", 4);
        const uint32_t header[] = { 65, 320, 320 };
        std::memcpy (blob.data() + 4, header, sizeof header);
        for (size_t i = 0; i < 65; ++i)
        {
            const uint32_t entry[] = { static_cast<uint32_t> (blob.size()), 0 };
            std::memcpy (blob.data() + 16 + 8 * i, entry, sizeof entry);
        }
        knob.setFrameSet (FrameSet::Ptr (new FrameSet (blob.data(), blob.size())));
        knob.setValueFont (Gui::getEmbeddedFont (Gui::TypefaceWeight::medium, 12.0f));
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        knob.setBounds (0, 0, 135, 135);
        gain = processor.apvts.getParameter ("gain");
        gain->addListener (&recorder);
    }

    ~BoundKnob() { gain->removeListener (&recorder); }

    void paint()
    {
        juce::Image image (juce::Image::ARGB, knob.getWidth(), knob.getHeight(), true);
        juce::Graphics g (image);
        knob.paintEntireComponent (g, true);
    }

    float gainValue() const { return gain->convertFrom0to1 (gain->getValue()); }

    juce::ScopedJuceInitialiser_GUI juce;
    aureline::test::TreeOnlyProcessor processor;
    std::vector<uint8_t> blob;
    FilmstripKnob3 knob { "KnobOut", 0.0f, 1.0f };
    juce::AudioProcessorValueTreeState::SliderAttachment attachment { processor.apvts, "gain", knob };
    juce::RangedAudioParameter* gain = nullptr;
    GestureRecorder recorder;
};

const std::vector<std::string> oneGesture { "begin", "value", "end" };

// What JUCE does with a click outside the modal entry: tells the entry instead of delivering it.
void clickElsewhere (juce::Component& modal) { modal.inputAttemptWhenModal(); }

// Key presses as the keyboard delivers them to the focused text editor.
void typeKeys (juce::TextEditor& editor, const juce::String& text)
{
    for (const auto c : text)
        editor.keyPressed (juce::KeyPress (static_cast<int> (c), {}, c));
}

} // namespace

TEST (FilmstripKnob3, RightClickResetsToTheDefaultInsideOneGesture)
{
    BoundKnob k;
    k.knob.setValue (0.73, juce::sendNotificationSync);
    k.recorder.events.clear();

    const auto right = juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier);
    k.knob.mouseDown (aureline::test::mouseEventAtCentre (k.knob, right));
    k.knob.mouseUp (aureline::test::mouseEventAtCentre (k.knob, right));
    EXPECT_EQ (k.recorder.events, oneGesture);
    EXPECT_FLOAT_EQ (k.gainValue(), 0.0f);

    // A disabled knob (or one inside a disabled editor) ignores the right click.
    k.knob.setValue (0.73, juce::sendNotificationSync);
    k.recorder.events.clear();
    juce::Component parent;
    parent.addAndMakeVisible (k.knob);
    parent.setEnabled (false);
    k.knob.mouseDown (aureline::test::mouseEventAtCentre (k.knob, right));
    EXPECT_TRUE (k.recorder.events.empty());
    EXPECT_FLOAT_EQ (k.gainValue(), 0.73f);
}

TEST (FilmstripKnob3, TypedEntryStartsAtTheValueAndAppliesReturnInsideOneGesture)
{
    BoundKnob k;
    k.knob.setValue (0.73, juce::sendNotificationSync);
    k.recorder.events.clear();

    k.knob.mouseDoubleClick (aureline::test::mouseEventAtCentre (k.knob, {}, 2));
    auto& label = k.knob.getEntryLabel();
    ASSERT_TRUE (label.isVisible());
    auto* editor = label.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getText(), "0.73");
    EXPECT_EQ (label.getHeight(), 16);
    EXPECT_LE (label.getBounds().getCentre().getDistanceFrom (k.knob.getLocalBounds().getCentre()), 1.5f);

    // Typed keys replace the value shown ("0.4" here, never "0.730.4"); letters other than e/E
    // are refused as they are typed.
    typeKeys (*editor, "0.4xyz");
    EXPECT_EQ (editor->getText(), "0.4");
    editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    aureline::test::pumpMessages();

    EXPECT_EQ (label.getCurrentTextEditor(), nullptr);
    EXPECT_FALSE (label.isVisible());
    EXPECT_FLOAT_EQ (k.gainValue(), 0.4f);
    EXPECT_EQ (k.recorder.events, oneGesture);
}

// A comma is the decimal point where the user's keyboard has one.
TEST (FilmstripKnob3, TypedEntryEscapeKeepsTheValueAndANumberWithAPointOrCommaIsSnappedToTheStep)
{
    BoundKnob k;
    auto& entry = k.knob.getEntryLabel();

    // Keys typed into an entry that is not on screen (so without the keyboard) reach the label as
    // a loss of focus, which takes the text as Return does, and Escape then finds the entry closed:
    // the Escape and Return rows set the text, the comma rows type it, through the input filter.
    struct Case { const char* typed; bool keys; bool escape; float expected; };
    const Case cases[] = {
        { "0.2", false, true, 0.73f },     // Escape: the value shown when the entry opened is applied again
        { "0.333", false, false, 0.33f },  // snapped to the step
        { "1", false, false, 1.0f },       // the ends of the range are in it
        { "0", false, false, 0.0f },
        { "0,75", true, false, 0.75f },    // a comma for the point
        { ",5", true, false, 0.5f },
        { "1,0", true, false, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        k.knob.setValue (0.73, juce::sendNotificationSync);
        k.recorder.events.clear();
        k.knob.mouseDoubleClick (aureline::test::mouseEventAtCentre (k.knob, {}, 2));
        auto* editor = entry.getCurrentTextEditor();
        ASSERT_NE (editor, nullptr);
        if (c.keys)
            typeKeys (*editor, c.typed);
        else
            editor->setText (c.typed, false);
        EXPECT_EQ (editor->getText(), c.typed);
        editor->keyPressed (juce::KeyPress (c.escape ? juce::KeyPress::escapeKey : juce::KeyPress::returnKey));
        aureline::test::pumpMessages();
        EXPECT_EQ (entry.getCurrentTextEditor(), nullptr);
        EXPECT_FALSE (entry.isRefused());
        EXPECT_FALSE (entry.isVisible());
        EXPECT_NEAR (k.gainValue(), c.expected, 1.0e-6f);
        if (! c.escape)
        {
            EXPECT_EQ (k.recorder.events, oneGesture);
        }
    }

    // Disabled: no entry opens.
    k.knob.setEnabled (false);
    k.knob.mouseDoubleClick (aureline::test::mouseEventAtCentre (k.knob, {}, 2));
    EXPECT_FALSE (k.knob.getEntryLabel().isVisible());
}

// The bubble and the entry show the value from 0.00 to 1.00 (the dial under the knob reads 0 to
// 100): a number outside that is refused like any other text the knob cannot take, never clamped
// without a word.
TEST (FilmstripKnob3, TypedEntryRefusesWhatIsNotANumberInRangeInPlainSight)
{
    BoundKnob k;
    auto& entry = k.knob.getEntryLabel();
    const auto redPixels = [&entry]
    {
        const auto image = entry.createComponentSnapshot (entry.getLocalBounds());
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (const auto p = image.getPixelAt (x, y); p.getRed() > 180 && p.getGreen() < 80 && p.getBlue() < 80)
                    ++count;
        return count;
    };

    // Submitted with Return or with a click elsewhere; then left by typing a number and Return,
    // by Escape, or by a click elsewhere (the refusal has been seen: nothing changes).
    enum Leave { retype, escape, click };
    const struct { const char* typed; bool submitByClick; Leave leave; float expected; } cases[] = {
        { "1.2.3", false, retype, 0.5f },
        { "0.310.75", false, escape, 0.73f },
        { "-", false, click, 0.73f },
        { ".", true, retype, 0.5f },
        { "e5", true, escape, 0.73f },
        { "1e99999", true, click, 0.73f },   // beyond any number: not read as infinity
        // Numbers outside the range.
        { "75", false, retype, 0.5f },
        { "1.5", true, escape, 0.73f },
        { "1,01", false, click, 0.73f },
        { "-0.1", true, retype, 0.5f },
        { "-1e3", false, escape, 0.73f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.typed) + (c.submitByClick ? " clicked away" : " returned"));
        k.knob.setValue (0.73, juce::sendNotificationSync);
        k.recorder.events.clear();
        k.knob.mouseDoubleClick (aureline::test::mouseEventAtCentre (k.knob, {}, 2));
        auto* editor = entry.getCurrentTextEditor();
        ASSERT_NE (editor, nullptr);
        const int redBefore = redPixels();
        typeKeys (*editor, c.typed);
        if (c.submitByClick)
            clickElsewhere (entry);
        else
            editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        aureline::test::pumpMessages();

        // Still open, shown as refused, the text selected for retyping; nothing reached the host.
        ASSERT_EQ (entry.getCurrentTextEditor(), editor);
        EXPECT_TRUE (entry.isVisible());
        EXPECT_TRUE (entry.isRefused());
        EXPECT_EQ (editor->getText(), c.typed);
        EXPECT_EQ (editor->getHighlightedRegion(), juce::Range<int> (0, editor->getText().length()));
        EXPECT_GT (redPixels(), redBefore + 10);
        EXPECT_TRUE (k.recorder.events.empty());
        EXPECT_FLOAT_EQ (k.gainValue(), 0.73f);

        if (c.leave == retype)
        {
            typeKeys (*editor, "0.5");
            editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        }
        else if (c.leave == escape)
        {
            editor->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        }
        else
        {
            clickElsewhere (entry);
        }
        aureline::test::pumpMessages();
        EXPECT_EQ (entry.getCurrentTextEditor(), nullptr);
        EXPECT_FALSE (entry.isVisible());
        EXPECT_FALSE (entry.isRefused());
        EXPECT_FLOAT_EQ (k.gainValue(), c.expected);
    }

    // A readable text is taken by the first click elsewhere, as by Return.
    k.knob.mouseDoubleClick (aureline::test::mouseEventAtCentre (k.knob, {}, 2));
    typeKeys (*entry.getCurrentTextEditor(), "0.25");
    clickElsewhere (entry);
    aureline::test::pumpMessages();
    EXPECT_EQ (entry.getCurrentTextEditor(), nullptr);
    EXPECT_FLOAT_EQ (k.gainValue(), 0.25f);
}

TEST (FilmstripKnob3, BubbleFollowsTheValueWhenShown)
{
    BoundKnob k;
    k.knob.setAlwaysShowValue (true);
    for (const double value : { 0.73, 0.05, 1.0 })
    {
        k.knob.setValue (value, juce::sendNotificationSync);
        k.paint();
        auto& bubble = k.knob.getValueBubble();
        EXPECT_TRUE (bubble.isVisible());
        EXPECT_FALSE (k.knob.getSpareBubble().isVisible());
        EXPECT_EQ (bubble.getText(), k.gain->getText (k.gain->convertTo0to1 (static_cast<float> (value)), 0));
        EXPECT_EQ (bubble.getHeight(), 14);
        const auto textWidth = Gui::getEmbeddedFont (Gui::TypefaceWeight::medium, 12.0f).getStringWidthFloat (bubble.getText());
        EXPECT_EQ (bubble.getWidth(), static_cast<int> (std::ceil (textWidth)) + 8);
        EXPECT_LE (std::abs (bubble.getBounds().getCentreX() - 67), 1);
        EXPECT_LE (std::abs (bubble.getBounds().getCentreY() - 67), 1);
    }
    EXPECT_EQ (k.knob.getValueBubble().getText(), "1.00");

    k.knob.setAlwaysShowValue (false);
    k.paint();
    EXPECT_FALSE (k.knob.getValueBubble().isVisible());
    EXPECT_FALSE (k.knob.getSpareBubble().isVisible());
}

TEST (FilmstripKnob3, InvalidFrameSetLeavesAUsableInvisibleKnob)
{
    BoundKnob k;
    const std::vector<uint8_t> truncated (k.blob.begin(), k.blob.begin() + 100);
    k.knob.setFrameSet (FrameSet::Ptr (new FrameSet (truncated.data(), truncated.size())));
    EXPECT_FALSE (k.knob.hasFrameSet());
    k.knob.setFrameSet (nullptr);
    EXPECT_FALSE (k.knob.hasFrameSet());

    k.knob.setAlwaysShowValue (true);
    juce::Image image (juce::Image::ARGB, 135, 135, true);
    {
        juce::Graphics g (image);
        k.knob.paintEntireComponent (g, true);
    }
    EXPECT_FALSE (k.knob.getValueBubble().isVisible());
    for (int y = 0; y < 135; y += 9)
        for (int x = 0; x < 135; x += 9)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0);

    // Still bound and usable.
    k.knob.setValue (0.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (k.gainValue(), 0.5f);
}

// ---- on screen (Xvfb) --------------------------------------------------------------------

#include <AurelineAssets.h>

TEST (FilmstripKnob3OnScreen, SnapshotsShowTheFrameForTheValueAndTheBubble)
{
    AURELINE_NEEDS_DISPLAY();
    juce::ScopedJuceInitialiser_GUI juce;
    auto cache = FrameSet::Cache::getShared();
    const auto set = cache->getOrCreate (AurelineAssets::knob_filmstrip_bin,
                                         static_cast<size_t> (AurelineAssets::knob_filmstrip_binSize));

    // The editor's geometry at scale 1: the body below a 30-pixel strip, the knob at (107, 138).
    aureline::test::OnScreenWindow window (347, 375);
    const auto background = juce::ImageCache::getFromMemory (AurelineAssets::bk_png, AurelineAssets::bk_pngSize);
    juce::ImageComponent panel;
    panel.setImage (background, juce::RectanglePlacement::stretchToFit);
    panel.setBounds (0, 30, 347, 345);
    window.content().addAndMakeVisible (panel);

    FilmstripKnob3 knob ("KnobOut", 0.0f, 1.0f);
    knob.setFrameSet (set);
    knob.setValueFont (Gui::getEmbeddedFont (Gui::TypefaceWeight::medium, 12.0f));
    for (auto* bubble : { &knob.getValueBubble(), &knob.getSpareBubble() })
    {
        bubble->setFont (Gui::getEmbeddedFont (Gui::TypefaceWeight::medium, 12.0f));
        bubble->setColour (juce::Label::textColourId, juce::Colour (0xfff7e9a8));
        bubble->setJustificationType (juce::Justification::centred);
    }
    knob.setRange (0.0, 1.0, 0.01);
    knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    knob.setBounds (107, 138, 135, 135);
    window.content().addAndMakeVisible (knob);
    aureline::test::pumpMessages (50);

    const struct { double value; int frame; double angle; } cases[] = { { 0.0, 0, -135.0 }, { 0.5, 32, 0.0 }, { 1.0, 64, 135.0 } };
    for (const auto& c : cases)
    {
        knob.setValue (c.value);
        const auto shot = knob.createComponentSnapshot (knob.getLocalBounds(), true, 1.0f);
        aureline::test::saveSnapshot (shot, "knob-frame-" + juce::String (c.frame).paddedLeft ('0', 2));
        EXPECT_EQ (shot.getWidth(), 135);
        EXPECT_EQ (shot.getPixelAt (1, 1).getAlpha(), 0) << "frame " << c.frame;   // ground shows through
        EXPECT_EQ (shot.getPixelAt (67, 67).getAlpha(), 255);
        EXPECT_GT (shot.getPixelAt (67, 67).getBrightness(), 0.3f);   // a grey cap, not black
        int n = 0;
        EXPECT_NEAR (aureline::test::brightCentroidAngle (shot, &n), c.angle, 8.0) << "frame " << c.frame;
        EXPECT_GT (n, 10);
    }

    for (const float scale : { 1.0f, 2.0f })
        aureline::test::saveSnapshot (window.content().createComponentSnapshot ({ 0, 0, 347, 375 }, true, scale),
                                      "panel-" + juce::String (juce::roundToInt (scale * 100)));

    knob.setValue (0.5);
    knob.setAlwaysShowValue (true);
    const auto withBubble = knob.createComponentSnapshot (knob.getLocalBounds(), true, 1.0f);
    aureline::test::saveSnapshot (withBubble, "knob-bubble");
    const auto bubble = knob.getValueBubble().getBounds();
    EXPECT_TRUE (knob.getValueBubble().isVisible());
    EXPECT_EQ (knob.getValueBubble().getText(), "0.50");
    EXPECT_EQ (bubble.getHeight(), 14);
    // Its near-black fill, left of the text.
    const auto fill = withBubble.getPixelAt (bubble.getX() + 3, bubble.getCentreY());
    EXPECT_EQ (fill.getAlpha(), 255);
    EXPECT_LT (fill.getBrightness(), 0.2f);
}
