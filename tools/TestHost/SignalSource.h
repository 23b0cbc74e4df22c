#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "tools/TestHost/HostOptions.h"

namespace aureline::testhost
{

/** The audio the test host renders: a WAV file, or a generated test signal. */
class SignalSource
{
public:
    /** Fills `audio` from the options; `sampleRate` is the rate to render at (a WAV file's own
        rate when the options name none). False with `error` set when nothing can be made. */
    static bool make (const HostOptions& options, juce::AudioBuffer<float>& audio, double& sampleRate, juce::String& error);

    /** Deterministic generators, one channel each, copied to every channel by make. */
    static void fillSine (float* out, int numSamples, double frequency, double sampleRate, float amplitude);
    static void fillImpulse (float* out, int numSamples, float amplitude);
    static void fillPink (float* out, int numSamples, float amplitude, juce::uint32 seed);

    SignalSource() = delete;
};

} // namespace aureline::testhost
