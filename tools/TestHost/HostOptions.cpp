#include "tools/TestHost/HostOptions.h"

#include <cmath>

#include "platform/SpecialFolders.h"

namespace aureline::testhost
{

namespace
{
bool parseNumber (const juce::String& text, double& result)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789+-.eE"))
        return false;
    result = trimmed.getDoubleValue();
    return std::isfinite (result);
}
} // namespace

juce::String HostOptions::usage()
{
    return "usage: aureline_testhost [options]\n"
           "  --plugin PATH        the .vst3 bundle (default ~/.vst3/AURELINE.vst3)\n"
           "  --list-params        print every parameter: id, name, short title, default, value, text\n"
           "  --editor             ask the plug-in for its editor, as a host that opens it does\n"
           "                       (JUCE's VST3 hosting makes the editor to answer); prints\n"
           "                       plugin.hasEditor\n"
           "  --set ID=VALUE       set a parameter (ID: VST3 id, JUCE string id or name;\n"
           "                       VALUE: normalised 0..1 or the parameter's own text); repeatable\n"
           "  --state-in FILE      restore this host state blob before anything else\n"
           "  --state-out FILE     save the host state blob at the end\n"
           "  --input FILE.wav     render this file\n"
           "  --signal KIND        render a generated signal: sine, impulse, pink or silence\n"
           "  --freq HZ --amp A --seconds S --channels 1|2   for generated signals\n"
           "  --rms DBFS           scale the generated signal to this RMS level instead of --amp\n"
           "  --output FILE.wav    write the rendered audio (32-bit float)\n"
           "  --rate HZ            sample rate (default: the input file's, else 48000)\n"
           "  --block N            (maximum) block size, default 512\n"
           "  --announce-block N   the maximum block size announced when preparing, default the\n"
           "                       block size; smaller, the host plays blocks longer than it\n"
           "                       announced, as some hosts do\n"
           "  --vary-blocks        random block sizes from 1 to N (see --seed)\n"
           "  --seed N             seed for --vary-blocks and pink noise, default 1\n"
           "  --offline            render in non-realtime mode\n"
           "  --wait-ms N          after preparing, call the plug-in with silence in real time\n"
           "                       for N ms before rendering, as a host with its transport stopped\n"
           "  --latency-wait-ms N  after preparing, wait at most N ms (default 2000) for the\n"
           "                       plug-in to report its latency, which VST3 does asynchronously\n"
           "Output: key=value lines on stdout; errors as error=... with a non-zero exit code.\n"
           "A render also compares the output with the input delayed by the reported latency:\n"
           "  render.wetFrom         first sample where they differ (-1: the plug-in passed the\n"
           "                         input through unchanged, so its network never ran)\n"
           "  render.wetDryDb        energy of the difference relative to the input's\n"
           "  render.loudnessRiseDb  K-weighted loudness of the output relative to the input's,\n"
           "                         from 0.5 s after render.wetFrom to the end\n";
}

bool HostOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    plugin = platform::SpecialFolders::getUserProfile().getChildFile (".vst3/AURELINE.vst3");

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];

        if (option == "--help" || option == "-h")
        {
            error = {};
            return false;
        }

        if (option == "--list-params")  { listParameters = true; continue; }
        if (option == "--editor")       { askForEditor = true; continue; }
        if (option == "--offline")      { offline = true; continue; }
        if (option == "--vary-blocks")  { varyBlocks = true; continue; }

        if (i + 1 >= arguments.size())
        {
            error = option + " needs a value";
            return false;
        }

        const auto value = arguments[++i];
        double number = 0.0;
        const auto needNumber = [&] (double low, double high)
        {
            if (parseNumber (value, number) && number >= low && number <= high)
                return true;
            error = option + ": not a number from " + juce::String (low) + " to " + juce::String (high) + ": " + value;
            return false;
        };

        if (option == "--plugin")          plugin = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (option == "--state-in")   stateIn = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (option == "--state-out")  stateOut = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (option == "--input")      inputWav = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (option == "--output")     outputWav = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (option == "--set")
        {
            if (! value.containsChar ('='))
            {
                error = "--set needs ID=VALUE: " + value;
                return false;
            }
            parameterValues.emplace_back (value.upToFirstOccurrenceOf ("=", false, false).trim(),
                                          value.fromFirstOccurrenceOf ("=", false, false).trim());
        }
        else if (option == "--signal")
        {
            if (value == "sine")          signal = Signal::sine;
            else if (value == "impulse")  signal = Signal::impulse;
            else if (value == "pink")     signal = Signal::pink;
            else if (value == "silence")  signal = Signal::silence;
            else
            {
                error = "--signal: unknown kind " + value;
                return false;
            }
        }
        else if (option == "--freq")     { if (! needNumber (0.0, 1.0e6)) return false; frequency = number; }
        else if (option == "--amp")      { if (! needNumber (0.0, 16.0)) return false; amplitude = (float) number; }
        else if (option == "--rms")      { if (! needNumber (-120.0, 12.0)) return false; rmsDb = number; scaleToRms = true; }
        else if (option == "--seconds")  { if (! needNumber (0.0, 3600.0)) return false; seconds = number; }
        else if (option == "--channels") { if (! needNumber (1, 2)) return false; channels = (int) number; }
        else if (option == "--rate")     { if (! needNumber (1000.0, 768000.0)) return false; sampleRate = number; }
        else if (option == "--block")    { if (! needNumber (1, 65536)) return false; blockSize = (int) number; }
        else if (option == "--announce-block") { if (! needNumber (1, 65536)) return false; announcedBlockSize = (int) number; }
        else if (option == "--seed")     { if (! needNumber (0, 4294967295.0)) return false; seed = (juce::uint32) number; }
        else if (option == "--wait-ms")  { if (! needNumber (0, 600000)) return false; waitMs = (int) number; }
        else if (option == "--latency-wait-ms") { if (! needNumber (0, 600000)) return false; latencyWaitMs = (int) number; }
        else
        {
            error = "unknown option " + option;
            return false;
        }
    }

    if (signal != Signal::none && inputWav != juce::File())
    {
        error = "--input and --signal exclude each other";
        return false;
    }

    return true;
}

} // namespace aureline::testhost
