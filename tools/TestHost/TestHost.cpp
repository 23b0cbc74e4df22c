#include "tools/TestHost/TestHost.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "tools/TestHost/SignalSource.h"

namespace aureline::testhost
{

namespace
{
void emit (const juce::String& key, const juce::String& value)
{
    std::cout << key << '=' << value.replaceCharacters ("\r\n", "  ") << '\n';
}

juce::String fromString128 (const Steinberg::Vst::String128 text)
{
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

/** The loaded plug-in's VST3 component (null for any other kind of plug-in). */
Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& instance)
{
    struct ComponentOf final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance.getExtensions (visitor);
    return visitor.component;
}

juce::String number (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.9g", value);
    return text;
}

void* callTrampoline (void* work)
{
    (*static_cast<std::function<void()>*> (work))();
    return nullptr;
}

/** BS.1770 integrated loudness (LUFS) of `numSamples` samples of `audio` from `start`, or NaN. */
double integratedLoudness (const juce::AudioBuffer<float>& audio, int start, int numSamples, double sampleRate)
{
    const int channels = audio.getNumChannels();
    auto* meter = ebur128_init ((unsigned int) channels, (unsigned long) sampleRate, EBUR128_MODE_I);
    if (meter == nullptr)
        return std::nan ("");

    std::vector<float> frames ((size_t) channels * 4096);
    for (int position = 0; position < numSamples; position += 4096)
    {
        const int n = juce::jmin (4096, numSamples - position);
        for (int i = 0; i < n; ++i)
            for (int channel = 0; channel < channels; ++channel)
                frames[(size_t) (i * channels + channel)] = audio.getSample (channel, start + position + i);
        ebur128_add_frames_float (meter, frames.data(), (size_t) n);
    }

    double loudness = std::nan ("");
    if (ebur128_loudness_global (meter, &loudness) != EBUR128_SUCCESS)
        loudness = std::nan ("");
    ebur128_destroy (&meter);
    return loudness;
}
} // namespace

TestHost::TestHost (HostOptions optionsToUse)
    : options (std::move (optionsToUse))
{
    formats.addFormat (new juce::VST3PluginFormat());
}

TestHost::~TestHost()
{
    // The plug-in's module expects to be torn down where it was made.
    if (instance != nullptr)
        onMessageThread ([this]
        {
            instance->removeListener (this);
            instance.reset();
        });
}

void TestHost::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.latencyChanged)
        latencyReported.signal();
}

void TestHost::waitForLatencyReport()
{
    // A JUCE host asks for the latency before it activates a VST3 component, and the component
    // prepares only when activated; the real figure arrives later as a restart request.
    const auto started = juce::Time::getMillisecondCounter();
    const bool reported = latencyReported.wait (options.latencyWaitMs);
    emit ("latency.reported", reported ? "1" : "0");
    emit ("latency.waitMs", juce::String ((int) (juce::Time::getMillisecondCounter() - started)));
}

juce::uint32 TestHost::vst3IdForParameterId (const juce::String& parameterId)
{
    // JUCE's VST3 client hashes the string id and clears the top bit for hosts that dislike
    // negative ids.
    return static_cast<juce::uint32> (parameterId.hashCode()) & 0x7fffffffu;
}

void TestHost::onMessageThread (std::function<void()> work)
{
    auto* messageManager = juce::MessageManager::getInstance();
    if (messageManager->isThisTheMessageThread())
        work();
    else
        messageManager->callFunctionOnMessageThread (callTrampoline, &work);
}

void TestHost::fail (const juce::String& message)
{
    if (failure.isEmpty())
        failure = message;
}

int TestHost::run()
{
    bool ok = load();

    if (ok)
    {
        printPlugin();
        ok = restoreState() && setParameters();
    }

    if (ok)
    {
        juce::AudioBuffer<float> input;
        double sampleRate = options.sampleRate > 0.0 ? options.sampleRate : 48000.0;

        if (options.wantsRender())
        {
            juce::String error;
            ok = SignalSource::make (options, input, sampleRate, error);
            if (! ok)
                fail (error);
        }

        ok = ok && prepare (sampleRate, options.wantsRender() ? input.getNumChannels() : 2);

        if (ok && options.waitMs > 0)
            idle (options.waitMs, sampleRate);

        if (ok && options.wantsRender())
            ok = render (input, sampleRate);
        else if (ok && ! options.parameterValues.empty())
            ok = processSilentBlock(); // a VST3 component hears of parameter changes only while processing

        if (ok)
            emit ("latency.final", juce::String (instance->getLatencySamples()));
    }

    if (ok)
        ok = saveState();

    // After the restore and the parameter changes, as the program's name follows the preset.
    if (ok)
        printPrograms();

    if (ok && options.listParameters)
        printParameters();

    if (prepared)
        onMessageThread ([this] { instance->releaseResources(); });

    if (! ok)
    {
        emit ("error", failure.isNotEmpty() ? failure : juce::String ("failed"));
        std::cout << std::flush;
        return 1;
    }

    emit ("ok", "1");
    std::cout << std::flush;
    return 0;
}

