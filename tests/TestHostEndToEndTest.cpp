#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include "core/base/Parameters.h"

// End-to-end: the built AURELINE.vst3 bundle of this build folder, loaded by our own headless
// host (tools/TestHost) in a child process, exactly as a host application would load it. The
// child inherits the test runner's private HOME and XDG folders.

namespace
{
struct HostRun
{
    int exitCode = -1;
    std::map<juce::String, juce::String> values;
    juce::String output;

    juce::String operator[] (const juce::String& key) const
    {
        const auto found = values.find (key);
        return found != values.end() ? found->second : juce::String ("<missing " + key + ">");
    }
};

class TestHostEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const juce::File binaryDir (AURELINE_BINARY_DIR);
        host = binaryDir.getChildFile ("tools/aureline_testhost");
        ASSERT_TRUE (host.existsAsFile()) << "build the target aureline_testhost";

        // One folder per build configuration; the newest build is the one under test.
        for (const auto& config : binaryDir.getChildFile ("AURELINE_artefacts").findChildFiles (juce::File::findDirectories, false))
        {
            const auto candidate = config.getChildFile ("VST3/AURELINE.vst3");
            if (candidate.isDirectory()
                && (bundle == juce::File() || candidate.getLastModificationTime() > bundle.getLastModificationTime()))
                bundle = candidate;
        }
        ASSERT_TRUE (bundle.isDirectory()) << "build the target AURELINE_VST3";

        work = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("testhost-e2e", "", false);
        ASSERT_TRUE (work.createDirectory());
    }

    void TearDown() override { work.deleteRecursively(); }

    /** `environment` holds NAME=VALUE settings the child gets on top of this process's own. */
    HostRun run (juce::StringArray arguments, bool withBundle = true, const juce::StringArray& environment = {}) const
    {
        arguments.insert (0, host.getFullPathName());
        if (! environment.isEmpty())
        {
            auto withEnvironment = juce::StringArray ("/usr/bin/env");
            withEnvironment.addArray (environment);
            withEnvironment.addArray (arguments);
            arguments = withEnvironment;
        }
        if (withBundle)
            arguments.addArray ({ "--plugin", bundle.getFullPathName() });
        // JUCE's ChildProcess reports a child that a signal ended (a crash) as exit code 0; the
        // shell's status says so (128 plus the signal's number).
        juce::StringArray throughShell { "/bin/sh", "-c", "\"$@\"; echo \"host.exitStatus=$?\"", "sh" };
        throughShell.addArray (arguments);

        HostRun result;
        juce::ChildProcess child;
        if (! child.start (throughShell, juce::ChildProcess::wantStdOut))
            return result;

        result.output = child.readAllProcessOutput();
        child.waitForProcessToFinish (60000);

        for (const auto& line : juce::StringArray::fromLines (result.output))
            if (line.containsChar ('='))
                result.values[line.upToFirstOccurrenceOf ("=", false, false)] = line.fromFirstOccurrenceOf ("=", false, false);

        const auto status = result.values.find ("host.exitStatus");
        result.exitCode = status != result.values.end() ? status->second.getIntValue() : -1;
        return result;
    }

    juce::File host, bundle, work;
};

/** Writes `channels` x `samples` of a deterministic test signal as a 32-bit float WAV file. */
juce::AudioBuffer<float> writeInputWav (const juce::File& file, double rate, int samples)
{
    juce::AudioBuffer<float> signal (2, samples);
    juce::Random random (5);
    for (int i = 0; i < samples; ++i)
    {
        const float x = 0.3f * std::sin ((float) i * 0.05f) + 0.1f * (random.nextFloat() - 0.5f);
        signal.setSample (0, i, x);
        signal.setSample (1, i, -0.5f * x);
    }
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 2, 32, {}, 0));
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (signal, 0, samples);
    return signal;
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;
    if (reader != nullptr)
    {
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    }
    return audio;
}

juce::String vst3Id (const char* parameterId)
{
    // JUCE's VST3 client: the hash of the string id with its top bit cleared.
    return juce::String (static_cast<juce::uint32> (juce::String (parameterId).hashCode()) & 0x7fffffffu);
}
} // namespace

