#pragma once

#include <vector>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "plugin/Vst3Object.h"

namespace aureline
{

/** The VST3 audio component the host gets from our module: it stands in front of the one JUCE's
    VST3 wrapper makes, forwards every call to it, and hands it no block longer than the maximum
    the host announced in `setupProcessing`.

    Why it exists: JUCE 7.0.5's wrapper (`JuceVST3Component::processAudio`) copies every host
    block into a scratch buffer sized at the announced maximum (`ClientBufferMapperData` in
    juce_VST3Common.h) before our processor sees it. Hosts do exceed that maximum (after a device
    change without a new set-up, in offline renders), and a longer block overruns the buffer:
    heap corruption that takes the host down, or with one sample too many, one channel's last
    sample in the other's first. A block longer than the maximum goes to JUCE's component as
    consecutive slices of at most that length, views of the host's own buffers through pointer
    arrays owned here, so its output is the one the announced size gives.

    Per slice: numSamples and the bus buffers are the slice's; the process context is a copy with
    its positions advanced to the slice; the input parameter changes and events go with the
    first slice (JUCE 7.0.5 applies a queue's last point at the block's start anyway, and this
    plug-in has no event buses), the output parameter changes with the last (JUCE reports there
    every parameter that changed since it last reported). An output channel counts as silent only
    when every slice said so. The pointer arrays are sized at `setActive (true)`, from the bus
    information; a longer block that does not fit them (more buses or channels than activated, or
    none activated yet), or any block when the announced maximum is below 1, is refused with
    silence rather than passed on.

    COM: queries for FUnknown, IPluginBase, IComponent and IAudioProcessor give this object; any
    other interface (IConnectionPoint, IUnitInfo, IProcessContextRequirements, JUCE's private
    ones) is JUCE's component's own, so JUCE's edit controller finds what it looks up on connect.
    This object holds one reference to each of the wrapped component's two interfaces and
    releases them when its own count reaches zero.

    Threads: `process` runs on the host's audio thread and never allocates, locks or waits; the
    rest is called on the host's message thread while the component is not processing. */
class BlockSplittingComponent final : public Vst3Object<Steinberg::Vst::IComponent, Steinberg::Vst::IAudioProcessor>
{
public:
    /** Takes over one reference to each of the wrapped component's interfaces (both of the same
        object); starts with a reference count of 1. */
    BlockSplittingComponent (Steinberg::Vst::IComponent* component, Steinberg::Vst::IAudioProcessor* processor);

    /** The longest block the wrapped component gets before the host's first accepted
        `setupProcessing`: JUCE 7.0.5's component prepares for this many until it is told. */
    static constexpr Steinberg::int32 blockBeforeSetup = 1024;

    // FUnknown (reference counting: Vst3Object)
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID interfaceId, void** object) override;

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize (Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // IComponent
    Steinberg::tresult PLUGIN_API getControllerClassId (Steinberg::TUID classId) override;
    Steinberg::tresult PLUGIN_API setIoMode (Steinberg::Vst::IoMode mode) override;
    Steinberg::int32 PLUGIN_API getBusCount (Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir) override;
    Steinberg::tresult PLUGIN_API getBusInfo (Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                              Steinberg::int32 index, Steinberg::Vst::BusInfo& bus) override;
    Steinberg::tresult PLUGIN_API getRoutingInfo (Steinberg::Vst::RoutingInfo& inInfo, Steinberg::Vst::RoutingInfo& outInfo) override;
    Steinberg::tresult PLUGIN_API activateBus (Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                               Steinberg::int32 index, Steinberg::TBool state) override;
    /** Message thread; sizes the pointer arrays for the buses' channels when activating. */
    Steinberg::tresult PLUGIN_API setActive (Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setState (Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState (Steinberg::IBStream* state) override;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements (Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                                      Steinberg::Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement (Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                     Steinberg::Vst::SpeakerArrangement& arrangement) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize (Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    /** Message thread; remembers the maximum block and the sample size once the wrapped
        component accepts them. */
    Steinberg::tresult PLUGIN_API setupProcessing (Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing (Steinberg::TBool state) override;
    /** Audio thread: no allocation, no lock, no wait. */
    Steinberg::tresult PLUGIN_API process (Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

private:
    ~BlockSplittingComponent() override;

    /** One direction's bus buffers for a slice: the buses, and every bus's channel pointers one
        after the other (float and double kept apart, as the host's are). */
    struct SliceBuses
    {
        std::vector<Steinberg::Vst::AudioBusBuffers> buses;
        std::vector<Steinberg::Vst::Sample32*> channels32;
        std::vector<Steinberg::Vst::Sample64*> channels64;

        void reserveFor (Steinberg::Vst::IComponent& component, Steinberg::Vst::BusDirection dir);
        bool fits (const Steinberg::Vst::AudioBusBuffers* hostBuses, Steinberg::int32 count) const;
        /** Points the slice's buses at `offset` samples into the host's; null stays null. */
        template <class Sample>
        Steinberg::Vst::AudioBusBuffers* viewAt (Steinberg::Vst::AudioBusBuffers* hostBuses, Steinberg::int32 count,
                                                 Steinberg::int32 offset);
    };

    template <class Sample>
    Steinberg::tresult processInSlices (Steinberg::Vst::ProcessData& data, Steinberg::int32 longest);

    Steinberg::Vst::IComponent* const component;
    Steinberg::Vst::IAudioProcessor* const processor;

    // Written on the message thread while not processing, read by `process`.
    Steinberg::int32 maxBlock = blockBeforeSetup;
    Steinberg::int32 sampleSize = Steinberg::Vst::kSample32;
    SliceBuses inputs, outputs;
};

} // namespace aureline