bool TestHost::load()
{
    if (! options.plugin.exists())
    {
        fail ("no plug-in at " + options.plugin.getFullPathName());
        return false;
    }

    onMessageThread ([this]
    {
        juce::OwnedArray<juce::PluginDescription> types;
        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (types, options.plugin.getFullPathName());

        if (types.isEmpty())
        {
            fail ("no VST3 plug-in found in " + options.plugin.getFullPathName());
            return;
        }

        juce::String error;
        instance = formats.createPluginInstance (*types.getFirst(), 48000.0, options.preparedBlockSize(), error);
        if (instance == nullptr)
            fail ("cannot create the plug-in: " + error);
        else
            instance->addListener (this);
    });

    return instance != nullptr;
}

void TestHost::printPlugin()
{
    const auto description = instance->getPluginDescription();
    emit ("plugin.name", description.name);
    emit ("plugin.manufacturer", description.manufacturerName);
    emit ("plugin.version", description.version);
    emit ("plugin.category", description.category);
    emit ("plugin.isInstrument", description.isInstrument ? "1" : "0");
    emit ("plugin.inputs", juce::String (instance->getTotalNumInputChannels()));
    emit ("plugin.outputs", juce::String (instance->getTotalNumOutputChannels()));
    emit ("plugin.acceptsMidi", instance->acceptsMidi() ? "1" : "0");
    emit ("plugin.producesMidi", instance->producesMidi() ? "1" : "0");
    if (options.askForEditor)
    {
        bool hasEditor = false;
        onMessageThread ([&] { hasEditor = instance->hasEditor(); });
        emit ("plugin.hasEditor", hasEditor ? "1" : "0");
    }
}

void TestHost::printPrograms()
{
    // What a VST3 host reads to show the plug-in's programs (and what Steinberg's validator
    // checks): the program lists of the unit information, asked of the component, which
    // answers as its controller does.
    auto* component = componentOf (*instance);
    if (component == nullptr)
        return;

    onMessageThread ([&]
    {
        const Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units (component);
        if (units == nullptr)
        {
            emit ("programLists", "0");
            return;
        }

        const int lists = units->getProgramListCount();
        emit ("programLists", juce::String (lists));
        for (int list = 0; list < lists; ++list)
        {
            const auto prefix = "programList." + juce::String (list) + ".";
            Steinberg::Vst::ProgramListInfo info {};
            if (units->getProgramListInfo (list, info) != Steinberg::kResultOk)
            {
                emit (prefix + "error", "no list information");
                continue;
            }
            emit (prefix + "name", fromString128 (info.name));
            emit (prefix + "count", juce::String (info.programCount));
            for (int program = 0; program < info.programCount; ++program)
            {
                Steinberg::Vst::String128 name {};
                const bool named = units->getProgramName (info.id, program, name) == Steinberg::kResultOk;
                emit (prefix + "program." + juce::String (program) + ".name", named ? fromString128 (name) : juce::String ("<refused>"));
            }
        }
    });
}

bool TestHost::restoreState()
{
    if (options.stateIn == juce::File())
        return true;

    juce::MemoryBlock blob;
    if (! options.stateIn.loadFileAsData (blob))
    {
        fail ("cannot read " + options.stateIn.getFullPathName());
        return false;
    }

    onMessageThread ([this, &blob] { instance->setStateInformation (blob.getData(), (int) blob.getSize()); });
    emit ("state.restoredBytes", juce::String ((juce::int64) blob.getSize()));
    return true;
}

