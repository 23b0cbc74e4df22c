#pragma once

#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

namespace aureline::testhost
{

/** What one run of the test host does, from its command line. */
struct HostOptions
{
    enum class Signal { none, sine, impulse, pink, silence };

    juce::File plugin;                     // the .vst3 bundle
    bool listParameters = false;
    bool askForEditor = false;             // --editor: makes an editor, so a desktop, as opening it would
    std::vector<std::pair<juce::String, juce::String>> parameterValues; // --set id=value, in order
    juce::File stateIn, stateOut;

    juce::File inputWav, outputWav;
    Signal signal = Signal::none;
    double frequency = 1000.0;
    float amplitude = 0.5f;
    bool scaleToRms = false;               // --rms: scale the generated signal to rmsDb
    double rmsDb = -18.0;                  // RMS level in dBFS
    double seconds = 1.0;
    int channels = 2;

    double sampleRate = 0.0;               // 0: the input file's rate, else 48000
    int blockSize = 512;
    int announcedBlockSize = 0;            // the preparation's maximum block size; 0: blockSize
    bool varyBlocks = false;               // random block sizes from 1 to blockSize
    juce::uint32 seed = 1;                 // for varying blocks and pink noise
    bool offline = false;
    int waitMs = 0;                        // silence in real time after preparing, before rendering
    int latencyWaitMs = 2000;              // longest wait for the plug-in's latency report

    bool wantsRender() const { return signal != Signal::none || inputWav != juce::File(); }
    int preparedBlockSize() const { return announcedBlockSize > 0 ? announcedBlockSize : blockSize; }

    /** Parses the arguments (without the program name). On failure returns false and sets
        `error`; "--help" fails with an empty error. */
    bool parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();
};

} // namespace aureline::testhost