TEST_F (TestHostEndToEndTest, PluginPresentsItsIdentityAndSixParametersInHostOrder)
{
    const auto result = run ({ "--list-params", "--editor" });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    EXPECT_EQ (result["plugin.name"], "AURELINE");
    EXPECT_EQ (result["plugin.manufacturer"], "quillfenSound");
    EXPECT_EQ (result["plugin.version"], "1.6.0");
    EXPECT_EQ (result["plugin.category"], "Fx|EQ");
    EXPECT_EQ (result["plugin.inputs"], "2");
    EXPECT_EQ (result["plugin.outputs"], "2");
    EXPECT_EQ (result["plugin.acceptsMidi"], "0");
    EXPECT_EQ (result["plugin.hasEditor"], "1");

    struct Expected
    {
        const char *id, *name, *defaultValue, *defaultText, *automatable, *bypass;
    };

    // Defaults are normalised: "PRO" is the last of two choices, "Snap" the last of three.
    const Expected expected[] = {
        { "gain", "Gain", "0", "0.00", "1", "0" },
        { "enable_dual_mono", "Enable Dual-Mono", "1", "On", "1", "0" },
        { "quality_mode", "Quality-Mode", "1", "PRO", "1", "0" },
        { "autogain", "Auto Gain", "0", "Off", "0", "0" },
        { "autogain_mode", "Auto Gain Mode", "1", "Snap", "0", "0" },
        { "host_bypass", "Bypass", "0", "Off", "1", "1" },
    };

    ASSERT_EQ (result["param.count"], juce::String (std::size (expected)));

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        const auto prefix = "param." + juce::String ((int) i) + ".";
        const auto& e = expected[i];
        EXPECT_EQ (result[prefix + "id"], vst3Id (e.id)) << e.id;
        EXPECT_EQ (result[prefix + "name"], e.name) << e.id;
        EXPECT_EQ (result[prefix + "default"], e.defaultValue) << e.id;
        EXPECT_EQ (result[prefix + "value"], e.defaultValue) << e.id;
        EXPECT_EQ (result[prefix + "text"], e.defaultText) << e.id;
        EXPECT_EQ (result[prefix + "automatable"], e.automatable) << e.id;
        EXPECT_EQ (result[prefix + "bypass"], e.bypass) << e.id;
    }

    // The short titles the plug-in's own edit controller gives (at most 8 characters, what a
    // narrow mixer strip or a control surface shows): every one tells its parameter apart, and a
    // name that fits is shown whole.
    std::set<juce::String> shortTitles;
    for (size_t i = 0; i < std::size (expected); ++i)
    {
        const auto& e = expected[i];
        const auto title = result["param." + juce::String ((int) i) + ".shortTitle"];
        EXPECT_TRUE (title.isNotEmpty() && title.length() <= 8 && title == title.trim()) << e.id << ": \"" << title << "\"";
        if (juce::String (e.name).length() <= 8)
        {
            EXPECT_EQ (title, e.name) << e.id;
        }
        EXPECT_TRUE (shortTitles.insert (title).second) << e.id << ": \"" << title << "\" is another parameter's short title too";
    }
}

