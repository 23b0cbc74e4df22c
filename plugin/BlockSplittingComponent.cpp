#include "plugin/BlockSplittingComponent.h"

#include <algorithm>
#include <type_traits>

#include <pluginterfaces/vst/ivstprocesscontext.h>

namespace aureline
{

using namespace Steinberg;

namespace
{
/** The bus's channel pointers of one sample size (a union in the bus). */
template <class Sample>
Sample**& channelsOf (Vst::AudioBusBuffers& bus)
{
    if constexpr (std::is_same_v<Sample, Vst::Sample32>)
        return bus.channelBuffers32;
    else
        return bus.channelBuffers64;
}

uint64 allChannelsSilent (int32 channels)
{
    return channels >= 64 ? ~uint64 { 0 } : (uint64 { 1 } << channels) - 1;
}

/** Moves the positions of a copy of the host's context on by `samples` at its sample rate. */
void advance (Vst::ProcessContext& context, int32 samples)
{
    context.projectTimeSamples += samples;
    if ((context.state & Vst::ProcessContext::kContTimeValid) != 0)
        context.continousTimeSamples += samples;
    if (context.sampleRate <= 0.0)
        return;

    const double seconds = samples / context.sampleRate;
    if ((context.state & Vst::ProcessContext::kProjectTimeMusicValid) != 0 && (context.state & Vst::ProcessContext::kTempoValid) != 0)
        context.projectTimeMusic += seconds * context.tempo / 60.0;
    if ((context.state & Vst::ProcessContext::kSystemTimeValid) != 0)
        context.systemTime += static_cast<int64> (seconds * 1.0e9);
}

/** The host's block refused: silence on every output channel the host gave. */
template <class Sample>
void clearOutputs (Vst::ProcessData& data)
{
    if (data.outputs == nullptr)
        return;
    for (int32 bus = 0; bus < data.numOutputs; ++bus)
    {
        auto& buffers = data.outputs[bus];
        auto** channels = channelsOf<Sample> (buffers);
        if (channels == nullptr)
            continue;
        for (int32 channel = 0; channel < buffers.numChannels; ++channel)
            if (channels[channel] != nullptr)
                std::fill (channels[channel], channels[channel] + data.numSamples, Sample {});
        buffers.silenceFlags = allChannelsSilent (buffers.numChannels);
    }
}
} // namespace

BlockSplittingComponent::BlockSplittingComponent (Vst::IComponent* componentToWrap, Vst::IAudioProcessor* processorToWrap)
    : component (componentToWrap), processor (processorToWrap)
{
}

BlockSplittingComponent::~BlockSplittingComponent()
{
    processor->release();
    component->release();
}

tresult PLUGIN_API BlockSplittingComponent::queryInterface (const TUID interfaceId, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;

    if (FUnknownPrivate::iidEqual (interfaceId, FUnknown::iid) || FUnknownPrivate::iidEqual (interfaceId, IPluginBase::iid)
        || FUnknownPrivate::iidEqual (interfaceId, Vst::IComponent::iid))
        *object = static_cast<Vst::IComponent*> (this);
    else if (FUnknownPrivate::iidEqual (interfaceId, Vst::IAudioProcessor::iid))
        *object = static_cast<Vst::IAudioProcessor*> (this);
    else
        return component->queryInterface (interfaceId, object);

    addRef();
    return kResultOk;
}

tresult PLUGIN_API BlockSplittingComponent::initialize (FUnknown* context) { return component->initialize (context); }
tresult PLUGIN_API BlockSplittingComponent::terminate() { return component->terminate(); }
tresult PLUGIN_API BlockSplittingComponent::getControllerClassId (TUID classId) { return component->getControllerClassId (classId); }
tresult PLUGIN_API BlockSplittingComponent::setIoMode (Vst::IoMode mode) { return component->setIoMode (mode); }

int32 PLUGIN_API BlockSplittingComponent::getBusCount (Vst::MediaType type, Vst::BusDirection dir)
{
    return component->getBusCount (type, dir);
}

tresult PLUGIN_API BlockSplittingComponent::getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus)
{
    return component->getBusInfo (type, dir, index, bus);
}

tresult PLUGIN_API BlockSplittingComponent::getRoutingInfo (Vst::RoutingInfo& inInfo, Vst::RoutingInfo& outInfo)
{
    return component->getRoutingInfo (inInfo, outInfo);
}

tresult PLUGIN_API BlockSplittingComponent::activateBus (Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state)
{
    return component->activateBus (type, dir, index, state);
}

tresult PLUGIN_API BlockSplittingComponent::setActive (TBool state)
{
    // The buses are settled before activation and stay so while active.
    if (state != 0)
    {
        inputs.reserveFor (*component, Vst::kInput);
        outputs.reserveFor (*component, Vst::kOutput);
    }
    return component->setActive (state);
}

tresult PLUGIN_API BlockSplittingComponent::setState (IBStream* state) { return component->setState (state); }
tresult PLUGIN_API BlockSplittingComponent::getState (IBStream* state) { return component->getState (state); }

tresult PLUGIN_API BlockSplittingComponent::setBusArrangements (Vst::SpeakerArrangement* inputArrangements, int32 numIns,
                                                                Vst::SpeakerArrangement* outputArrangements, int32 numOuts)
{
    return processor->setBusArrangements (inputArrangements, numIns, outputArrangements, numOuts);
}

tresult PLUGIN_API BlockSplittingComponent::getBusArrangement (Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arrangement)
{
    return processor->getBusArrangement (dir, index, arrangement);
}

tresult PLUGIN_API BlockSplittingComponent::canProcessSampleSize (int32 symbolicSampleSize)
{
    return processor->canProcessSampleSize (symbolicSampleSize);
}

