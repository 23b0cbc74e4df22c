#include "core/AurelineProcessor.h"

#include <algorithm>
#include <cmath>

#include "core/base/ModuleContext.h"
#include "core/base/Parameters.h"

namespace aureline
{
namespace
{
    const char* const listenedParameterIds[] = { ParameterIds::gain, ParameterIds::dualMono, ParameterIds::qualityMode,
                                                 ParameterIds::autoGain, ParameterIds::autoGainMode };

    float rawValue (const juce::AudioProcessorValueTreeState& tree, const char* id)
    {
        const auto* value = tree.getRawParameterValue (id);
        return value != nullptr ? value->load (std::memory_order_relaxed) : 0.0f;
    }

    // The largest size of (e0 + (s0 + e0 / T) t) exp (-t / T) for t >= 0: |e0| at the start, or
    // its one turning point, at t = T (1 - e0 / b) with b = s0 T + e0, when that comes later.
    double bridgePeak (double e0, double s0, double timeConstant) noexcept
    {
        const double b = s0 * timeConstant + e0;
        double peak = std::abs (e0);
        if (b != 0.0 && e0 / b < 1.0)
            peak = std::max (peak, std::abs (b) * std::exp (e0 / b - 1.0));
        return peak;
    }

    // The longest time constant up to `longest` whose bridge stays within `bound` (at least
    // |e0|). The peak only grows with the time constant, and comes down to |e0| as it shrinks.
    double longestBoundedBridge (double e0, double s0, double bound, double longest) noexcept
    {
        if (bridgePeak (e0, s0, longest) <= bound)
            return longest;
        double within = 0.0, beyond = longest;
        for (int step = 0; step < 40; ++step)
        {
            const double middle = 0.5 * (within + beyond);
            if (bridgePeak (e0, s0, middle) <= bound)
                within = middle;
            else
                beyond = middle;
        }
        return within;
    }
}

AurelineProcessor::AurelineProcessor() : AurelineProcessor (ProcessorEnvironment { ModuleContext::moduleDirectory(), {} }) {}

AurelineProcessor::AurelineProcessor (ProcessorEnvironment environment)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMETERS", createParameterLayout()),
      engine (std::move (environment.gpuPath)),
      uiFactory (std::move (environment.ui))
{
    bypassParameter = apvts.getParameter (ParameterIds::hostBypass);

    for (const auto* id : listenedParameterIds)
        apvts.addParameterListener (id, this);

    engine.setAutoGainMode (rawValue (apvts, ParameterIds::autoGainMode));

    engine.setModuleFolder (environment.moduleFolder);
    // Quality, dual-mono and GPU switches replace the network or its timing: processBlock fades
    // to dry first.
    engine.holdSwitchesUntilReleased (true);
    // The audio thread only raises a flag when the latency changes; the housekeeping thread
    // passes it on to the message thread, so processBlock never posts a message itself.
    engine.setTickObserver ([this] {
        if (latencyChangePending.exchange (false, std::memory_order_relaxed))
            triggerAsyncUpdate();
    });
    engine.startHousekeeping();

    applyGainCurve();
    engine.resetPipelineDepth();
    presetManager = std::make_unique<Service::PresetManager> (apvts);

    // Made here but installed only with an editor (see installLookAndFeel).
    if (uiFactory.createLookAndFeel)
        lookAndFeel = uiFactory.createLookAndFeel();
    if (lookAndFeel == nullptr)
        lookAndFeel = std::make_unique<juce::LookAndFeel_V4>();
}

AurelineProcessor::~AurelineProcessor()
{
    // Its tick observer reaches into this processor.
    engine.stopHousekeeping();

    // JUCE would otherwise keep pointing at our look-and-feel after we are gone. A processor
    // that never had an editor never made the desktop, and must not make it now.
    if (lookAndFeelInstalled && &juce::Desktop::getInstance().getDefaultLookAndFeel() == lookAndFeel.get())
        juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);

    for (const auto* id : listenedParameterIds)
        apvts.removeParameterListener (id, this);

    presetManager.reset();
    cancelPendingUpdate();
}

const juce::String AurelineProcessor::getName() const { return "AURELINE"; }

void AurelineProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int b = maximumExpectedSamplesPerBlock;
    engine.setSynchronous (isNonRealtime());
    engine.prepare (sampleRate, b, 2);

    const int latency = engine.getLatencySamples();
    reportedLatency.store (latency, std::memory_order_relaxed);
    latencyChangePending.store (false, std::memory_order_relaxed);
    setLatencySamples (latency);

    const int delayLength = std::max (engine.getMaxLatencySamples(), 1) + std::max (b, 1) + 1;
    if (dryDelayLine.getNumSamples() != delayLength || dryDelayLine.getNumChannels() != 2)
        dryDelayLine.setSize (2, delayLength);
    dryDelayLine.clear();
    dryWritePos = 0;

    if (dryBuffer.getNumSamples() != std::max (b, 1) || dryBuffer.getNumChannels() != 2)
        dryBuffer.setSize (2, std::max (b, 1));
    dryBuffer.clear();

    bypassRamp.reset (sampleRate, 0.05);
    pathFadeLength = pathFadeDone = 0;

    // 5 ms: long enough that the bridge bends no more than the signal does (its second
    // difference stays near the one of a 100 Hz tone's own), short enough to stay a small bump.
    // 50 ms: a window that holds a whole period of the lowest tones.
    bridge = {};
    bridgeTimeConstant = std::max (0.005 * sampleRate, 1.0);
    differenceWindow = std::max ((int) (0.05 * sampleRate), 1);
    differenceWindowDone = 0;
    for (int c = 0; c < 2; ++c)
        lastDifference[c][0] = lastDifference[c][1] = differencePeak[c][0] = differencePeak[c][1] = 0.0f;

    const bool bypassed = bypassParameter->getValue() > 0.5f;
    if (bypassed || isNonRealtime())
    {
        pendingStart = false;
        bypassRamp.setCurrentAndTargetValue (bypassed ? 0.0f : 1.0f);
    }
    else
    {
        pendingStart = true;
        bypassRamp.setCurrentAndTargetValue (0.0f);
    }

    engineActive = ! bypassed;
    startCountdown = pendingStart ? std::max (latency, 0) : 0;
    previousLatency = -1;
}

void AurelineProcessor::releaseResources() {}

void AurelineProcessor::writeDryPath (const juce::AudioBuffer<float>& input, int n)
{
    const int channels = std::min (dryDelayLine.getNumChannels(), input.getNumChannels());
    const int length = dryDelayLine.getNumSamples();
    if (length <= 0 || channels <= 0)
        return;

    const int delayNow = juce::jlimit (0, length - 1, reportedLatency.load (std::memory_order_relaxed));
    const int delayBefore = juce::jlimit (0, length - 1, std::max (previousLatency, 0));
    const bool crossFade = previousLatency >= 0 && delayBefore != delayNow;
    const float inverseN = 1.0f / (float) std::max (n, 1);

    int w = dryWritePos;
    for (int c = 0; c < channels; ++c)
    {
        w = dryWritePos;
        const float* in = input.getReadPointer (c);
        float* line = dryDelayLine.getWritePointer (c);
        float* out = dryBuffer.getWritePointer (c);

        for (int k = 0; k < n; ++k)
        {
            // Written before it is read, so a delay of 0 passes the current input.
            line[w] = in[k];
            int r = w - delayNow;
            if (r < 0)
                r += length;
            const float newer = line[r];

            if (crossFade)
            {
                int r0 = w - delayBefore;
                if (r0 < 0)
                    r0 += length;
                const float older = line[r0];
                out[k] = older + (newer - older) * (float) (k + 1) * inverseN;
            }
            else
            {
                out[k] = newer;
            }

            if (++w == length)
                w = 0;
        }
    }
    dryWritePos = w;
}

void AurelineProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // A host that exceeds the block length it announced (after a device change without a new
    // preparation, or on an offline render) gets its block processed in pieces of that length,
    // which the dry path and the engine were prepared for. Each piece refers to the host's own
    // channels, so nothing is allocated (JUCE keeps up to 31 channel pointers in the buffer).
    const int n = buffer.getNumSamples(), prepared = dryBuffer.getNumSamples();
    if (prepared <= 0 || n <= prepared)
    {
        processPreparedLength (buffer);
        return;
    }
    for (int start = 0; start < n; start += prepared)
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start,
                                        std::min (prepared, n - start));
        processPreparedLength (piece);
    }
}

