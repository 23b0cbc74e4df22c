/*
 * Exercises AurelineProcessor as a host would see it: which mono and stereo bus layouts it
 * accepts, the fixed identity it reports, how its single program takes the name of the current
 * preset, when its look-and-feel becomes and stops being the desktop default, and how audio passes
 * through when no network is loaded. Each test builds its own processors, and the fixture keeps
 * JUCE's GUI subsystem initialised around the whole test, which the desktop and editor checks
 * depend on. The audio tests call setPlayConfigDetails and then prepareToPlay before any
 * processBlock.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/AurelineProcessor.h"
#include "platform/SpecialFolders.h"
#include "tests/support/CapturingAlertSink.h"

using aureline::AurelineProcessor;

namespace
{
    // As a fixture member the initialiser is created before each test body and destroyed after it,
    // so every processor the body makes is gone before JUCE shuts down.
    struct AurelineProcessorTest : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juce;
    };

    using Layout = juce::AudioProcessor::BusesLayout;

    // A disabled channel set adds no bus at all, so { none, stereo } yields a layout with no input
    // bus rather than one with a disabled bus.
    Layout makeLayout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        Layout layout;
        if (! in.isDisabled())
            layout.inputBuses.add (in);
        if (! out.isDisabled())
            layout.outputBuses.add (out);
        return layout;
    }
}

TEST_F (AurelineProcessorTest, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    AurelineProcessor processor;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto none = juce::AudioChannelSet::disabled();
    const auto quad = juce::AudioChannelSet::quadraphonic();

    struct Case
    {
        juce::AudioChannelSet in, out;
        bool supported;
    };
    // Only the two matching pairs are expected to pass; mismatched widths, a four-channel pair and
    // a missing side on either end must all be refused. The streamed descriptions name the failing
    // pair.
    const Case cases[] = { { mono, mono, true },     { stereo, stereo, true }, { mono, stereo, false },
                           { stereo, mono, false },  { quad, quad, false },    { none, stereo, false },
                           { stereo, none, false } };
    for (const auto& c : cases)
        EXPECT_EQ (processor.checkBusesLayoutSupported (makeLayout (c.in, c.out)), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST_F (AurelineProcessorTest, ReportsItsIdentityAndConstants)
{
    AurelineProcessor processor;
    EXPECT_EQ (processor.getName(), "AURELINE");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    // Asserted rather than expected, because the next line dereferences the parameter; the cast
    // there also requires it to be a RangedAudioParameter.
    ASSERT_NE (processor.getBypassParameter(), nullptr);
    EXPECT_EQ (dynamic_cast<juce::RangedAudioParameter*> (processor.getBypassParameter())->getParameterID(), "host_bypass");
}

// Hosts list the plug-in's one program by name (an unnamed one shows as an empty entry, and
// Steinberg's validator refuses it): the current preset's, whichever way it became current.
TEST_F (AurelineProcessorTest, TheOneProgramIsNamedAfterTheCurrentPresetOrDefault)
{
    // createTempFile only yields an unused path; the directory is made here and removed
    // recursively at the end.
    const auto root = juce::File::createTempFile ("program-names");
    ASSERT_TRUE (root.createDirectory());
    {
        // The inner scope destroys the processors, the alert sink and the scoped root before the
        // directory is deleted.
        const aureline::platform::SpecialFolders::ScopedRoot folders (root);
        const aureline::test::CapturingAlertSink alerts;
        AurelineProcessor processor;
        auto& presets = processor.getPresetManager();
        EXPECT_EQ (processor.getNumPrograms(), 1);
        EXPECT_EQ (processor.getCurrentProgram(), 0);
        EXPECT_EQ (processor.getProgramName (0), "Default");

        presets.savePreset ("Warm Pad");
        EXPECT_EQ (processor.getProgramName (0), "Warm Pad");

        // A second processor saves its own preset and its state is loaded into the first, as a
        // host restores a project, so the name must come from restored state rather than from a
        // preset action on this processor.
        AurelineProcessor other;
        other.getPresetManager().savePreset ("Bright");
        juce::MemoryBlock project;
        other.getStateInformation (project);
        processor.setStateInformation (project.getData(), (int) project.getSize());
        EXPECT_EQ (processor.getProgramName (0), "Bright") << "restored with a project";

        // Warm Pad was saved above into the same folders, so it can be loaded back; deleting it
        // then leaves no preset current.
        presets.loadPreset ("Warm Pad");
        EXPECT_EQ (processor.getProgramName (0), "Warm Pad");
        presets.deletePreset ("Warm Pad");
        EXPECT_EQ (processor.getProgramName (0), "Default") << "no preset is current";
        EXPECT_EQ (processor.getProgramName (1), "") << "there is no second program";
    }
    root.deleteRecursively();
}

// JUCE's desktop, made on first use, starts a process on Linux (the theme query): a processor
// that is only scanned or rendered must not make it, so its look-and-feel becomes the default
// with its editor, and goes back to JUCE's own when its processor goes.
TEST_F (AurelineProcessorTest, LookAndFeelBecomesTheDefaultWithAnEditorAndIsHandedBackWithItsProcessor)
{
    // Passing nullptr makes JUCE fall back to its own look-and-feel, so the pointer taken next is
    // the baseline every later check compares against.
    auto& desktop = juce::Desktop::getInstance();
    desktop.setDefaultLookAndFeel (nullptr);
    const auto* const jucesOwn = &desktop.getDefaultLookAndFeel();
    const auto defaultIs = [&desktop] (const juce::LookAndFeel* expected) { return &desktop.getDefaultLookAndFeel() == expected; };

    // Constructing two processors must leave the default untouched; only opening an editor may
    // change it.
    auto first = std::make_unique<AurelineProcessor>();
    auto second = std::make_unique<AurelineProcessor>();
    EXPECT_TRUE (defaultIs (jucesOwn)) << "installed at construction";

    std::unique_ptr<juce::AudioProcessorEditor> editor (first->createEditor());
    EXPECT_TRUE (defaultIs (&first->getLookAndFeel()));
    editor.reset();
    EXPECT_TRUE (defaultIs (&first->getLookAndFeel())) << "the default stays while its processor lives";

    // The second processor's editor takes the default over from the first; destroying the second
    // processor must then restore JUCE's own, not the first processor's.
    editor.reset (second->createEditor());
    EXPECT_TRUE (defaultIs (&second->getLookAndFeel())) << "the latest editor's processor owns the default";
    editor.reset();
    second.reset();
    EXPECT_TRUE (defaultIs (jucesOwn)) << "left pointing at a destroyed look-and-feel";

    editor.reset (first->createEditor());
    EXPECT_TRUE (defaultIs (&first->getLookAndFeel())) << "a later editor installs it again";
    editor.reset();
    // This processor never opens an editor and is destroyed while the first owns the default; its
    // destructor must leave that default alone.
    auto neverOpened = std::make_unique<AurelineProcessor>();
    neverOpened.reset();
    EXPECT_TRUE (defaultIs (&first->getLookAndFeel())) << "taken away by a processor that never installed its own";

    first.reset();
    EXPECT_TRUE (defaultIs (jucesOwn));
}

// Without a loaded network the processor must still be a well-behaved insert: the input comes
// out delayed by exactly the latency it reports, whatever the host's block sizes.
TEST_F (AurelineProcessorTest, WithoutANetworkPassesTheInputDelayedByTheReportedLatency)
{
    // A fresh processor per channel count, so no delay-line state carries from mono into stereo.
    for (int channels : { 1, 2 })
    {
        AurelineProcessor processor;
        processor.setPlayConfigDetails (channels, channels, 48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        const int latency = processor.getLatencySamples();
        // The latency reported without a network; the check below expects the output to be the
        // input shifted by exactly this many samples.
        EXPECT_EQ (latency, 256);

        std::mt19937 random (7);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        // Sizes straddle the latency and the prepared size of 512: a zero-length block, sizes just
        // under and at 256, and blocks of 4096 and 5000 larger than prepareToPlay announced. Three
        // rounds total 35034 samples per channel.
        const int blockSizes[] = { 1, 100, 255, 256, 441, 512, 1000, 0, 4096, 5000, 17 };
        std::vector<std::vector<float>> input ((size_t) channels), output ((size_t) channels);
        juce::MidiBuffer midi;

        for (int round = 0; round < 3; ++round)
            for (int n : blockSizes)
            {
                juce::AudioBuffer<float> buffer (channels, n);
                for (int c = 0; c < channels; ++c)
                    for (int k = 0; k < n; ++k)
                    {
                        const float v = sample (random);
                        buffer.setSample (c, k, v);
                        input[(size_t) c].push_back (v);
                    }
                processor.processBlock (buffer, midi);
                for (int c = 0; c < channels; ++c)
                    for (int k = 0; k < n; ++k)
                        output[(size_t) c].push_back (buffer.getSample (c, k));
            }

        for (int c = 0; c < channels; ++c)
        {
            const auto& in = input[(size_t) c];
            const auto& out = output[(size_t) c];
            ASSERT_EQ (in.size(), out.size());
            for (size_t i = 0; i < out.size(); ++i)
            {
                // Exact comparison: the first 256 output samples must be zero and every later one
                // a bit-identical copy of the input 256 samples earlier, e.g. output 300 equals
                // input 44.
                const float expected = i < (size_t) latency ? 0.0f : in[i - (size_t) latency];
                ASSERT_EQ (out[i], expected) << "channel " << c << " sample " << i;
            }
        }
    }
}

TEST_F (AurelineProcessorTest, NonFiniteInputNeverReachesTheOutput)
{
    AurelineProcessor processor;
    processor.setPlayConfigDetails (2, 2, 48000.0, 256);
    processor.prepareToPlay (48000.0, 256);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> buffer (2, 256);
    for (int block = 0; block < 8; ++block)
    {
        // Every third sample is NaN, the next infinity and the next 0.5; eight blocks of 256 run
        // well past the 256-sample latency, so delayed input has reached the output by the later
        // blocks.
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 256; ++k)
                buffer.setSample (c, k, k % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                        : k % 3 == 1 ? std::numeric_limits<float>::infinity() : 0.5f);
        processor.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 256; ++k)
                ASSERT_TRUE (std::isfinite (buffer.getSample (c, k))) << "block " << block << " sample " << k;
    }
}

TEST_F (AurelineProcessorTest, PreparationSetsTheStartStateForEachMode)
{
    struct Case
    {
        bool bypassed;
        bool offline;
    };
    // All four combinations of host bypass and offline rendering, each prepared with a maximum
    // block size of zero, must still report 256 samples of latency and turn silence into silence.
    for (const auto& c : { Case { false, false }, Case { true, false }, Case { false, true }, Case { true, true } })
    {
        AurelineProcessor processor;
        // Bypass and offline mode are set before prepareToPlay, so preparation starts in that
        // mode.
        processor.getBypassParameter()->setValueNotifyingHost (c.bypassed ? 1.0f : 0.0f);
        processor.setNonRealtime (c.offline);
        processor.setPlayConfigDetails (2, 2, 44100.0, 0);
        processor.prepareToPlay (44100.0, 0);
        EXPECT_EQ (processor.getLatencySamples(), 256);

        // A zero-sample block is legal and changes nothing.
        juce::AudioBuffer<float> empty (2, 0);
        juce::MidiBuffer midi;
        processor.processBlock (empty, midi);

        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        processor.processBlock (buffer, midi);
        // getMagnitude is the peak absolute value over the range, so zero means every one of the
        // 64 samples is silent.
        EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    }
}