// What a VST3 host reads to list the programs, and Steinberg's validator checks ("Scan Programs":
// every program of every list has a name): one list with one program, named after the current
// preset, which a project brings back with it.
TEST_F (TestHostEndToEndTest, PluginPublishesOneProgramNamedAfterTheCurrentPreset)
{
    const auto fresh = run ({});
    ASSERT_EQ (fresh.exitCode, 0) << fresh.output;
    EXPECT_EQ (fresh["programLists"], "1");
    EXPECT_EQ (fresh["programList.0.count"], "1");
    EXPECT_EQ (fresh["programList.0.program.0.name"], "Default");

    // A project saved while the preset "Night Drive" was current: the plug-in's blob as JUCE's
    // VST3 hosting keeps a component's state.
    juce::XmlElement state ("PARAMETERS");
    state.setAttribute ("presetName", "Night Drive");
    auto* gain = state.createNewChildElement ("PARAM");
    gain->setAttribute ("id", aureline::ParameterIds::gain);
    gain->setAttribute ("value", 0.25);
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (state, blob);
    juce::XmlElement hostState ("VST3PluginState");
    hostState.createNewChildElement ("IComponent")->addTextElement (blob.toBase64Encoding());
    juce::MemoryBlock hostBlob;
    juce::AudioProcessor::copyXmlToBinary (hostState, hostBlob);
    const auto project = work.getChildFile ("project.state");
    ASSERT_TRUE (project.replaceWithData (hostBlob.getData(), hostBlob.getSize()));

    const auto restored = run ({ "--state-in", project.getFullPathName(), "--list-params" });
    ASSERT_EQ (restored.exitCode, 0) << restored.output;
    ASSERT_EQ (restored["param.0.text"], "0.25") << "the project was not restored";
    EXPECT_EQ (restored["programList.0.count"], "1");
    EXPECT_EQ (restored["programList.0.program.0.name"], "Night Drive");
}

TEST_F (TestHostEndToEndTest, ReportedLatencyMatchesWhereTheAudioComesOut)
{
    struct Case
    {
        const char *rate, *block, *latency;
    };

    // An impulse at the first sample must leave the plug-in exactly one reported latency later:
    // its peak, and at the native rates its first sample (the resampled rates' linear-phase
    // filters ring symmetrically around the peak, so something comes out before it).
    for (const auto& c : { Case { "48000", "512", "256" }, Case { "44100", "1024", "256" },
                           Case { "24000", "512", "191" }, Case { "192000", "1024", "638" } })
    {
        const auto result = run ({ "--rate", c.rate, "--block", c.block, "--signal", "impulse", "--seconds", "0.25" });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_EQ (result["latency.reported"], "1") << c.rate;
        EXPECT_EQ (result["latency"], c.latency) << c.rate;
        EXPECT_EQ (result["latency.final"], c.latency) << c.rate;
        EXPECT_EQ (result["render.peakAt"], c.latency) << c.rate;
        if (juce::String (c.latency) == "256")
        {
            EXPECT_EQ (result["render.firstNonSilent"], c.latency) << c.rate;
        }
        EXPECT_EQ (result["render.nonFinite"], "0") << c.rate;
    }
}

TEST_F (TestHostEndToEndTest, StateSavedByOneInstanceRestoresInANewOne)
{
    const auto first = work.getChildFile ("first.state");
    const auto second = work.getChildFile ("second.state");

    const auto saved = run ({ "--set", "gain=0.7", "--set", "quality_mode=LITE", "--set", "enable_dual_mono=0",
                              "--set", "autogain=1", "--set", "autogain_mode=Track", "--state-out", first.getFullPathName() });
    ASSERT_EQ (saved.exitCode, 0) << saved.output;
    ASSERT_GT (first.getSize(), 0);

    const auto restored = run ({ "--state-in", first.getFullPathName(), "--list-params", "--state-out", second.getFullPathName() });
    ASSERT_EQ (restored.exitCode, 0) << restored.output;

    const std::pair<const char*, const char*> expectedTexts[] = {
        { "0", "0.70" }, { "1", "Off" }, { "2", "LITE" }, { "3", "On" }, { "4", "Track" }, { "5", "Off" },
    };
    for (const auto& [index, text] : expectedTexts)
        EXPECT_EQ (restored["param." + juce::String (index) + ".text"], text) << "parameter " << index;

    // Restoring and saving again without playing anything reproduces the blob.
    juce::MemoryBlock firstBytes, secondBytes;
    ASSERT_TRUE (first.loadFileAsData (firstBytes));
    ASSERT_TRUE (second.loadFileAsData (secondBytes));
    EXPECT_TRUE (firstBytes == secondBytes);
}

