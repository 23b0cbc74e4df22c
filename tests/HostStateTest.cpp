/*
 * Tests how AurelineProcessor saves and restores its host state. The blob is JUCE's binary XML of
 * the parameter tree, with root attributes for the UI scale, the Snap offset and the engine choice
 * written only when they carry a value, and taken off the tree again on restore. The fixture gives
 * each test a fresh temporary root for the special folders and a new processor. Helpers convert
 * between blobs and XML, so cases can edit a saved tree and feed it back through
 * setStateInformation, the host's entry point. Malformed input must leave every value as it was,
 * and kept fuzzer inputs are replayed from fixture files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/AurelineProcessor.h"
#include "core/base/Parameters.h"
#include "platform/SpecialFolders.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/CapturingAlertSink.h"

using View = aureline::test::EngineTestView;

namespace
{
using aureline::AurelineProcessor;
using aureline::platform::SpecialFolders;

class HostStateTest : public ::testing::Test
{
protected:
    // createTempFile only names an unused path, and createDirectory makes it the folder the
    // ScopedRoot takes as root. The processor is built after the scope exists, so it sees that
    // root from the start.
    void SetUp() override
    {
        root = juce::File::createTempFile ("host-state-root");
        ASSERT_TRUE (root.createDirectory());
        scopedRoot = std::make_unique<SpecialFolders::ScopedRoot> (root);
        processor = std::make_unique<AurelineProcessor>();
    }

    // Teardown runs in reverse: the processor goes first while its root still exists, then the
    // scope, then the folder with everything written into it.
    void TearDown() override
    {
        processor.reset();
        scopedRoot.reset();
        root.deleteRecursively();
    }

    // Takes a plain value and converts it through the parameter's own range, so callers write 2.0f
    // for Snap mode rather than a normalised fraction. setValueNotifyingHost then informs
    // listeners as a host edit would.
    static void set (AurelineProcessor& p, const char* id, float plainValue)
    {
        auto* parameter = p.getValueTreeState().getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    }

    // Reads the plain value the tree holds, not the normalised value the host sees.
    static float get (const AurelineProcessor& p, const char* id) { return p.getValueTreeState().getRawParameterValue (id)->load(); }

    static juce::MemoryBlock save (AurelineProcessor& p)
    {
        juce::MemoryBlock blob;
        p.getStateInformation (blob);
        return blob;
    }

    // Restores through setStateInformation, the host's own call, so every case goes through the
    // same parsing a host would trigger.
    static void restore (AurelineProcessor& p, const juce::MemoryBlock& blob) { p.setStateInformation (blob.getData(), (int) blob.getSize()); }

    // getXmlFromBinary returns null when the blob is not JUCE's binary XML, so callers check the
    // result before use.
    static std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& blob)
    {
        return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    }

    // Wraps XML in the same binary framing the processor writes, so tests can feed hand-edited
    // trees to restore.
    static juce::MemoryBlock blobOf (const juce::XmlElement& xml)
    {
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary (xml, blob);
        return blob;
    }

    /** The processor's own state with its root attributes set as given ("" removes one). */
    juce::MemoryBlock blobWith (std::initializer_list<std::pair<const char*, const char*>> attributes) const
    {
        // Starts from a copy of the live tree, so all six parameters stay present and only root
        // attributes differ. For example, { { "engine", "" } } drops engine to give the "absent"
        // case.
        auto xml = processor->getValueTreeState().copyState().createXml();
        for (const auto& [name, value] : attributes)
        {
            // Testing the first character means "" removes the attribute instead of setting it
            // empty.
            if (*value == 0)
                xml->removeAttribute (name);
            else
                xml->setAttribute (name, value);
        }
        return blobOf (*xml);
    }

    // Sets all six parameters to fixed values that expectSoundAndSession checks back, so a test
    // can confirm that none of them moved.
    void setSoundAndSession (AurelineProcessor& p)
    {
        set (p, "gain", 0.42f);
        set (p, "enable_dual_mono", 0.0f);
        set (p, "quality_mode", 0.0f);
        set (p, "autogain", 1.0f);
        set (p, "autogain_mode", 1.0f);
        set (p, "host_bypass", 1.0f);
    }

    void expectSoundAndSession (const AurelineProcessor& p)
    {
        EXPECT_FLOAT_EQ (get (p, "gain"), 0.42f);
        EXPECT_EQ (get (p, "enable_dual_mono"), 0.0f);
        EXPECT_EQ (get (p, "quality_mode"), 0.0f);
        EXPECT_EQ (get (p, "autogain"), 1.0f);
        EXPECT_EQ (get (p, "autogain_mode"), 1.0f);
        EXPECT_EQ (get (p, "host_bypass"), 1.0f);
    }

    // Switches the engine to Snap mode (2) before writing the Snap state through the test view.
    // The save writes an offset only in that mode, when it is valid and not still capturing.
    void publishSnap (float offsetDb, bool valid, bool capturing)
    {
        View::engine (*processor).setAutoGainMode (2.0f);
        View::setSnapState (View::autoGain (View::engine (*processor)), offsetDb, valid, capturing);
    }

    // Drops the auto gain's pending restore and capture requests, so each case sees only the ones
    // its own restore raises.
    void clearRequests()
    {
        View::clearRequests (View::autoGain (View::engine (*processor)));
    }

    // Declared first so it is destroyed last, after the processor and the root scope.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File root;
    std::unique_ptr<SpecialFolders::ScopedRoot> scopedRoot;
    aureline::test::CapturingAlertSink alerts;
    std::unique_ptr<AurelineProcessor> processor;
};