void AurelineProcessor::processPreparedLength (juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();

    for (int c = getTotalNumInputChannels(); c < getTotalNumOutputChannels(); ++c)
        if (c < buffer.getNumChannels())
            buffer.clear (c, 0, n);

    // One bad sample from upstream would otherwise live on in the network's state, the meter and
    // the dry delay line long after it has passed.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* samples = buffer.getWritePointer (c);
        for (int k = 0; k < n; ++k)
            if (! std::isfinite (samples[k]))
                samples[k] = 0.0f;
    }

    const bool bypassed = bypassParameter->getValue() > 0.5f;

    if (pendingStart)
    {
        pendingStart = false;
        if (isNonRealtime() && ! bypassed && engineActive)
        {
            startCountdown = 0;
            bypassRamp.setCurrentAndTargetValue (1.0f);
        }
    }

    if (! bypassed && ! engineActive)
    {
        engine.reset();
        startCountdown = std::max (engine.getLatencySamples(), 0);
        engineActive = true;
    }

    const int latency = engine.getLatencySamples();
    const int reported = reportedLatency.load (std::memory_order_relaxed);
    if (latency != reported)
    {
        previousLatency = reported;
        reportedLatency.store (latency, std::memory_order_relaxed);
        latencyChangePending.store (true, std::memory_order_relaxed);
    }

    writeDryPath (buffer, n);
    previousLatency = -1;

    const int dryChannels = dryDelayLine.getNumSamples() > 0 ? std::min (dryDelayLine.getNumChannels(), buffer.getNumChannels()) : 0;

    if (! engineActive)
    {
        for (int c = 0; c < dryChannels; ++c)
            buffer.copyFrom (c, 0, dryBuffer, c, 0, n);
        addBridge (buffer, 0, n, dryChannels);
        rememberDifferences (buffer, 0, n, dryChannels);
        return;
    }

    engine.setSynchronous (isNonRealtime());
    engine.setPreRoll (startCountdown > 0);
    releaseSwitchWhenDry();

    if (engine.isResampling())
        engine.processResampled (buffer, getSampleRate());
    else
        engine.process (buffer, getSampleRate());

    // The engine changed paths in this block (a held GPU switch, released once the output was
    // dry): its output now follows the new latency, so the wet signal returns only after a full
    // latency of it, as after a start.
    const int latencyAfter = engine.getLatencySamples();
    if (latencyAfter != latency)
    {
        startCountdown = std::max (startCountdown, std::max (latencyAfter, 0));
        // A path change that no fade went before (the host's new block size switches the GPU
        // path within the block) moves the wet signal in time right after the output the old
        // path had computed, and nothing of the old path follows it: the wet signal leaves over
        // just those samples. After a held switch the output is dry already and this is moot.
        pathFadeLength = engine.outputQueuedAtBlockStart();
        pathFadeDone = 0;
    }

    // From here on the block holds no network output (none at all when the block passed the
    // engine untouched). Where that equals the dry path (silence on both sides, as when a
    // bounce starts) there is nothing to hide.
    int firstMissing = std::clamp (engine.firstMissingSample(), 0, n);
    while (firstMissing < n && [&] {
        for (int c = 0; c < dryChannels; ++c)
            if (buffer.getSample (c, firstMissing) != dryBuffer.getSample (c, firstMissing))
                return false;
        return true;
    }())
        ++firstMissing;
    const bool wetMissing = firstMissing < n;

    const bool ready = engine.isReady();
    const bool startup = engine.isGpuStartupActive();
    // A pending switch of quality, dual mono or the GPU fades the output to dry before it happens;
    // the wet signal returns only over the network's own output, never over the silence fresh
    // streams start with.
    const bool fadeAllowed = ready && startCountdown == 0 && ! engine.isSwitchPending() && ! wetMissing;

    if (ready && ! startup)
    {
        if (startCountdown > 0)
            startCountdown = std::max (startCountdown - n, 0);
    }
    else
    {
        startCountdown = std::max (startCountdown, std::max (latency, 0));
    }

    bypassRamp.setTargetValue ((! bypassed && fadeAllowed) ? 1.0f : 0.0f);

    // The network's output plays as far as it goes (a not-ready block whose gap comes out later
    // starts an ordinary fade to dry); from the first sample it did not make, the dry path.
    const float p0 = bypassRamp.getCurrentValue();
    const float p1 = bypassRamp.skip (firstMissing);
    if (firstMissing > 0 && (p0 < 0.9999f || p1 < 0.9999f))
        mixWetAndDry (buffer, firstMissing, p0, p1, dryChannels);

    if (wetMissing)
    {
        for (int c = 0; c < dryChannels; ++c)
            buffer.copyFrom (c, firstMissing, dryBuffer, c, firstMissing, n - firstMissing);
        // The wet signal comes back by a fade once the network's output is real again.
        bypassRamp.setCurrentAndTargetValue (0.0f);
        addBridge (buffer, 0, firstMissing, dryChannels);
        rememberDifferences (buffer, 0, firstMissing, dryChannels);
        startBridge (dryChannels);
        addBridge (buffer, firstMissing, n, dryChannels);
        rememberDifferences (buffer, firstMissing, n, dryChannels);
    }
    else
    {
        addBridge (buffer, 0, n, dryChannels);
        rememberDifferences (buffer, 0, n, dryChannels);
    }

    if (pathFadeLength > 0)
        fadeOutBeforePathChange (buffer, n, dryChannels);

    releaseSwitchWhenDry();

    if (bypassed && bypassRamp.getCurrentValue() <= 1.0e-4f)
        engineActive = false;
}