TEST_F (TestHostEndToEndTest, RendersAnyBlockPatternWithFiniteOutput)
{
    const juce::StringArray cases[] = {
        { "--signal", "pink", "--block", "512" },
        { "--signal", "pink", "--block", "1024", "--vary-blocks", "--seed", "7" },
        { "--signal", "sine", "--block", "512", "--vary-blocks", "--seed", "3", "--offline" },
        { "--signal", "pink", "--block", "256", "--channels", "1" },
    };

    for (const auto& arguments : cases)
    {
        auto withLength = arguments;
        withLength.addArray ({ "--seconds", "1", "--amp", "0.5" });
        const auto result = run (withLength);
        const auto context = arguments.joinIntoString (" ");

        ASSERT_EQ (result.exitCode, 0) << context << "\n" << result.output;
        EXPECT_EQ (result["render.samples"], "48000") << context;
        EXPECT_EQ (result["render.nonFinite"], "0") << context;
        EXPECT_GT (result["render.peak"].getDoubleValue(), 0.01) << context;
        EXPECT_LT (result["render.peak"].getDoubleValue(), 4.0) << context;
    }
}

TEST_F (TestHostEndToEndTest, HostRefusesWhatItCannotDoWithAnError)
{
    struct Case
    {
        juce::StringArray arguments;
        bool withBundle;
        int exitCode;
    };

    const Case cases[] = {
        { { "--plugin", "/nonexistent/AURELINE.vst3" }, false, 1 },
        { { "--set", "no_such_parameter=1" }, true, 1 },
        { { "--set", "gain=1.5" }, true, 1 },
        { { "--state-in", "/nonexistent/state" }, true, 1 },
        { { "--block" }, true, 2 },
        { { "--signal", "square" }, true, 2 },
        { { "--signal", "pink", "--rms", "loud" }, true, 2 },
        { { "--bogus" }, true, 2 },
    };

    for (const auto& c : cases)
    {
        const auto result = run (c.arguments, c.withBundle);
        const auto context = c.arguments.joinIntoString (" ");
        EXPECT_EQ (result.exitCode, c.exitCode) << context << "\n" << result.output;
        EXPECT_TRUE (result.values.count ("error") == 1) << context << "\n" << result.output;
        EXPECT_TRUE (result.values.count ("ok") == 0) << context;
    }
}

// A command-line host has no display (here: an X display name with no server behind it; unset,
// JUCE would try ":0", which a test run's own X server may hold). At a rate the plug-in does not serve, the run must end
// normally (the alert goes to the log) and the audio must be the input delayed by the reported
// latency, sample for sample.
TEST_F (TestHostEndToEndTest, UnsupportedRateWithoutADisplayPlaysTheDelayedInput)
{
    for (const double rate : { 16000.0, 32000.0, 64000.0, 384000.0 })
    {
        const auto input = work.getChildFile ("in.wav");
        const auto output = work.getChildFile ("out.wav");
        const int samples = (int) (rate * 0.75);
        const auto signal = writeInputWav (input, rate, samples);

        const auto result = run ({ "--input", input.getFullPathName(), "--output", output.getFullPathName(), "--block", "512",
                                   "--wait-ms", "300" },
                                 true, { "-u", "WAYLAND_DISPLAY", "DISPLAY=:7913" });
        ASSERT_EQ (result.exitCode, 0) << rate << "\n" << result.output;
        const int latency = result["latency.final"].getIntValue();
        EXPECT_EQ (latency, 256) << rate;

        const auto rendered = readWav (output);
        ASSERT_EQ (rendered.getNumSamples(), samples) << rate;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                ASSERT_EQ (rendered.getSample (c, i), i < latency ? 0.0f : signal.getSample (c, i - latency))
                    << rate << " channel " << c << " sample " << i;
    }
}

