#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include "plugin/BlockSplittingComponent.h"
#include "plugin/Vst3Object.h"

namespace aureline::test
{

namespace fake_vst3
{
using namespace Steinberg;

/** What the wrapped component saw in one process call. */
struct ProcessCall
{
    int32 numSamples = 0;
    Vst::AudioBusBuffers* inputBuses = nullptr;
    const void* firstInput[2] {};
    const void* firstOutput[2] {};
    Vst::IParameterChanges* inputChanges = nullptr;
    Vst::IParameterChanges* outputChanges = nullptr;
    Vst::IEventList* inputEvents = nullptr;
    bool hasContext = false;
    Vst::ProcessContext context {};
};

/** A fake that counts its own destructions into `destroyed`. */
template <class... Interfaces>
class CountedFake : public Vst3Object<Interfaces...>
{
public:
    explicit CountedFake (int* destructions) : destroyed (destructions) {}

protected:
    ~CountedFake() override { ++*destroyed; }

private:
    int* const destroyed;
};

/** Stands for JUCE's component: one audio bus each way, a scratch buffer of the announced
    maximum (a longer block counts as an overrun), and an effect with memory (each output sample
    is its input plus the channel's previous input sample), so slices that lose or repeat a
    sample, or swap channels, show in the output. Records every other call by name. */
class FakeVst3Component final : public CountedFake<Vst::IComponent, Vst::IAudioProcessor, Vst::IConnectionPoint>
{
public:
    FakeVst3Component (int32 channelCount, int* destructions) : CountedFake (destructions), channels (channelCount)
    {
        slices.reserve (4096);
        previous.assign ((size_t) channels, 0.0);
    }

    tresult PLUGIN_API queryInterface (const TUID interfaceId, void** object) override
    {
        if (FUnknownPrivate::iidEqual (interfaceId, FUnknown::iid) || FUnknownPrivate::iidEqual (interfaceId, IPluginBase::iid)
            || FUnknownPrivate::iidEqual (interfaceId, Vst::IComponent::iid))
            *object = static_cast<Vst::IComponent*> (this);
        else if (FUnknownPrivate::iidEqual (interfaceId, Vst::IAudioProcessor::iid))
            *object = static_cast<Vst::IAudioProcessor*> (this);
        else if (FUnknownPrivate::iidEqual (interfaceId, Vst::IConnectionPoint::iid))
            *object = static_cast<Vst::IConnectionPoint*> (this);
        else
        {
            *object = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    tresult PLUGIN_API initialize (FUnknown*) override { return record ("initialize", 11); }
    tresult PLUGIN_API terminate() override { return record ("terminate", 12); }
    tresult PLUGIN_API getControllerClassId (TUID classId) override
    {
        std::memset (classId, 0x5a, sizeof (TUID));
        return record ("getControllerClassId", 13);
    }
    tresult PLUGIN_API setIoMode (Vst::IoMode) override { return record ("setIoMode", 14); }
    int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection) override { return type == Vst::kAudio ? 1 : 0; }
    tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        if (type != Vst::kAudio || index != 0)
            return kResultFalse;
        bus = {};
        bus.mediaType = type;
        bus.direction = dir;
        bus.channelCount = channels;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return record ("getRoutingInfo", 15); }
    tresult PLUGIN_API activateBus (Vst::MediaType, Vst::BusDirection, int32, TBool) override { return record ("activateBus", 16); }
    tresult PLUGIN_API setActive (TBool) override { return record ("setActive", 17); }
    tresult PLUGIN_API setState (IBStream*) override { return record ("setState", 18); }
    tresult PLUGIN_API getState (IBStream*) override { return record ("getState", 19); }

    tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement*, int32, Vst::SpeakerArrangement*, int32) override
    {
        return record ("setBusArrangements", 20);
    }
    tresult PLUGIN_API getBusArrangement (Vst::BusDirection, int32, Vst::SpeakerArrangement& arrangement) override
    {
        arrangement = Vst::SpeakerArr::kStereo;
        return record ("getBusArrangement", 21);
    }
    tresult PLUGIN_API canProcessSampleSize (int32 size) override { return size == Vst::kSample32 ? kResultTrue : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override { return 123; }
    tresult PLUGIN_API setupProcessing (Vst::ProcessSetup& setup) override
    {
        if (refuseSetup)
            return kResultFalse;
        accepted = setup;
        return kResultOk;
    }
    tresult PLUGIN_API setProcessing (TBool) override { return record ("setProcessing", 22); }
    uint32 PLUGIN_API getTailSamples() override { return 77; }

    tresult PLUGIN_API process (Vst::ProcessData& data) override
    {
        overruns += data.numSamples > accepted.maxSamplesPerBlock ? 1 : 0;
        ProcessCall slice;
        slice.numSamples = data.numSamples;
        slice.inputBuses = data.inputs;
        slice.inputChanges = data.inputParameterChanges;
        slice.outputChanges = data.outputParameterChanges;
        slice.inputEvents = data.inputEvents;
        slice.hasContext = data.processContext != nullptr;
        if (slice.hasContext)
            slice.context = *data.processContext;

        if (accepted.symbolicSampleSize == Vst::kSample64)
            run (data, slice, data.inputs->channelBuffers64, data.outputs->channelBuffers64);
        else
            run (data, slice, data.inputs->channelBuffers32, data.outputs->channelBuffers32);

        // Channel 0 is always reported silent, channel 1 only in the first slice of the test's block.
        data.outputs->silenceFlags = slices.empty() ? 3u : 1u;
        slices.push_back (slice);
        return kResultOk;
    }

    tresult PLUGIN_API connect (Vst::IConnectionPoint*) override { return record ("connect", 23); }
    tresult PLUGIN_API disconnect (Vst::IConnectionPoint*) override { return record ("disconnect", 24); }
    tresult PLUGIN_API notify (Vst::IMessage*) override { return record ("notify", 25); }

    const int32 channels;
    std::vector<std::string> calls;
    std::vector<ProcessCall> slices;
    Vst::ProcessSetup accepted { Vst::kRealtime, Vst::kSample32, BlockSplittingComponent::blockBeforeSetup, 48000.0 };
    bool refuseSetup = false;
    int overruns = 0;

private:
    ~FakeVst3Component() override = default;

    tresult record (const char* name, tresult result)
    {
        calls.emplace_back (name);
        return result;
    }

    template <class Sample>
    void run (Vst::ProcessData& data, ProcessCall& slice, Sample** in, Sample** out)
    {
        for (int32 c = 0; c < channels; ++c)
        {
            slice.firstInput[c] = in[c];
            slice.firstOutput[c] = out[c];
            for (int32 i = 0; i < data.numSamples; ++i)
            {
                const double x = in[c][i];
                out[c][i] = (Sample) (x + previous[(size_t) c]);
                previous[(size_t) c] = x;
            }
        }
    }

    std::vector<double> previous;
};

} // namespace fake_vst3

using fake_vst3::CountedFake;
using fake_vst3::FakeVst3Component;
using fake_vst3::ProcessCall;

} // namespace aureline::test