juce::AudioProcessorParameter* TestHost::findParameter (const juce::String& key) const
{
    for (int index = 0; index < instance->getParameters().size(); ++index)
    {
        auto* parameter = instance->getHostedParameter (index);
        const auto vstId = parameter->getParameterID();
        if (key == vstId
            || juce::String (vst3IdForParameterId (key)) == vstId
            || key.equalsIgnoreCase (parameter->getName (1024)))
            return parameter;
    }
    return nullptr;
}

bool TestHost::setParameters()
{
    for (const auto& [key, valueText] : options.parameterValues)
    {
        auto* parameter = findParameter (key);
        if (parameter == nullptr)
        {
            fail ("no parameter " + key);
            return false;
        }

        float normalised = 0.0f;
        const auto trimmed = valueText.trim();
        if (trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789.eE+-"))
            normalised = trimmed.getFloatValue();
        else
            normalised = parameter->getValueForText (trimmed);

        if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
        {
            fail ("value out of range 0..1 for " + key + ": " + valueText);
            return false;
        }

        parameter->setValueNotifyingHost (normalised);
        emit ("set." + key, number (parameter->getValue()));
    }
    return true;
}

bool TestHost::prepare (double sampleRate, int channels)
{
    bool layoutOk = true;

    onMessageThread ([&]
    {
        if (channels != instance->getTotalNumOutputChannels() || channels != instance->getTotalNumInputChannels())
        {
            const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            layoutOk = instance->setBusesLayout (layout);
        }

        if (! layoutOk)
            return;

        instance->setNonRealtime (options.offline);
        // JUCE's VST3 hosting announces the block size given here (setupProcessing) and passes
        // on blocks of any length with the host's own buffers.
        instance->setRateAndBufferSizeDetails (sampleRate, options.preparedBlockSize());
        latencyReported.reset();
        // The first preparation in a process also decides the GPU back end (and may load a GPU
        // driver), so its duration is what a host's first "activate" costs.
        const auto started = std::chrono::steady_clock::now();
        instance->prepareToPlay (sampleRate, options.preparedBlockSize());
        prepareMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count();
        prepared = true;
    });

    if (! layoutOk)
    {
        fail ("the plug-in refuses " + juce::String (channels) + " channel(s) in and out");
        return false;
    }

    emit ("prepareMs", number (prepareMs));
    emit ("sampleRate", number (sampleRate));
    emit ("blockSize", juce::String (options.blockSize));
    emit ("announcedBlockSize", juce::String (options.preparedBlockSize()));
    emit ("offline", options.offline ? "1" : "0");
    waitForLatencyReport();
    emit ("latency", juce::String (instance->getLatencySamples()));
    return true;
}

bool TestHost::processSilentBlock()
{
    const int channels = juce::jmax (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, options.blockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    return true;
}

void TestHost::idle (int milliseconds, double sampleRate)
{
    // A host keeps calling a prepared plug-in with silence, in real time, while its transport
    // stands; the plug-in loads its network meanwhile, as it would in a session. Sleeping instead
    // would leave it waiting for its first block to learn the host's rate and channel count.
    const double blockMs = 1000.0 * options.blockSize / sampleRate;
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (int blocks = 1; juce::Time::getMillisecondCounterHiRes() - start < milliseconds; ++blocks)
    {
        processSilentBlock();
        const double ahead = start + blocks * blockMs - juce::Time::getMillisecondCounterHiRes();
        if (ahead >= 1.0)
            juce::Thread::sleep ((int) ahead);
    }
    emit ("idle.ms", juce::String (milliseconds));
}

bool TestHost::render (const juce::AudioBuffer<float>& input, double sampleRate)
{
    const int totalSamples = input.getNumSamples();
    const int inputChannels = input.getNumChannels();
    const int outputChannels = instance->getTotalNumOutputChannels();
    const int bufferChannels = juce::jmax (instance->getTotalNumInputChannels(), outputChannels);

    // Sized once: the loop below hands the plug-in views of it, as a host's audio thread would.
    juce::AudioBuffer<float> block (bufferChannels, options.blockSize);
    juce::AudioBuffer<float> output (outputChannels, totalSamples);
    juce::MidiBuffer midi;
    juce::Random blockSizes ((juce::int64) options.seed);

    int blocks = 0, smallestBlock = options.blockSize, largestBlock = 0;

    for (int position = 0; position < totalSamples;)
    {
        int n = options.varyBlocks ? 1 + blockSizes.nextInt (options.blockSize) : options.blockSize;
        n = juce::jmin (n, totalSamples - position);

        juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), bufferChannels, n);
        view.clear();
        for (int channel = 0; channel < juce::jmin (inputChannels, bufferChannels); ++channel)
            view.copyFrom (channel, 0, input, channel, position, n);

        midi.clear();
        instance->processBlock (view, midi);

        for (int channel = 0; channel < outputChannels; ++channel)
            output.copyFrom (channel, position, view, channel, 0, n);

        position += n;
        ++blocks;
        smallestBlock = juce::jmin (smallestBlock, n);
        largestBlock = juce::jmax (largestBlock, n);
    }

    double peak = 0.0, sumOfSquares = 0.0;
    juce::int64 nonFinite = 0;
    int firstNonSilent = -1, peakAt = -1;

    for (int i = 0; i < totalSamples; ++i)
    {
        for (int channel = 0; channel < outputChannels; ++channel)
        {
            const double sample = output.getSample (channel, i);
            if (! std::isfinite (sample))
            {
                ++nonFinite;
                continue;
            }
            if (std::abs (sample) > peak)
            {
                peak = std::abs (sample);
                peakAt = i;
            }
            sumOfSquares += sample * sample;
            if (firstNonSilent < 0 && std::abs (sample) > 1.0e-6)
                firstNonSilent = i;
        }
    }

    const double count = (double) totalSamples * juce::jmax (outputChannels, 1);
    emit ("render.samples", juce::String (totalSamples));
    emit ("render.channels", juce::String (outputChannels));
    emit ("render.blocks", juce::String (blocks));
    emit ("render.smallestBlock", juce::String (blocks > 0 ? smallestBlock : 0));
    emit ("render.largestBlock", juce::String (largestBlock));
    emit ("render.peak", number (peak));
    emit ("render.rms", number (count > 0.0 ? std::sqrt (sumOfSquares / count) : 0.0));
    emit ("render.nonFinite", juce::String (nonFinite));
    emit ("render.firstNonSilent", juce::String (firstNonSilent));
    emit ("render.peakAt", juce::String (peakAt));
    compareWithDry (input, output, sampleRate);

    if (options.outputWav != juce::File())
    {
        options.outputWav.deleteFile();
        auto stream = options.outputWav.createOutputStream();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        if (stream != nullptr)
            writer.reset (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) outputChannels, 32, {}, 0));

        if (writer == nullptr)
        {
            fail ("cannot write " + options.outputWav.getFullPathName());
            return false;
        }

        stream.release(); // the writer owns it now
        if (! writer->writeFromAudioSampleBuffer (output, 0, totalSamples))
        {
            fail ("cannot write " + options.outputWav.getFullPathName());
            return false;
        }
        writer.reset();
        emit ("render.output", options.outputWav.getFullPathName());
    }

    return true;
}