TEST_F (HostStateTest, BlobIsJucesBinaryXmlOfTheParameterTree)
{
    const auto blob = save (*processor);
    const auto* bytes = static_cast<const char*> (blob.getData());

    // More than 9 bytes means at least the 8-byte header, one text byte and the terminator, so the
    // length can be read.
    ASSERT_GT (blob.getSize(), 9u);
    // The header is four magic bytes followed by a little-endian length of the XML text. The blob
    // is 8 header bytes plus the text plus one zero, so 300 bytes of text give a 309-byte blob.
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);
    ASSERT_EQ (blob.getSize(), 8u + length + 1u);
    EXPECT_EQ (bytes[8 + length], 0);

    const juce::String text = juce::String::fromUTF8 (bytes + 8, (int) length);
    // The text is written on one line, without formatting newlines.
    EXPECT_FALSE (text.containsChar ('\n'));
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PARAMETERS");
    // There are six children, one per parameter, and no root attribute until a scale, a Snap
    // offset or an engine choice is set.
    EXPECT_EQ (xml->getNumChildElements(), 6);
    EXPECT_EQ (xml->getNumAttributes(), 0) << "a new instance stores no scale, Snap offset or engine";
    for (const auto* id : { "gain", "enable_dual_mono", "quality_mode", "autogain", "autogain_mode", "host_bypass" })
        EXPECT_NE (xml->getChildByAttribute ("id", id), nullptr) << id;
}

TEST_F (HostStateTest, EverythingSurvivesSaveAndRestoreIntoANewInstance)
{
    setSoundAndSession (*processor);
    set (*processor, "autogain_mode", 2.0f);
    processor->getSettings().setUiScale (1.75f);
    // false selects the CPU. The new instance starts with the GPU on, and after the restore it
    // must show choice 0 with the GPU off.
    processor->chooseEngine (false);
    publishSnap (3.5f, true, false);
    processor->getPresetManager().savePreset ("Project Sound");

    const auto blob = save (*processor);

    AurelineProcessor restored;
    ASSERT_TRUE (restored.getEngine().isGpuEnabled());
    restore (restored, blob);

    EXPECT_FLOAT_EQ (get (restored, "gain"), 0.42f);
    EXPECT_EQ (get (restored, "enable_dual_mono"), 0.0f);
    EXPECT_EQ (get (restored, "quality_mode"), 0.0f);
    EXPECT_EQ (get (restored, "autogain"), 1.0f);
    EXPECT_EQ (get (restored, "autogain_mode"), 2.0f);
    EXPECT_EQ (get (restored, "host_bypass"), 1.0f);
    EXPECT_FLOAT_EQ (restored.getSettings().getUiScale(), 1.75f);
    EXPECT_EQ (restored.getEngineChoice(), 0);
    EXPECT_FALSE (restored.getEngine().isGpuEnabled());
    EXPECT_EQ (restored.getEngine().getAutoGain().getMode(), 2);
    EXPECT_TRUE (restored.getEngine().getAutoGain().isEnabled());
    // The stored offset returns as a restore request carrying its dB value, not as a new capture.
    EXPECT_TRUE (View::snapRestoreRequested (restored.getEngine().getAutoGain()));
    EXPECT_FLOAT_EQ (View::snapRestoreDb (restored.getEngine().getAutoGain()), 3.5f);
    EXPECT_FALSE (View::snapRequested (restored.getEngine().getAutoGain())) << "a stored offset is adopted, not captured again";
    EXPECT_EQ (restored.getPresetManager().getCurrentPreset(), "Project Sound");
    // Each root attribute is applied to settings, auto gain or engine and then removed, so the
    // tree keeps only the parameters.
    for (const auto* attribute : { "uiScale", "agSnap", "engine" })
        EXPECT_FALSE (restored.getValueTreeState().state.hasProperty (attribute)) << attribute;
}