// Offline, a fresh instance renders what playback would: the model is loaded and the weights for
// the set gain are in place before the first block that needs them, so nothing comes out dry.
TEST_F (TestHostEndToEndTest, OfflineBounceOfAFreshInstanceIsWetFromTheFirstBlock)
{
    const auto input = work.getChildFile ("in.wav");
    const auto output = work.getChildFile ("out.wav");
    const auto dry = work.getChildFile ("dry.wav");
    const int samples = 48000;
    writeInputWav (input, 48000.0, samples);

    const auto wet = run ({ "--input", input.getFullPathName(), "--output", output.getFullPathName(), "--offline", "--set", "gain=1",
                            "--latency-wait-ms", "0" });
    ASSERT_EQ (wet.exitCode, 0) << wet.output;
    const auto bypassed = run ({ "--input", input.getFullPathName(), "--output", dry.getFullPathName(), "--offline", "--set",
                                 "host_bypass=1", "--latency-wait-ms", "0" });
    ASSERT_EQ (bypassed.exitCode, 0) << bypassed.output;

    // Any difference from the dry render shows the network at work; an instance that is not ready
    // plays the dry signal exactly. Measured per 512-sample block from the first one after the
    // latency.
    const auto wetAudio = readWav (output);
    const auto dryAudio = readWav (dry);
    ASSERT_EQ (wetAudio.getNumSamples(), samples);
    ASSERT_EQ (dryAudio.getNumSamples(), samples);
    for (int start = 512; start + 512 <= samples; start += 512)
    {
        double difference = 0.0, level = 0.0;
        for (int i = start; i < start + 512; ++i)
        {
            difference += std::abs (wetAudio.getSample (0, i) - dryAudio.getSample (0, i));
            level += std::abs (dryAudio.getSample (0, i));
        }
        ASSERT_GT (difference, 0.05 * level) << "block at " << start;
    }
}

TEST_F (TestHostEndToEndTest, NetworkProcessesTheAudioThroughTheBundle)
{
    // Pink noise at -18 dBFS RMS, the level the networks are tuned at, after two seconds of idling
    // in which the plug-in loads its pair. Until then it passes its input through delayed, which
    // meets every level, latency and finiteness check; only the network changes the loudness.
    // Expected rise: minus the gain curve, which the networks follow within 0.5 dB on any
    // material (docs/loudness.md); at gain 0 they are transparent within 0.1 dB.
    struct Case
    {
        const char *rate, *quality, *gain, *channels;
        int qualityIndex;
        float gainValue;
        double tolerance;
    };

    const Case cases[] = {
        { "48000", "PRO", "1", "2", 1, 1.0f, 0.5 },
        { "44100", "LITE", "1", "2", 0, 1.0f, 0.5 },
        { "96000", "PRO", "1", "1", 1, 1.0f, 0.5 },
        { "48000", "PRO", "0", "2", 1, 0.0f, 0.1 },
    };

    for (const auto& c : cases)
    {
        const juce::String context = juce::String (c.rate) + " Hz " + c.quality + " gain " + c.gain + ", " + c.channels + " channel(s)";
        const auto result = run ({ "--rate", c.rate, "--set", juce::String ("quality_mode=") + c.quality, "--set", juce::String ("gain=") + c.gain,
                                   "--signal", "pink", "--rms", "-18", "--channels", c.channels, "--seconds", "3", "--wait-ms", "2000" });
        ASSERT_EQ (result.exitCode, 0) << context << "\n" << result.output;

        // The network's output from the first sample the latency lets through.
        EXPECT_EQ (result["render.wetFrom"], result["latency.final"]) << context;
        const double expectedRise = -aureline::evaluateGainCurve (c.qualityIndex, c.gainValue);
        EXPECT_NEAR (result["render.loudnessRiseDb"].getDoubleValue(), expectedRise, c.tolerance)
            << context << ": " << result["render.loudnessRiseDb"];
        EXPECT_EQ (result["render.nonFinite"], "0") << context;
    }
}