void TestHost::compareWithDry (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, double sampleRate)
{
    // Until its network is ready the plug-in passes its input through, delayed by its latency:
    // an output equal to that delayed input means the network never ran.
    const int latency = instance->getLatencySamples();
    const int totalSamples = output.getNumSamples();
    const int channels = output.getNumChannels();
    const int span = totalSamples - latency;
    if (latency < 0 || span <= 0)
        return;

    juce::AudioBuffer<float> dry (channels, totalSamples);
    dry.clear();
    for (int channel = 0; channel < juce::jmin (channels, input.getNumChannels()); ++channel)
        dry.copyFrom (channel, latency, input, channel, 0, span);

    int wetFrom = -1;
    double differenceEnergy = 0.0, dryEnergy = 0.0;
    for (int i = latency; i < totalSamples; ++i)
    {
        for (int channel = 0; channel < channels; ++channel)
        {
            const double wet = output.getSample (channel, i), reference = dry.getSample (channel, i);
            const double difference = wet - reference;
            if (wetFrom < 0 && std::abs (difference) > 1.0e-6)
                wetFrom = i;
            differenceEnergy += difference * difference;
            dryEnergy += reference * reference;
        }
    }

    emit ("render.wetFrom", juce::String (wetFrom));
    emit ("render.wetDryDb", number (differenceEnergy > 0.0 && dryEnergy > 0.0 ? 10.0 * std::log10 (differenceEnergy / dryEnergy) : -300.0));

    // The network's state settles within a fraction of a second of taking over.
    const int measureFrom = juce::jmax (latency, wetFrom) + (int) (0.5 * sampleRate);
    if (totalSamples - measureFrom >= (int) sampleRate)
    {
        const int length = totalSamples - measureFrom;
        emit ("render.loudnessRiseDb", number (integratedLoudness (output, measureFrom, length, sampleRate)
                                              - integratedLoudness (dry, measureFrom, length, sampleRate)));
    }
}