TEST_F (HostStateTest, AfterRestoreEveryHostValueIsExactlyTheStoredOne)
{
    // Each round saves plain values, then sets host values between the parameters' steps (as a
    // host's automation may) and restores. Switches at 0.66 or 0.34 round to the stored value,
    // so the tree alone would see no change and leave them in between.
    struct Round
    {
        std::map<std::string, float> saved;       // plain values
        std::map<std::string, float> hostValues;  // normalised, set just before the restore
    };
    // In round one, gain is saved as plain 0.0 and the host then moves it to normalised 0.337.
    // After the restore, getValue must equal convertTo0to1 (0.0) exactly, not merely round to it.
    const Round rounds[] = {
        { { { "gain", 0.0f }, { "enable_dual_mono", 1.0f }, { "quality_mode", 1.0f }, { "autogain", 0.0f }, { "autogain_mode", 2.0f }, { "host_bypass", 0.0f } },
          { { "gain", 0.337f }, { "enable_dual_mono", 0.66f }, { "quality_mode", 0.7f }, { "autogain", 0.34f }, { "autogain_mode", 0.9f }, { "host_bypass", 0.66f } } },
        { { { "gain", 0.5f }, { "enable_dual_mono", 0.0f }, { "quality_mode", 0.0f }, { "autogain", 1.0f }, { "autogain_mode", 0.0f }, { "host_bypass", 1.0f } },
          { { "gain", 0.503f }, { "enable_dual_mono", 0.34f }, { "quality_mode", 0.3f }, { "autogain", 0.66f }, { "autogain_mode", 0.2f }, { "host_bypass", 0.51f } } },
    };

    for (const auto& round : rounds)
    {
        for (const auto& [id, plain] : round.saved)
            set (*processor, id.c_str(), plain);
        const auto blob = save (*processor);

        // The host values are set after the save, so the restore is what has to move each of them
        // back.
        for (const auto& [id, normalised] : round.hostValues)
            processor->getValueTreeState().getParameter (id)->setValueNotifyingHost (normalised);
        restore (*processor, blob);

        // Makes sure the map names every parameter the processor has, so none escapes the check.
        ASSERT_EQ (round.saved.size(), (size_t) processor->getParameters().size());
        for (const auto& [id, plain] : round.saved)
        {
            const auto* parameter = processor->getValueTreeState().getParameter (id);
            // Both sides are compared with exact equality: the host-facing normalised value and
            // the plain value in the tree.
            EXPECT_EQ (parameter->getValue(), parameter->convertTo0to1 (plain)) << id << " stored as " << plain;
            EXPECT_EQ (get (*processor, id.c_str()), plain) << id;
        }
    }
}