TEST_F (TestHostEndToEndTest, RunningThePluginLeavesNoTelemetryInHomeOrTemporaryFolder)
{
    // The uploader that some runtime builds carry keeps a database and a device id under
    // ~/.cache/Microsoft and a mat-debug-<pid>.log per process in the temporary folder.
    const auto home = work.getChildFile ("home");
    const auto temporary = work.getChildFile ("tmp");
    ASSERT_TRUE (home.createDirectory());
    ASSERT_TRUE (temporary.createDirectory());
    const juce::StringArray environment {
        "HOME=" + home.getFullPathName(),
        "TMPDIR=" + temporary.getFullPathName(),
        "XDG_CACHE_HOME=" + home.getChildFile (".cache").getFullPathName(),
        "XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName(),
        "XDG_DATA_HOME=" + home.getChildFile (".local/share").getFullPathName(),
    };

    // Both qualities: each load builds a hypernetwork and an audio-network session.
    for (const auto* quality : { "PRO", "LITE" })
    {
        const auto result = run ({ "--set", juce::String ("quality_mode=") + quality, "--signal", "pink", "--seconds", "1", "--amp", "0.5",
                                   "--wait-ms", "2000" },
                                 true, environment);
        ASSERT_EQ (result.exitCode, 0) << result.output;
        ASSERT_EQ (result["latency.reported"], "1") << result.output;
        ASSERT_NE (result["render.wetFrom"], "-1") << "the network never ran\n" << result.output;
        ASSERT_GT (result["render.peak"].getDoubleValue(), 0.01) << result.output;
    }

    EXPECT_FALSE (home.getChildFile (".cache/Microsoft").exists());
    for (const auto& folder : home.findChildFiles (juce::File::findDirectories, true, "Microsoft"))
        ADD_FAILURE() << "telemetry folder " << folder.getFullPathName();
    for (const auto& file : temporary.findChildFiles (juce::File::findFiles, true, "mat-debug*"))
        ADD_FAILURE() << "telemetry log " << file.getFullPathName();
}

