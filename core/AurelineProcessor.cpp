#include "core/AurelineProcessor.h"

#include <algorithm>
#include <cmath>

#include "core/base/ModuleContext.h"
#include "core/base/Parameters.h"

namespace aureline
{
const AurelineProcessor::ParameterHandler AurelineProcessor::parameterHandlers[5] = {
    { ParameterIds::gain, &AurelineProcessor::gainChanged },
    { ParameterIds::dualMono, &AurelineProcessor::dualMonoChanged },
    { ParameterIds::qualityMode, &AurelineProcessor::qualityModeChanged },
    { ParameterIds::autoGain, &AurelineProcessor::autoGainChanged },
    { ParameterIds::autoGainMode, &AurelineProcessor::autoGainModeChanged },
};

namespace
{
    float rawValue (const juce::AudioProcessorValueTreeState& tree, const char* id)
    {
        const auto* value = tree.getRawParameterValue (id);
        return value != nullptr ? value->load (std::memory_order_relaxed) : 0.0f;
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

    for (const auto& handler : parameterHandlers)
        apvts.addParameterListener (handler.id, this);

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

    for (const auto& handler : parameterHandlers)
        apvts.removeParameterListener (handler.id, this);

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

    blend.prepare (sampleRate, engine.getMaxLatencySamples(), b);

    const bool bypassed = bypassParameter->getValue() > 0.5f;
    if (bypassed || isNonRealtime())
    {
        pendingStart = false;
        blend.jumpTo (bypassed ? 0.0f : 1.0f);
    }
    else
    {
        pendingStart = true;
        blend.jumpTo (0.0f);
    }

    engineActive = ! bypassed;
    startCountdown = pendingStart ? std::max (latency, 0) : 0;
}

void AurelineProcessor::releaseResources() {}

void AurelineProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // A host that exceeds the block length it announced (after a device change without a new
    // preparation, or on an offline render) gets its block processed in slices of that length,
    // which the dry path and the engine were prepared for. Each slice refers to the host's own
    // channels, so nothing is allocated (JUCE keeps up to 31 channel pointers in the buffer).
    const int n = buffer.getNumSamples(), prepared = blend.getPreparedLength();
    if (prepared <= 0 || n <= prepared)
    {
        processPreparedLength (buffer);
        return;
    }
    for (int start = 0; start < n; start += prepared)
    {
        juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start,
                                        std::min (prepared, n - start));
        processPreparedLength (slice);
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
            blend.jumpTo (1.0f);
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
    int latencyBefore = -1;
    if (latency != reported)
    {
        latencyBefore = reported;
        reportedLatency.store (latency, std::memory_order_relaxed);
        latencyChangePending.store (true, std::memory_order_relaxed);
    }

    blend.writeDryPath (buffer, n, latency, latencyBefore);

    if (! engineActive)
    {
        blend.playDryPath (buffer, n);
        return;
    }

    engine.setSynchronous (isNonRealtime());
    engine.setPreRoll (startCountdown > 0);
    releaseSwitchWhenDry (engine.isSwitchPending());

    const auto report = engine.isResampling() ? engine.processResampled (buffer, getSampleRate())
                                              : engine.process (buffer, getSampleRate());

    // The engine changed paths in this block (a held GPU switch, released once the output was
    // dry): its output now follows the new latency, so the wet signal returns only after a full
    // latency of it, as after a start.
    if (report.latency != latency)
    {
        startCountdown = std::max (startCountdown, std::max (report.latency, 0));
        // A path change that no fade went before (the host's new block size switches the GPU
        // path within the block) moves the wet signal in time right after the output the old
        // path had computed, and nothing of the old path follows it: the wet signal leaves over
        // just those samples. After a held switch the output is dry already and this is moot.
        blend.fadeOutBeforePathChange (report.outputQueuedAtBlockStart);
    }

    // A pending switch of quality, dual mono or the GPU fades the output to dry before it happens.
    const bool wetWanted = ! bypassed && report.ready && startCountdown == 0 && ! report.switchPending;

    if (report.ready && ! report.gpuStartupActive)
    {
        if (startCountdown > 0)
            startCountdown = std::max (startCountdown - n, 0);
    }
    else
    {
        startCountdown = std::max (startCountdown, std::max (latency, 0));
    }

    blend.mix (buffer, n, report.firstMissingSample, wetWanted);

    releaseSwitchWhenDry (report.switchPending);

    if (bypassed && blend.isDry())
        engineActive = false;
}

void AurelineProcessor::releaseSwitchWhenDry (bool switchPending) noexcept
{
    if (switchPending && blend.isDry())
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

    for (const auto& handler : parameterHandlers)
    {
        if (parameterID == handler.id)
        {
            (this->*handler.onChange) (newValue);
            return;
        }
    }
}

void AurelineProcessor::gainChanged (float value) noexcept
{
    engine.setGain (value);
    applyGainCurve();
}

void AurelineProcessor::dualMonoChanged (float value) noexcept
{
    engine.setDualMono (value != 0.0f);
}

void AurelineProcessor::qualityModeChanged (float value) noexcept
{
    engine.setQuality (value);
    applyGainCurve();
}

void AurelineProcessor::autoGainChanged (float value) noexcept
{
    engine.setAutoGainEnabled (value > 0.5f);
    applyGainCurve();
}

void AurelineProcessor::autoGainModeChanged (float value) noexcept
{
    engine.setAutoGainMode (value);
}

void AurelineProcessor::chooseEngine (bool gpu)
{
    engineChosen.store (true, std::memory_order_relaxed);
    // The switch acts only on a change; the same choice again leaves the engine as it is.
    if (engine.isGpuEnabled() != gpu)
        engine.setGpuEnabled (gpu);
}

void AurelineProcessor::requestSnap() noexcept
{
    engine.requestSnap();
}

int AurelineProcessor::getEngineChoice() const noexcept
{
    if (! engineChosen.load (std::memory_order_relaxed))
        return noEngineChosen;
    return engine.isGpuEnabled() ? gpuChosen : cpuChosen;
}

void AurelineProcessor::applyGainCurve() noexcept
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
