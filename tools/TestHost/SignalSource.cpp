#include "tools/TestHost/SignalSource.h"

#include <cmath>
#include <limits>
#include <memory>

#include <juce_audio_formats/juce_audio_formats.h>

namespace aureline::testhost
{

void SignalSource::fillSine (float* out, int numSamples, double frequency, double sampleRate, float amplitude)
{
    const double step = juce::MathConstants<double>::twoPi * frequency / sampleRate;
    for (int i = 0; i < numSamples; ++i)
        out[i] = amplitude * (float) std::sin (step * i);
}

void SignalSource::fillImpulse (float* out, int numSamples, float amplitude)
{
    juce::FloatVectorOperations::clear (out, numSamples);
    if (numSamples > 0)
        out[0] = amplitude;
}

void SignalSource::fillPink (float* out, int numSamples, float amplitude, juce::uint32 seed)
{
    // Paul Kellett's economy filter over seeded white noise: about -3 dB per octave over the
    // audio band, and the same samples for the same seed on every machine.
    juce::Random random ((juce::int64) seed);
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        const float white = random.nextFloat() * 2.0f - 1.0f;
        b0 = 0.99765f * b0 + white * 0.0990460f;
        b1 = 0.96300f * b1 + white * 0.2965164f;
        b2 = 0.57000f * b2 + white * 1.0526913f;
        out[i] = amplitude * 0.25f * (b0 + b1 + b2 + white * 0.1848f);
    }
}

bool SignalSource::make (const HostOptions& options, juce::AudioBuffer<float>& audio, double& sampleRate, juce::String& error)
{
    if (options.inputWav != juce::File())
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (options.inputWav.createInputStream().release(), true));
        if (reader == nullptr)
        {
            error = "cannot read WAV file " + options.inputWav.getFullPathName();
            return false;
        }
        if (reader->numChannels < 1 || reader->numChannels > 2)
        {
            error = "the WAV file must be mono or stereo";
            return false;
        }
        if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max())
        {
            error = "the WAV file is too long";
            return false;
        }
        if (options.sampleRate > 0.0 && std::abs (options.sampleRate - reader->sampleRate) > 0.5)
        {
            error = "--rate differs from the WAV file's rate; the host does not resample";
            return false;
        }

        sampleRate = reader->sampleRate;
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
        return true;
    }

    sampleRate = options.sampleRate > 0.0 ? options.sampleRate : 48000.0;
    const auto numSamples = (int) std::llround (options.seconds * sampleRate);
    audio.setSize (options.channels, numSamples);
    audio.clear();

    auto* first = audio.getWritePointer (0);
    switch (options.signal)
    {
        case HostOptions::Signal::sine:    fillSine (first, numSamples, options.frequency, sampleRate, options.amplitude); break;
        case HostOptions::Signal::impulse: fillImpulse (first, numSamples, options.amplitude); break;
        case HostOptions::Signal::pink:    fillPink (first, numSamples, options.amplitude, options.seed); break;
        case HostOptions::Signal::silence:
        case HostOptions::Signal::none:    break;
    }

    if (options.scaleToRms && numSamples > 0)
    {
        const float rms = audio.getRMSLevel (0, 0, numSamples);
        if (rms > 0.0f)
            audio.applyGain (0, 0, numSamples, juce::Decibels::decibelsToGain ((float) options.rmsDb, -1000.0f) / rms);
    }

    for (int channel = 1; channel < audio.getNumChannels(); ++channel)
        audio.copyFrom (channel, 0, audio, 0, 0, numSamples);

    return true;
}

} // namespace aureline::testhost