void AurelineProcessor::mixWetAndDry (juce::AudioBuffer<float>& buffer, int n, float p0, float p1, int channels) noexcept
{
    // The ramp moves linearly; the wet gain follows it along 3p^2 - 2p^3, which leaves and
    // reaches each end without a corner. A linear gain bends the output by the wet-dry difference
    // over the ramp's length at each end, which at the high rates is more than a low tone bends
    // by itself.
    const float step = (p1 - p0) / (float) n;
    for (int c = 0; c < channels; ++c)
    {
        float* out = buffer.getWritePointer (c);
        const float* dry = dryBuffer.getReadPointer (c);
        for (int k = 0; k < n; ++k)
        {
            const float p = std::clamp (p0 + step * (float) k, 0.0f, 1.0f);
            const float g = p * p * (3.0f - 2.0f * p);
            // A wet gain of 0 drops the engine's output, so nothing it produced can leak through.
            out[k] = g > 0.0f ? out[k] * g + dry[k] * (1.0f - g) : dry[k];
        }
    }
}

void AurelineProcessor::startBridge (int channels) noexcept
{
    // Value and slope of (output - dry) at the last sample before the bridge; the bridge
    // continues both, so the output bends no more than the curve does. Its time constant is the
    // longest, up to 5 ms, that keeps it within the largest difference of the window of 50 ms
    // under way and the one before (the last 50 to 100 ms):
    // where the wet signal's slope is steep, the bridge turns round and dies away sooner rather
    // than carry that slope far beyond both signals.
    double timeConstant = bridgeTimeConstant;
    bool any = false;
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        const double e0 = lastDifference[c][0], s0 = (double) lastDifference[c][0] - lastDifference[c][1];
        const double bound = std::max ((double) std::max (differencePeak[c][0], differencePeak[c][1]), std::abs (e0));
        timeConstant = std::min (timeConstant, longestBoundedBridge (e0, s0, bound, bridgeTimeConstant));
        any = any || e0 != 0.0 || s0 != 0.0;
    }
    timeConstant = std::max (timeConstant, 1.0e-3);
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        bridge.offset[c] = lastDifference[c][0];
        bridge.rise[c] = (float) ((double) lastDifference[c][0] - lastDifference[c][1] + lastDifference[c][0] / timeConstant);
    }
    bridge.timeConstant = timeConstant;
    bridge.decay = std::exp (-1.0 / timeConstant);
    bridge.weight = 1.0;
    bridge.age = 0;
    bridge.active = any;
}

void AurelineProcessor::addBridge (juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept
{
    if (! bridge.active || to <= from)
        return;
    channels = std::min (channels, 2);
    double weight = bridge.weight;
    int age = bridge.age;
    for (int k = from; k < to; ++k)
    {
        ++age;
        weight *= bridge.decay;
        for (int c = 0; c < channels; ++c)
            output.getWritePointer (c)[k] += (float) ((bridge.offset[c] + bridge.rise[c] * (double) age) * weight);
    }
    bridge.weight = weight;
    bridge.age = age;
    // After 20 time constants what is left is far below a float's resolution of the signal.
    if ((double) age > 20.0 * bridge.timeConstant)
        bridge.active = false;
}

void AurelineProcessor::rememberDifferences (const juce::AudioBuffer<float>& output, int from, int to, int channels) noexcept
{
    channels = std::min (channels, 2);
    for (int k = from; k < to; ++k)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float difference = output.getSample (c, k) - dryBuffer.getSample (c, k);
            lastDifference[c][1] = lastDifference[c][0];
            lastDifference[c][0] = difference;
            differencePeak[c][0] = std::max (differencePeak[c][0], std::abs (difference));
        }
        if (++differenceWindowDone >= differenceWindow)
        {
            for (int c = 0; c < 2; ++c)
            {
                differencePeak[c][1] = differencePeak[c][0];
                differencePeak[c][0] = 0.0f;
            }
            differenceWindowDone = 0;
        }
    }
}