// A host that scans, lists or renders must not see the plug-in start a process (a scan of
// hundreds of plug-ins, a host with a real-time thread running) nor write outside its presets
// folder. JUCE's desktop, made on first use, runs gsettings for the system theme, and gsettings
// writes dconf's cache: only an editor may bring it in. The recorder preloaded into the host sees
// every way of starting a process; its own "loaded" line proves that it was there.
TEST_F (TestHostEndToEndTest, ScanningListingAndRenderingStartNoProcessAndWriteOnlyThePresetsFolder)
{
    const juce::File recorder (SPAWN_RECORDER);
    ASSERT_TRUE (recorder.existsAsFile()) << "build the target spawn_recorder";
    const auto home = work.getChildFile ("home");
    ASSERT_TRUE (home.createDirectory());

    auto recordedLines = [] (const juce::File& log)
    {
        juce::StringArray lines;
        lines.addLines (log.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    };

    {
        // The recorder itself: a shell that runs two commands forks (dash: vforks) for the first.
        const auto log = work.getChildFile ("shell.log");
        juce::ChildProcess shell;
        ASSERT_TRUE (shell.start (juce::StringArray { "/usr/bin/env", "LD_PRELOAD=" + recorder.getFullPathName(),
                                                      "AURELINE_SPAWN_LOG=" + log.getFullPathName(), "/bin/sh", "-c",
                                                      "/bin/true; /bin/true" }));
        shell.waitForProcessToFinish (60000);
        const auto lines = recordedLines (log);
        EXPECT_TRUE (lines.contains ("loaded")) << lines.joinIntoString ("\n");
        EXPECT_TRUE (lines.contains ("fork") || lines.contains ("vfork")) << lines.joinIntoString ("\n");
        EXPECT_TRUE (lines.contains ("execve /bin/true")) << lines.joinIntoString ("\n");
    }

    const auto log = work.getChildFile ("host.log");
    const juce::StringArray environment {
        "-u", "XDG_RUNTIME_DIR",
        "HOME=" + home.getFullPathName(),
        "XDG_CACHE_HOME=" + home.getChildFile (".cache").getFullPathName(),
        "XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName(),
        "XDG_DATA_HOME=" + home.getChildFile (".local/share").getFullPathName(),
        "XDG_DOCUMENTS_DIR=" + home.getChildFile ("Documents").getFullPathName(),
        "LD_PRELOAD=" + recorder.getFullPathName(),
        "AURELINE_SPAWN_LOG=" + log.getFullPathName(),
    };
    // The host scans the bundle (one instance), then loads it (another), lists, waits for the
    // network and renders through it (offline, so the render waits for the network however long
    // a loaded machine takes to load it).
    const auto result = run ({ "--list-params", "--signal", "pink", "--seconds", "1", "--amp", "0.5", "--wait-ms", "1000",
                               "--offline" },
                             true, environment);
    ASSERT_EQ (result.exitCode, 0) << result.output;
    ASSERT_EQ (result["param.count"], "6") << result.output;
    ASSERT_NE (result["render.wetFrom"], "-1") << "the network never ran\n" << result.output;

    EXPECT_EQ (recordedLines (log), juce::StringArray ("loaded")) << recordedLines (log).joinIntoString ("\n");

    const auto presets = home.getChildFile ("Documents/quillfenSound/AURELINE/Presets");
    EXPECT_TRUE (presets.isDirectory());
    for (const auto& entry : home.findChildFiles (juce::File::findFilesAndDirectories, true))
        if (! presets.isAChildOf (entry) && entry != presets)
            ADD_FAILURE() << "written: " << entry.getRelativePathFrom (home);
}

// A host that plays blocks longer than the maximum it announced (after a device change without a
// new set-up, in an offline render) gets what blocks of the announced size give: the module hands
// JUCE's VST3 wrapper, whose buffers have the announced size, no longer block. Pink noise through
// the network, compared with the render at 512 from the first sample the network made.
TEST_F (TestHostEndToEndTest, HostBlocksLongerThanAnnouncedRenderAsTheAnnouncedSize)
{
    struct Case
    {
        const char *rate, *block;
        bool offline;
    };

    const Case cases[] = {
        { "48000", "4096", false }, { "48000", "600", false }, { "48000", "513", false },
        { "48000", "4096", true }, { "192000", "4096", false },
    };

    const auto render = [this] (const Case& c, const char* block, const juce::String& name)
    {
        const auto wav = work.getChildFile (name + ".wav");
        juce::StringArray arguments { "--rate", c.rate, "--block", block, "--announce-block", "512", "--signal", "pink", "--rms", "-18",
                                      "--seconds", "2", "--wait-ms", "2000", "--output", wav.getFullPathName() };
        if (c.offline)
            arguments.add ("--offline");
        return std::make_pair (run (arguments), wav);
    };

    std::map<juce::String, std::pair<HostRun, juce::AudioBuffer<float>>> references;
    for (const auto& c : cases)
    {
        const juce::String context = juce::String (c.rate) + " Hz, blocks of " + c.block + (c.offline ? ", offline" : ", real time");
        const auto referenceKey = juce::String (c.rate) + (c.offline ? "-offline" : "-realtime");
        if (references.count (referenceKey) == 0)
        {
            const auto [result, wav] = render (c, "512", "reference-" + referenceKey);
            ASSERT_EQ (result.exitCode, 0) << referenceKey << "\n" << result.output;
            ASSERT_EQ (result["render.wetFrom"], result["latency.final"]) << referenceKey << ": the network did not run from the start";
            references[referenceKey] = { result, readWav (wav) };
        }
        const auto& [referenceRun, reference] = references[referenceKey];

        const auto [result, wav] = render (c, c.block, "longer");
        ASSERT_EQ (result.exitCode, 0) << context << "\n" << result.output;
        ASSERT_EQ (result["render.largestBlock"], c.block) << context;
        ASSERT_EQ (result["render.wetFrom"], result["latency.final"]) << context << ": the network did not run from the start";
        const auto output = readWav (wav);
        ASSERT_EQ (output.getNumSamples(), reference.getNumSamples()) << context;
        ASSERT_EQ (output.getNumChannels(), 2) << context;

        float largest = 0.0f;
        int at = -1;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = result["render.wetFrom"].getIntValue(); i < output.getNumSamples(); ++i)
            {
                const float difference = std::abs (output.getSample (channel, i) - reference.getSample (channel, i));
                if (! (difference <= largest))
                {
                    largest = difference;
                    at = i;
                }
            }
        EXPECT_LE (largest, 1.0e-5f) << context << ": largest difference at sample " << at;
        EXPECT_EQ (result["render.nonFinite"], "0") << context;
    }
}