uint32 PLUGIN_API BlockSplittingComponent::getLatencySamples() { return processor->getLatencySamples(); }

tresult PLUGIN_API BlockSplittingComponent::setupProcessing (Vst::ProcessSetup& setup)
{
    const auto result = processor->setupProcessing (setup);
    if (result == kResultOk)
    {
        maxBlock = setup.maxSamplesPerBlock;
        sampleSize = setup.symbolicSampleSize;
    }
    return result;
}

tresult PLUGIN_API BlockSplittingComponent::setProcessing (TBool state) { return processor->setProcessing (state); }
uint32 PLUGIN_API BlockSplittingComponent::getTailSamples() { return processor->getTailSamples(); }

tresult PLUGIN_API BlockSplittingComponent::process (Vst::ProcessData& data)
{
    if (data.numSamples <= maxBlock)
        return processor->process (data);

    // JUCE's component reads the buffers as the sample size of the set-up, whatever the block says.
    const bool wide = sampleSize == Vst::kSample64;
    if (maxBlock < 1 || ! inputs.fits (data.inputs, data.numInputs) || ! outputs.fits (data.outputs, data.numOutputs))
    {
        if (wide)
            clearOutputs<Vst::Sample64> (data);
        else
            clearOutputs<Vst::Sample32> (data);
        return kResultFalse;
    }

    return wide ? processInSlices<Vst::Sample64> (data, maxBlock) : processInSlices<Vst::Sample32> (data, maxBlock);
}

template <class Sample>
tresult BlockSplittingComponent::processInSlices (Vst::ProcessData& data, int32 longest)
{
    Vst::ProcessData slice = data;
    Vst::ProcessContext context {};
    if (data.processContext != nullptr)
        slice.processContext = &context;

    tresult result = kResultOk;
    int32 offset = 0;
    while (offset < data.numSamples)
    {
        const int32 length = std::min (longest, data.numSamples - offset);
        const bool first = offset == 0, last = offset + length == data.numSamples;

        slice.numSamples = length;
        slice.inputs = inputs.viewAt<Sample> (data.inputs, data.numInputs, offset);
        slice.outputs = outputs.viewAt<Sample> (data.outputs, data.numOutputs, offset);
        slice.inputParameterChanges = first ? data.inputParameterChanges : nullptr;
        slice.inputEvents = first ? data.inputEvents : nullptr;
        slice.outputEvents = first ? data.outputEvents : nullptr;
        slice.outputParameterChanges = last ? data.outputParameterChanges : nullptr;
        if (data.processContext != nullptr)
        {
            // From the host's own positions each time, so that rounding does not add up.
            context = *data.processContext;
            advance (context, offset);
        }

        result = processor->process (slice);
        if (result != kResultOk)
            break;

        // A slice starts from the flags so far, which are the host's own while nothing sets them.
        for (int32 bus = 0; slice.outputs != nullptr && bus < data.numOutputs; ++bus)
            data.outputs[bus].silenceFlags = first ? slice.outputs[bus].silenceFlags
                                                   : data.outputs[bus].silenceFlags & slice.outputs[bus].silenceFlags;

        offset += length;
    }
    return result;
}

void BlockSplittingComponent::SliceBuses::reserveFor (Vst::IComponent& wrapped, Vst::BusDirection dir)
{
    const int32 count = std::max (0, wrapped.getBusCount (Vst::kAudio, dir));
    size_t channels = 0;
    for (int32 bus = 0; bus < count; ++bus)
    {
        Vst::BusInfo info {};
        if (wrapped.getBusInfo (Vst::kAudio, dir, bus, info) == kResultOk)
            channels += static_cast<size_t> (std::max (0, info.channelCount));
    }
    buses.assign (static_cast<size_t> (count), Vst::AudioBusBuffers {});
    channels32.assign (channels, nullptr);
    channels64.assign (channels, nullptr);
}

bool BlockSplittingComponent::SliceBuses::fits (const Vst::AudioBusBuffers* hostBuses, int32 count) const
{
    if (hostBuses == nullptr || count <= 0)
        return true;
    if (static_cast<size_t> (count) > buses.size())
        return false;

    size_t channels = 0;
    for (int32 bus = 0; bus < count; ++bus)
    {
        if (hostBuses[bus].numChannels < 0)
            return false;
        channels += static_cast<size_t> (hostBuses[bus].numChannels);
    }
    return channels <= channels32.size();
}

template <class Sample>
Vst::AudioBusBuffers* BlockSplittingComponent::SliceBuses::viewAt (Vst::AudioBusBuffers* hostBuses, int32 count, int32 offset)
{
    if (hostBuses == nullptr || count <= 0)
        return hostBuses;

    auto& pool = [this]() -> auto& {
        if constexpr (std::is_same_v<Sample, Vst::Sample32>)
            return channels32;
        else
            return channels64;
    }();
    size_t next = 0;
    for (int32 bus = 0; bus < count; ++bus)
    {
        auto& host = hostBuses[bus];
        auto& view = buses[(size_t) bus];
        view.numChannels = host.numChannels;
        view.silenceFlags = host.silenceFlags;

        Sample** hostChannels = channelsOf<Sample> (host);
        if (hostChannels == nullptr)
        {
            channelsOf<Sample> (view) = nullptr;
            continue;
        }

        Sample** viewChannels = pool.data() + next;
        for (int32 channel = 0; channel < host.numChannels; ++channel)
            viewChannels[channel] = hostChannels[channel] != nullptr ? hostChannels[channel] + offset : nullptr;
        channelsOf<Sample> (view) = viewChannels;
        next += static_cast<size_t> (host.numChannels);
    }
    return buses.data();
}

} // namespace aureline