void AurelineProcessor::fadeOutBeforePathChange (juce::AudioBuffer<float>& buffer, int n, int channels) noexcept
{
    // Scales what the wet signal adds to the dry one, whatever the bypass ramp made of it, along
    // 3p^2 - 2p^3, which leaves full and reaches none without a corner; none from the old
    // path's last sample on.
    const float inverseLength = 1.0f / (float) pathFadeLength;
    for (int c = 0; c < channels; ++c)
    {
        float* out = buffer.getWritePointer (c);
        const float* dry = dryBuffer.getReadPointer (c);
        for (int k = 0; k < n; ++k)
        {
            const int at = pathFadeDone + k;
            float g = 0.0f;
            if (at < pathFadeLength)
            {
                const float p = 1.0f - (float) (at + 1) * inverseLength;
                g = p * p * (3.0f - 2.0f * p);
            }
            out[k] = dry[k] + (out[k] - dry[k]) * g;
        }
    }
    pathFadeDone += n;
    if (pathFadeDone >= pathFadeLength)
    {
        // The wet signal comes back by the ordinary fade, once the new path has made a latency.
        pathFadeLength = pathFadeDone = 0;
        bypassRamp.setCurrentAndTargetValue (0.0f);
    }
}

void AurelineProcessor::releaseSwitchWhenDry() noexcept
{
    if (engine.isSwitchPending() && bypassRamp.getCurrentValue() <= 1.0e-4f)
        engine.releaseSwitch();
}

void AurelineProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int firstChannel = getMainBusNumInputChannels();
    for (int c = firstChannel; c < getTotalNumOutputChannels() && c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, buffer.getNumSamples());
}

double AurelineProcessor::getTailLengthSeconds() const { return 0.0; }
bool AurelineProcessor::acceptsMidi() const { return false; }
bool AurelineProcessor::producesMidi() const { return false; }
bool AurelineProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorParameter* AurelineProcessor::getBypassParameter() const { return bypassParameter; }

void AurelineProcessor::installLookAndFeel()
{
    // JUCE makes its desktop on first use, and on Linux the desktop asks the system for its
    // theme by starting /usr/bin/gsettings: a host that only scans, lists or renders would see
    // a child process from every instance. So the look-and-feel becomes the default only once
    // something is to be drawn, and again whenever this processor opens an editor, as the most
    // recently opened editor's processor owns the default.
    auto& desktop = juce::Desktop::getInstance();
    if (&desktop.getDefaultLookAndFeel() != lookAndFeel.get())
        desktop.setDefaultLookAndFeel (lookAndFeel.get());
    lookAndFeelInstalled = true;
}

juce::AudioProcessorEditor* AurelineProcessor::createEditor()
{
    installLookAndFeel();
    if (uiFactory.createEditor)
        if (auto* editor = uiFactory.createEditor (*this))
            return editor;
    return new juce::GenericAudioProcessorEditor (*this);
}

bool AurelineProcessor::hasEditor() const { return true; }
int AurelineProcessor::getNumPrograms() { return 1; }
int AurelineProcessor::getCurrentProgram() { return 0; }
void AurelineProcessor::setCurrentProgram (int) {}
const juce::String AurelineProcessor::getProgramName (int index)
{
    // Hosts list the one program by this name, and validators refuse a program without one.
    if (index != 0)
        return {};
    const auto current = presetManager != nullptr ? presetManager->getCurrentPreset() : juce::String();
    return current.isNotEmpty() ? current : juce::String ("Default");
}
void AurelineProcessor::changeProgramName (int, const juce::String&) {}

bool AurelineProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

void AurelineProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // A host can send anything through automation; nothing non-finite reaches the engine.
    if (! std::isfinite (newValue))
        return;

    if (parameterID == ParameterIds::autoGainMode)
    {
        engine.setAutoGainMode (newValue);
    }
    else if (parameterID == ParameterIds::gain)
    {
        engine.setGain (newValue);
        applyGainCurve();
    }
    else if (parameterID == ParameterIds::dualMono)
    {
        engine.setDualMono (newValue != 0.0f);
    }
    else if (parameterID == ParameterIds::qualityMode)
    {
        engine.setQuality (newValue);
        applyGainCurve();
    }
    else if (parameterID == ParameterIds::autoGain)
    {
        engine.setAutoGainEnabled (newValue > 0.5f);
        applyGainCurve();
    }
}

void AurelineProcessor::applyGainCurve()
{
    const float q = rawValue (apvts, ParameterIds::qualityMode);
    const float g = rawValue (apvts, ParameterIds::gain);
    if (! std::isfinite (q) || ! std::isfinite (g))
        return;

    const int quality = (int) juce::jlimit (0L, 1L, std::lround (q));
    engine.setAutoGainBaseDb (evaluateGainCurve (quality, g));
}

void AurelineProcessor::handleAsyncUpdate()
{
    const int latency = reportedLatency.load (std::memory_order_relaxed);
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}

} // namespace aureline