bool TestHost::saveState()
{
    if (options.stateOut == juce::File())
        return true;

    juce::MemoryBlock blob;
    onMessageThread ([this, &blob] { instance->getStateInformation (blob); });

    if (! options.stateOut.replaceWithData (blob.getData(), blob.getSize()))
    {
        fail ("cannot write " + options.stateOut.getFullPathName());
        return false;
    }

    emit ("state.savedBytes", juce::String ((juce::int64) blob.getSize()));
    return true;
}

void TestHost::printParameters()
{
    const auto& parameters = instance->getParameters();
    emit ("param.count", juce::String (parameters.size()));

    const auto* bypass = instance->getBypassParameter();
    const auto shortTitles = controllerShortTitles();

    for (int index = 0; index < parameters.size(); ++index)
    {
        auto* parameter = instance->getHostedParameter (index);
        const auto prefix = "param." + juce::String (index) + ".";
        emit (prefix + "id", parameter->getParameterID());
        emit (prefix + "name", parameter->getName (1024));
        emit (prefix + "default", number (parameter->getDefaultValue()));
        emit (prefix + "value", number (parameter->getValue()));
        emit (prefix + "text", parameter->getCurrentValueAsText());
        emit (prefix + "steps", juce::String (parameter->getNumSteps()));
        emit (prefix + "automatable", parameter->isAutomatable() ? "1" : "0");
        emit (prefix + "bypass", parameter == bypass ? "1" : "0");
        const auto shortTitle = shortTitles.find (parameter->getParameterID());
        if (shortTitle != shortTitles.end())
            emit (prefix + "shortTitle", shortTitle->second);
    }
}

std::map<juce::String, juce::String> TestHost::controllerShortTitles()
{
    // JUCE's hosting reads a VST3 parameter's full title only. A host that shows the short title
    // asks the plug-in's edit controller, so this makes one from the module's factory and
    // connects it to the loaded component, as a host does with its own.
    std::map<juce::String, juce::String> titles;
    auto* component = componentOf (*instance);
    if (component == nullptr)
        return titles;

    const auto binary = options.plugin.getChildFile ("Contents").getChildFile ("x86_64-linux")
                            .getChildFile (options.plugin.getFileNameWithoutExtension() + ".so");
    onMessageThread ([&]
    {
        juce::DynamicLibrary module;
        if (! module.open (binary.getFullPathName()))
            return;
        using GetFactory = Steinberg::IPluginFactory* (PLUGIN_API*)();
        auto getFactory = reinterpret_cast<GetFactory> (module.getFunction ("GetPluginFactory"));
        Steinberg::TUID controllerClass {};
        if (getFactory == nullptr || component->getControllerClassId (controllerClass) != Steinberg::kResultOk)
            return;

        // GetPluginFactory and createInstance hand over a counted reference: owned() adopts it.
        const auto factory = Steinberg::owned (getFactory());
        if (factory == nullptr)
            return;
        Steinberg::Vst::IEditController* created = nullptr;
        const bool made = factory->createInstance (controllerClass, Steinberg::Vst::IEditController::iid,
                                                   reinterpret_cast<void**> (&created)) == Steinberg::kResultOk;
        const auto controller = Steinberg::owned (created);
        if (! made || controller == nullptr || controller->initialize (nullptr) != Steinberg::kResultOk)
            return;

        const Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> controllerPoint (controller), componentPoint (component);
        const bool connected = controllerPoint != nullptr && componentPoint != nullptr
                               && controllerPoint->connect (componentPoint) == Steinberg::kResultOk;
        if (connected)
        {
            for (int index = 0; index < controller->getParameterCount(); ++index)
            {
                Steinberg::Vst::ParameterInfo info {};
                if (controller->getParameterInfo (index, info) == Steinberg::kResultOk)
                    titles[juce::String (info.id)] = fromString128 (info.shortTitle);
            }
            controllerPoint->disconnect (componentPoint);
        }
        controller->terminate();
    });
    return titles;
}

} // namespace aureline::testhost