TEST_F (HostStateTest, RootAttributesAreWrittenOnlyWhenTheyMeanSomething)
{
    struct Case
    {
        const char* what;
        float scale;
        int mode;
        bool snapValid, snapCapturing;
        bool rememberEngine;
        int engineChoice;
        const char* uiScale;
        const char* agSnap;
        const char* engine;
    };
    // The rules shown by these cases: a scale of 0 or below writes no uiScale, and a positive one
    // keeps one decimal, as "2.0". agSnap needs mode 2, a valid offset and no capture in progress.
    // engine needs rememberEngine and a choice, and -1 here means no chooseEngine call after it is
    // forgotten.
    const Case cases[] = {
        { "all three", 2.0f, 2, true, false, true, 1, "2.0", "-4.25", "gpu" },
        { "cpu chosen", 0.5f, 2, true, false, true, 0, "0.5", "-4.25", "cpu" },
        { "no scale, no choice", 0.0f, 2, true, false, true, -1, nullptr, "-4.25", nullptr },
        { "negative scale", -1.0f, 2, true, false, true, -1, nullptr, "-4.25", nullptr },
        { "still capturing", 1.0f, 2, true, true, true, 1, "1.0", nullptr, "gpu" },
        { "nothing captured", 1.0f, 2, false, false, true, 1, "1.0", nullptr, "gpu" },
        { "not Snap", 1.0f, 0, true, false, true, 1, "1.0", nullptr, "gpu" },
        { "engine not remembered", 1.0f, 1, true, false, false, 1, "1.0", nullptr, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        processor->getSettings().setUiScale (c.scale);
        publishSnap (-4.25f, c.snapValid, c.snapCapturing);
        View::engine (*processor).setAutoGainMode ((float) (c.mode));
        // The preference lives in a shared holder, so every case sets it explicitly.
        aureline::UiPrefsHolder::getShared()->prefs.rememberEngine = c.rememberEngine;
        // Clears the choice left by the previous case, so only the chooseEngine call below can
        // create one.
        View::forgetEngineChoice (*processor);
        if (c.engineChoice >= 0)
            processor->chooseEngine (c.engineChoice == 1);

        const auto xml = xmlOf (save (*processor));
        ASSERT_NE (xml, nullptr);
        // Each attribute must be absent exactly when the case expects nullptr, and otherwise must
        // hold the expected text.
        for (const auto& [name, expected] : { std::pair { "uiScale", c.uiScale }, { "agSnap", c.agSnap }, { "engine", c.engine } })
        {
            EXPECT_EQ (xml->hasAttribute (name), expected != nullptr) << name;
            if (expected != nullptr)
            {
                EXPECT_EQ (xml->getStringAttribute (name), expected) << name;
            }
        }
    }
}

TEST_F (HostStateTest, RestoreRequestsTheSnapOffsetOrANewCapture)
{
    struct Case
    {
        const char* what;
        const char* autogain;
        const char* mode;
        const char* agSnap; // "" = absent
        bool restoreRequested, captureRequested;
        float restoredDb;
    };
    // agSnap is read only with auto gain on and mode 2. A finite float offset becomes a restore
    // request. An absent offset, NaN, infinity, a value beyond float range such as 1e300 (a valid
    // double) or text with trailing words requests a fresh capture instead. In Track or Static
    // mode neither request is raised.
    const Case cases[] = {
        { "stored offset", "1", "2", "3.5", true, false, 3.5f },
        { "no offset", "1", "2", "", false, true, 0.0f },
        { "nan offset counts as absent", "1", "2", "nan", false, true, 0.0f },
        { "inf offset counts as absent", "1", "2", "-inf", false, true, 0.0f },
        { "offset beyond a float", "1", "2", "1e300", false, true, 0.0f },
        { "offset that is not a number", "1", "2", "3.5 dB", false, true, 0.0f },
        { "auto gain off", "0", "2", "3.5", false, false, 0.0f },
        { "Track mode", "1", "0", "3.5", false, false, 0.0f },
        { "Static mode", "1", "1", "3.5", false, false, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto xml = processor->getValueTreeState().copyState().createXml();
        xml->getChildByAttribute ("id", "autogain")->setAttribute ("value", c.autogain);
        xml->getChildByAttribute ("id", "autogain_mode")->setAttribute ("value", c.mode);
        if (*c.agSnap != 0)
            xml->setAttribute ("agSnap", c.agSnap);
        // Each case starts with no pending requests, so the flags checked below belong to this
        // restore.
        clearRequests();

        restore (*processor, blobOf (*xml));

        EXPECT_EQ (View::snapRestoreRequested (processor->getEngine().getAutoGain()), c.restoreRequested);
        EXPECT_EQ (View::snapRequested (processor->getEngine().getAutoGain()), c.captureRequested);
        EXPECT_FLOAT_EQ (View::snapRestoreDb (processor->getEngine().getAutoGain()), c.restoredDb);
        // The mode parameter is applied in every case, including those that raise no request.
        EXPECT_EQ (processor->getEngine().getAutoGain().getMode(), juce::String (c.mode).getIntValue());
        EXPECT_FALSE (processor->getValueTreeState().state.hasProperty ("agSnap"));
    }

    // Restoring the very values the instance holds still asks again, so a restored Snap
    // setting never silently keeps whatever offset the instance had before.
    set (*processor, "autogain", 1.0f);
    set (*processor, "autogain_mode", 2.0f);
    // The first round already leaves the instance at these exact values, so the second round shows
    // that unchanged values still raise the restore request.
    for (int round = 0; round < 2; ++round)
    {
        clearRequests();
        restore (*processor, blobWith ({ { "agSnap", "-1.5" } }));
        EXPECT_TRUE (View::snapRestoreRequested (processor->getEngine().getAutoGain()));
        EXPECT_FLOAT_EQ (View::snapRestoreDb (processor->getEngine().getAutoGain()), -1.5f);
    }
}

// Switching autogain from 0 to 1 by restore marks auto gain as just enabled and asks for a
// capture, with no agSnap in the blob.
TEST_F (HostStateTest, SwitchingAutoGainOnByRestoreAsksForAFreshStart)
{
    set (*processor, "autogain", 0.0f);
    set (*processor, "autogain_mode", 2.0f);
    clearRequests();
    auto xml = processor->getValueTreeState().copyState().createXml();
    xml->getChildByAttribute ("id", "autogain")->setAttribute ("value", "1");

    restore (*processor, blobOf (*xml));

    EXPECT_TRUE (processor->getEngine().getAutoGain().isEnabled());
    EXPECT_TRUE (View::justEnabled (processor->getEngine().getAutoGain()));
    EXPECT_TRUE (View::snapRequested (processor->getEngine().getAutoGain()));
}

TEST_F (HostStateTest, EngineChoiceIsRestoredOnlyWhenRememberedAndExact)
{
    struct Case
    {
        const char* what;
        bool remember;
        const char* engine;
        int choice;
        bool gpuEnabled;
    };
    // Only the exact lower-case texts "gpu" and "cpu" are taken, and only when rememberEngine is
    // set. Anything else leaves no choice (-1) and the GPU on, as chooseEngine (true) left it.
    const Case cases[] = {
        { "gpu", true, "gpu", 1, true },
        { "cpu", true, "cpu", 0, false },
        { "not remembered", false, "cpu", -1, true },
        { "upper case", true, "CPU", -1, true },
        { "padded", true, " cpu", -1, true },
        { "other text", true, "vulkan", -1, true },
        { "absent", true, "", -1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // chooseEngine (true) turns the GPU on, and forgetEngineChoice then clears the choice. A
        // rejected value therefore shows as choice -1 with the GPU still enabled.
        processor->chooseEngine (true);
        View::forgetEngineChoice (*processor);
        aureline::UiPrefsHolder::getShared()->prefs.rememberEngine = c.remember;

        restore (*processor, blobWith ({ { "engine", c.engine } }));

        EXPECT_EQ (processor->getEngineChoice(), c.choice);
        EXPECT_EQ (processor->getEngine().isGpuEnabled(), c.gpuEnabled);
        EXPECT_FALSE (processor->getValueTreeState().state.hasProperty ("engine"));
    }
}

TEST_F (HostStateTest, OnlyAPositiveFiniteScaleIsAdopted)
{
    // Every text here must leave the 1.25 set beforehand: zero, a negative number, words, NaN,
    // infinity, a value beyond float, trailing text and a huge exponent.
    for (const auto* text : { "0", "-2", "abc", "nan", "inf", "1e300", "2.5x", "022E2222222222222" })
    {
        SCOPED_TRACE (text);
        processor->getSettings().setUiScale (1.25f);
        restore (*processor, blobWith ({ { "uiScale", text } }));
        EXPECT_FLOAT_EQ (processor->getSettings().getUiScale(), 1.25f);
        EXPECT_FALSE (processor->getValueTreeState().state.hasProperty ("uiScale"));
    }

    restore (*processor, blobWith ({ { "uiScale", "2.5" } }));
    EXPECT_FLOAT_EQ (processor->getSettings().getUiScale(), 2.5f);
}

// The root repeats each attribute, and one PARAM carries two value attributes. The checks show
// that the first occurrence is the one kept: engine saves as cpu and autogain_mode reads 1.
TEST_F (HostStateTest, RepeatedAttributesAreReadOnceAndSavedAsRead)
{
    const char* text = "<PARAMETERS uiScale=\"1.5\" agSnap=\"1\" engine=\"cpu\" uiScale=\"2\" agSnap=\"2\" engine=\"gpu\">"
                       "<PARAM id=\"gain\" value=\"0.5\"/><PARAM id=\"autogain_mode\" value=\"1\" value=\"0\"/></PARAMETERS>";
    // Framed by hand because the text carries repeated attributes. swapIfBigEndian stores the
    // length little-endian, as in the header checked earlier, and the terminator is appended after
    // the text.
    juce::MemoryBlock blob;
    blob.append ("VC2!", 4);
    const auto length = juce::ByteOrder::swapIfBigEndian ((juce::uint32) std::strlen (text));
    blob.append (&length, 4);
    blob.append (text, std::strlen (text) + 1);

    restore (*processor, blob);

    EXPECT_FLOAT_EQ (get (*processor, "gain"), 0.5f);
    for (const auto* attribute : { "uiScale", "agSnap", "engine" })
        EXPECT_FALSE (processor->getValueTreeState().state.hasProperty (attribute)) << attribute;
    EXPECT_EQ (get (*processor, "autogain_mode"), 1.0f);

    // A save after this restore keeps what was read: engine comes out as cpu, and a reopened
    // instance reads autogain_mode as 1 again.
    const auto saved = save (*processor);
    EXPECT_EQ (xmlOf (saved)->getStringAttribute ("engine"), "cpu");
    AurelineProcessor reopened;
    restore (reopened, saved);
    EXPECT_EQ (get (reopened, "autogain_mode"), 1.0f);
}

// A lower-case root tag is accepted on restore, yet the tree keeps the PARAMETERS type and saves
// under it.
TEST_F (HostStateTest, LowerCaseRootIsAcceptedAndTheStateKeepsItsType)
{
    auto xml = processor->getValueTreeState().copyState().createXml();
    xml->setTagName ("parameters");
    xml->getChildByAttribute ("id", "gain")->setAttribute ("value", "0.8");

    restore (*processor, blobOf (*xml));

    EXPECT_FLOAT_EQ (get (*processor, "gain"), 0.8f);
    EXPECT_EQ (processor->getValueTreeState().state.getType().toString(), "PARAMETERS");
    EXPECT_EQ (xmlOf (save (*processor))->getTagName(), "PARAMETERS");
}

TEST_F (HostStateTest, ValueThatIsNotAFiniteNumberKeepsThatParameter)
{
    struct Case { const char* text; float gain; };
    // Only text that fully parses as a finite number is taken. Spaces around it, a plus sign and a
    // decimal exponent are accepted, so "6e-1" gives 0.6. Hex floats, trailing text, empty text
    // and out-of-range exponents keep gain at 0.3.
    const Case cases[] = {
        { "nan", 0.3f }, { "inf", 0.3f }, { "-inf", 0.3f }, { "1e999", 0.3f }, { "", 0.3f }, { "abc", 0.3f },
        { "0.5x", 0.3f }, { "0x1p-1", 0.3f }, { "022E2222222222222", 0.3f }, { "5E-22222222222222222222", 0.3f },
        { " 0.5 ", 0.5f }, { "+0.75", 0.75f }, { "6e-1", 0.6f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        set (*processor, "gain", 0.3f);
        set (*processor, "quality_mode", 1.0f);
        auto xml = processor->getValueTreeState().copyState().createXml();
        xml->getChildByAttribute ("id", "gain")->setAttribute ("value", c.text);
        // quality_mode goes from 1 to 0 in every case, showing that the rest of the blob is still
        // applied when gain's value is refused.
        xml->getChildByAttribute ("id", "quality_mode")->setAttribute ("value", "0");

        restore (*processor, blobOf (*xml));

        EXPECT_FLOAT_EQ (get (*processor, "gain"), c.gain);
        EXPECT_EQ (get (*processor, "quality_mode"), 0.0f);
    }
}

TEST_F (HostStateTest, MalformedBlobsChangeNothing)
{
    setSoundAndSession (*processor);
    processor->getSettings().setUiScale (1.5f);
    processor->chooseEngine (true);
    const auto before = processor->getValueTreeState().copyState();

    // A valid framed blob that the cases cut or alter. xmlLength is its size less the 8-byte
    // header and the terminator.
    const auto valid = blobWith ({ { "uiScale", "3" }, { "engine", "cpu" }, { "agSnap", "2" } });
    // The magic word the valid header starts with; the case using magic + 1 breaks it by one.
    const juce::uint32 magic = 0x21324356;
    const auto xmlLength = (juce::uint32) valid.getSize() - 9;
    auto bytesOf = [&] (size_t from, size_t count) { return juce::MemoryBlock (static_cast<const char*> (valid.getData()) + from, count); };
    const auto validText = bytesOf (8, valid.getSize() - 8);
    // Writes the magic and the length as two ints (MemoryOutputStream writes little-endian), then
    // the body as given, so the length and the body can disagree on purpose.
    auto framed = [] (juce::uint32 magicWord, juce::uint32 length, const juce::MemoryBlock& body) {
        juce::MemoryBlock blob;
        juce::MemoryOutputStream out (blob, false);
        out.writeInt ((int) magicWord);
        out.writeInt ((int) length);
        out.write (body.getData(), body.getSize());
        return blob;
    };
    // Frames a literal with its true length and its terminating zero.
    auto framedText = [&] (const char* text) { return framed (magic, (juce::uint32) std::strlen (text), juce::MemoryBlock (text, std::strlen (text) + 1)); };
    const char badUtf8[] = "<PAR\xff\xfe\xc0METERS/>";
    // Takes the blob by value, so each case alters its own copy of the valid one.
    auto withByte = [] (juce::MemoryBlock blob, size_t index, int byte) {
        blob[index] = (char) byte;
        return blob;
    };

    struct Case { const char* what; juce::MemoryBlock blob; };
    // Each case is framing that does not fit (size, magic, a length with the top bit set, a length
    // past or short of the text), text that is not a PARAMETERS tree, or bytes that are not valid
    // UTF-8. None may change the parameters, the scale or the engine choice.
    const Case cases[] = {
        { "empty", {} },
        { "one byte", bytesOf (0, 1) },
        { "header only", bytesOf (0, 8) },
        { "wrong magic", framed (magic + 1, xmlLength, validText) },
        { "zero length", framed (magic, 0, validText) },
        { "length with top bit set", framed (magic, 0x80000000u | xmlLength, validText) },
        { "huge length, text cut short", framed (magic, 0x7fffffffu, bytesOf (8, valid.getSize() / 2)) },
        { "length cuts the text short", framed (magic, xmlLength / 2, validText) },
        { "not XML", framedText ("hello world!") },
        { "foreign root", framedText ("<FOO uiScale=\"3\"><PARAM id=\"gain\" value=\"0.9\"/></FOO>") },
        { "declaration only", framedText ("<?xml version=\"1.0\"?>") },
        { "invalid UTF-8", framed (magic, sizeof (badUtf8) - 1, juce::MemoryBlock (badUtf8, sizeof (badUtf8))) },
        // JUCE's XML reader walks past the end of text that breaks off inside a multi-byte
        // sequence; such text must never reach it.
        { "multi-byte lead near the end", withByte (valid, valid.getSize() - 8, 0xfa) },
        { "lead byte as the last text byte", withByte (valid, valid.getSize() - 2, 0xe2) },
        { "five-byte form", withByte (withByte (valid, valid.getSize() - 3, 0xf8), valid.getSize() - 2, 0x80) },
        { "encoded surrogate", framedText ("<PARAMETERS presetName=\"\xed\xa0\x80\"/>") },
        { "zero byte inside the text", withByte (valid, valid.getSize() / 2, 0) },
        { "XML without the header", validText },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        restore (*processor, c.blob);

        expectSoundAndSession (*processor);
        // The whole tree must be equivalent to the copy taken before, not just the six values, so
        // a stray attribute left on the root would also fail.
        EXPECT_TRUE (processor->getValueTreeState().copyState().isEquivalentTo (before));
        EXPECT_FLOAT_EQ (processor->getSettings().getUiScale(), 1.5f);
        EXPECT_EQ (processor->getEngineChoice(), 1);
    }

    // A null pointer with a nonzero size must be ignored as well.
    processor->setStateInformation (nullptr, 100);
    expectSoundAndSession (*processor);
}

TEST_F (HostStateTest, ProjectSavedAfterLoadingAPresetWithAForeignRootStillRestores)
{
    const auto folder = Service::PresetManager::defaultPresetDirectory();
    // The preset's root is not PARAMETERS, and it names only gain and quality_mode.
    ASSERT_TRUE (folder.getChildFile ("Old.preset").replaceWithText (
        "<AurelinePreset><PARAM id=\"gain\" value=\"0.65\"/><PARAM id=\"quality_mode\" value=\"0\"/></AurelinePreset>"));
    set (*processor, "enable_dual_mono", 0.0f);
    processor->getPresetManager().loadPreset ("Old");

    // The save after loading such a preset must still produce a tree the reopened instance
    // accepts: both preset values, the untouched enable_dual_mono and the preset name come back.
    const auto blob = save (*processor);

    AurelineProcessor reopened;
    restore (reopened, blob);
    EXPECT_FLOAT_EQ (get (reopened, "gain"), 0.65f);
    EXPECT_EQ (get (reopened, "quality_mode"), 0.0f);
    EXPECT_EQ (get (reopened, "enable_dual_mono"), 0.0f);
    EXPECT_EQ (reopened.getPresetManager().getCurrentPreset(), "Old");
}

TEST_F (HostStateTest, RestoredPresetNameIsCurrentButTheBaselineStays)
{
    set (*processor, "gain", 0.2f);
    processor->getPresetManager().savePreset ("Mine");
    // The blob holds gain 0.9 and presetName "Theirs". Gain is then put back to 0.2, so the state
    // matches the preset saved as "Mine" again.
    const auto blob = [&] {
        set (*processor, "gain", 0.9f);
        auto xml = processor->getValueTreeState().copyState().createXml();
        xml->setAttribute ("presetName", "Theirs");
        return blobOf (*xml);
    }();
    set (*processor, "gain", 0.2f);
    ASSERT_FALSE (processor->getPresetManager().isStateModified());

    restore (*processor, blob);

    EXPECT_EQ (processor->getPresetManager().getCurrentPreset(), "Theirs");
    // Restore adopts the name but keeps the earlier baseline, so the state counts as modified
    // until gain returns to 0.2, the value saved as "Mine".
    EXPECT_TRUE (processor->getPresetManager().isStateModified());
    set (*processor, "gain", 0.2f);
    EXPECT_FALSE (processor->getPresetManager().isStateModified()) << "baseline is still the one saved as Mine";
}

// The smallest inputs the state fuzzer kept, one per outcome it reached (see the folder's
// README). Each restores after the default state, as it did while fuzzing, and must still do what
// its name says; whatever it did, the next save must restore to the same parameters.
TEST_F (HostStateTest, ReplaysFuzzerFindings)
{
    const auto folder = juce::File (AURELINE_SOURCE_DIR).getChildFile ("tests/fixtures/state-fuzz");
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.bin");
    ASSERT_FALSE (files.isEmpty());
    const auto defaultBlob = save (*processor);

    for (const auto& file : files)
    {
        // The outcome is the file name up to its last '-'. For example, restored-scale-snap-3
        // gives restored-scale-snap, and a name starting any- gives "any".
        const auto outcome = file.getFileNameWithoutExtension().upToLastOccurrenceOf ("-", false, false);
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));

        // Each file starts from the default state with scale 0 and no requests, so any positive
        // scale or request afterwards came from the file itself.
        restore (*processor, defaultBlob);
        processor->getSettings().setUiScale (0.0f);
        clearRequests();
        const auto stateBefore = processor->getValueTreeState().state;
        restore (*processor, bytes);
        // "any" only requires the restore to return; nothing else is checked.
        if (outcome == "any")
            continue;

        const auto& autoGain = processor->getEngine().getAutoGain();
        if (outcome == "ignored")
        {
            // ValueTree's == compares identity, so "ignored" means the restore did not replace the
            // tree at all.
            EXPECT_TRUE (processor->getValueTreeState().state == stateBefore);
            EXPECT_EQ (processor->getSettings().getUiScale(), 0.0f);
            EXPECT_FALSE (View::snapRestoreRequested (autoGain) || View::snapRequested (autoGain));
            continue;
        }

        ASSERT_TRUE (outcome.startsWith ("restored")) << "unknown outcome";
        // The effects are the dash-separated words after "restored": named, scale, snap and
        // capture. Each is checked both ways, so a word present means the effect happened and a
        // word missing means it did not.
        const auto effects = juce::StringArray::fromTokens (outcome.fromFirstOccurrenceOf ("restored", false, false), "-", {});
        EXPECT_FALSE (processor->getValueTreeState().state == stateBefore);
        EXPECT_EQ (processor->getPresetManager().getCurrentPreset().isNotEmpty(), effects.contains ("named"));
        EXPECT_EQ (processor->getSettings().getUiScale() > 0.0f, effects.contains ("scale"));
        EXPECT_EQ (View::snapRestoreRequested (autoGain), effects.contains ("snap"));
        EXPECT_EQ (View::snapRequested (autoGain), effects.contains ("capture"));

        EXPECT_EQ (processor->getValueTreeState().state.getType().toString(), "PARAMETERS");
        for (const auto* attribute : { "uiScale", "agSnap", "engine" })
            EXPECT_FALSE (processor->getValueTreeState().state.hasProperty (attribute)) << attribute;

        juce::Array<float> restored;
        for (auto* parameter : processor->getParameters())
            restored.add (parameter->getValue());
        // A save and a restore must reproduce every normalised value exactly, whatever the file
        // did.
        restore (*processor, save (*processor));
        for (int i = 0; i < restored.size(); ++i)
            EXPECT_EQ (processor->getParameters()[i]->getValue(), restored[i]) << processor->getParameters()[i]->getName (100);
    }
}

} // namespace
