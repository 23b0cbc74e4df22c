/*
 * Drives a BlockSplittingComponent wrapped around a FakeVst3Component and checks what the fake
 * receives. Rig builds the pair and makes the set-up, activation and processing calls in that
 * order. HostBlock owns per-channel input and output buffers and the ProcessData that points into
 * them, and hostContext supplies a transport that each slice must advance. After each process call
 * the tests compare the fake's records (slices, overruns, call names, accepted set-up) with the
 * host's buffers. Further tests cover refused blocks, interface identity and when the wrapped
 * component is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "plugin/BlockSplittingComponent.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FakeVst3Component.h"

using namespace Steinberg;
using aureline::BlockSplittingComponent;
using aureline::test::AllocationCounter;
using aureline::test::FakeVst3Component;

namespace
{
/** Parameter changes and events that only stand for themselves: the splitting passes them on. */
struct StandIn final : Vst::IParameterChanges, Vst::IEventList
{
    // Answers no interface and nulls the out pointer, so nothing behind these objects can be
    // reached; the tests only compare their addresses with what each slice received.
    tresult PLUGIN_API queryInterface (const TUID, void** object) override
    {
        *object = nullptr;
        return kNoInterface;
    }
    // Fixed counts: the objects live on the test's stack, so a release from the splitting can
    // never delete them.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    // Every list reports empty; the splitting only has to hand the pointer on, not read from it.
    int32 PLUGIN_API getParameterCount() override { return 0; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32) override { return nullptr; }
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID&, int32&) override { return nullptr; }
    int32 PLUGIN_API getEventCount() override { return 0; }
    tresult PLUGIN_API getEvent (int32, Vst::Event&) override { return kResultFalse; }
    tresult PLUGIN_API addEvent (Vst::Event&) override { return kResultFalse; }
};

/** A splitting component around a fake, as the factory makes it. */
struct Rig
{
    // The fake bumps destroyed when it goes, which the forwarding test watches; together with the
    // extra addRef, one reference goes with each of the two interface pointers the splitting is
    // handed.
    explicit Rig (int32 channels)
    {
        fake = new FakeVst3Component (channels, &destroyed);
        fake->addRef(); // the second interface's reference
        splitting = new BlockSplittingComponent (static_cast<Vst::IComponent*> (fake), static_cast<Vst::IAudioProcessor*> (fake));
    }
    // Skips the release when a test has already released the splitting itself and cleared the
    // pointer, so the reference is not dropped twice.
    ~Rig()
    {
        if (splitting != nullptr)
            splitting->release();
    }

    // The set-up must succeed or the test stops here, because the announced maxBlock is what every
    // slice length is checked against. The 48000 rate matches hostContext, which the timing checks
    // rely on.
    void prepare (int32 maxBlock, int32 sampleSize = Vst::kSample32)
    {
        Vst::ProcessSetup setup { Vst::kRealtime, sampleSize, maxBlock, 48000.0 };
        ASSERT_EQ (splitting->setupProcessing (setup), kResultOk);
        splitting->setActive (true); // the fake answers with a code of its own
        splitting->setProcessing (true);
    }

    // Bumped by the fake on destruction; the forwarding test expects it to reach 1 exactly once.
    int destroyed = 0;
    FakeVst3Component* fake = nullptr;
    BlockSplittingComponent* splitting = nullptr;
};

/** A host's block: its own buffers, one bus each way. */
template <class Sample>
struct HostBlock
{
    // Input sample i of channel c is 10000 * (c + 1) + i, so channel 1 sample 5 is 20005 and a
    // misplaced or repeated slice shows as a wrong value; outputs start at -1 so any sample no
    // slice wrote stays visible.
    HostBlock (int32 channels, int32 samples) : in ((size_t) channels), out ((size_t) channels)
    {
        for (int32 c = 0; c < channels; ++c)
        {
            // Exact in float: every sample of every channel tells where it came from.
            for (int32 i = 0; i < samples; ++i)
                in[(size_t) c].push_back ((Sample) (10000 * (c + 1) + i));
            out[(size_t) c].assign ((size_t) samples, (Sample) -1);
            inPointers.push_back (in[(size_t) c].data());
            outPointers.push_back (out[(size_t) c].data());
        }
        // Both buses get the full channel count; the setChannels overloads pick the 32- or 64-bit
        // pointer array from Sample, and symbolicSampleSize follows the same type.
        inBus.numChannels = outBus.numChannels = channels;
        setChannels (inBus, inPointers.data());
        setChannels (outBus, outPointers.data());
        data.numSamples = samples;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.symbolicSampleSize = std::is_same_v<Sample, double> ? Vst::kSample64 : Vst::kSample32;
    }

    static void setChannels (Vst::AudioBusBuffers& bus, float** pointers) { bus.channelBuffers32 = pointers; }
    static void setChannels (Vst::AudioBusBuffers& bus, double** pointers) { bus.channelBuffers64 = pointers; }

    /** What the fake's effect gives for the whole block in one call. */
    std::vector<Sample> expected (int32 channel) const
    {
        std::vector<Sample> result;
        double previous = 0.0;
        for (const Sample x : in[(size_t) channel])
        {
            result.push_back ((Sample) (x + previous));
            previous = x;
        }
        return result;
    }

    std::vector<std::vector<Sample>> in, out;
    std::vector<Sample*> inPointers, outPointers;
    Vst::AudioBusBuffers inBus, outBus;
    Vst::ProcessData data;
};

// A playing transport at 120 bpm and 48 kHz: a quarter note is 24000 samples, which the slice
// checks use to advance projectTimeMusic. systemTime counts nanoseconds, so each sample adds 1e9 /
// 48000 of it.
Vst::ProcessContext hostContext()
{
    Vst::ProcessContext context {};
    context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kContTimeValid | Vst::ProcessContext::kTempoValid
                    | Vst::ProcessContext::kProjectTimeMusicValid | Vst::ProcessContext::kSystemTimeValid;
    context.sampleRate = 48000.0;
    context.projectTimeSamples = 96000;
    context.continousTimeSamples = 1000000;
    context.tempo = 120.0;
    context.projectTimeMusic = 4.0;
    context.systemTime = 5000000000;
    return context;
}
} // namespace

// A host block of any length reaches the wrapped component in slices no longer than the announced
// maximum: views of the host's own buffers in order, with the output of one call over the whole
// block; the first slice carries the input changes and events, the last the output changes; the
// context's positions move with each slice; a block within the maximum passes untouched.
TEST (BlockSplittingComponent, HandsTheWrappedComponentNoBlockLongerThanAnnounced)
{
    // Lengths cover one sample, exactly the maximum, one past it, two maxima plus one and eight
    // maxima, giving 1, 1, 2, 3 and 8 slices.
    constexpr int32 max = 64;
    for (const int32 length : { 1, max, max + 1, 2 * max + 1, 8 * max })
        for (const int32 channels : { 1, 2 })
            for (const bool withChanges : { false, true })
            {
                SCOPED_TRACE (testing::Message() << length << " samples, " << channels << " channel(s)"
                                                 << (withChanges ? ", with parameter changes" : ""));
                Rig rig (channels);
                rig.prepare (max);
                HostBlock<float> host (channels, length);
                StandIn inputChangesObject, outputChangesObject, eventsObject;
                Vst::IParameterChanges* const inputChanges = &inputChangesObject;
                Vst::IParameterChanges* const outputChanges = &outputChangesObject;
                Vst::IEventList* const events = &eventsObject;
                auto context = hostContext();
                host.data.processContext = &context;
                if (withChanges)
                {
                    host.data.inputParameterChanges = inputChanges;
                    host.data.outputParameterChanges = outputChanges;
                    host.data.inputEvents = events;
                }

                ASSERT_EQ (rig.splitting->process (host.data), kResultOk);

                const auto& slices = rig.fake->slices;
                EXPECT_EQ (rig.fake->overruns, 0);
                // Ceiling division: 129 samples at 64 give (129 + 63) / 64 = 3 slices, of 64, 64
                // and 1.
                ASSERT_EQ ((int32) slices.size(), (length + max - 1) / max);
                int32 offset = 0;
                for (size_t p = 0; p < slices.size(); ++p)
                {
                    const auto& slice = slices[p];
                    const bool first = p == 0, last = p + 1 == slices.size();
                    EXPECT_EQ (slice.numSamples, last ? length - offset : max) << "slice " << p;
                    for (int32 c = 0; c < channels; ++c)
                    {
                        // Each slice's channel pointer lies offset samples into the host's own
                        // buffer, so the splitting hands on views rather than copies.
                        EXPECT_EQ (slice.firstInput[c], host.in[(size_t) c].data() + offset) << "slice " << p;
                        EXPECT_EQ (slice.firstOutput[c], host.out[(size_t) c].data() + offset) << "slice " << p;
                    }
                    // A single slice is both first and last, so it carries the input and output
                    // changes together.
                    EXPECT_EQ (slice.inputChanges, first && withChanges ? inputChanges : nullptr) << "slice " << p;
                    EXPECT_EQ (slice.inputEvents, first && withChanges ? events : nullptr) << "slice " << p;
                    EXPECT_EQ (slice.outputChanges, last && withChanges ? outputChanges : nullptr) << "slice " << p;

                    ASSERT_TRUE (slice.hasContext);
                    // Positions advance by the samples already handed on: at offset 64,
                    // projectTimeMusic is 4.0 + 64 / 24000 and systemTime gains 64 * 1e9 / 48000,
                    // truncated to 1333333.
                    EXPECT_EQ (slice.context.projectTimeSamples, 96000 + offset) << "slice " << p;
                    EXPECT_EQ (slice.context.continousTimeSamples, 1000000 + offset) << "slice " << p;
                    EXPECT_DOUBLE_EQ (slice.context.projectTimeMusic, 4.0 + offset / 24000.0) << "slice " << p; // 120 bpm
                    EXPECT_EQ (slice.context.systemTime, 5000000000 + (int64) (offset * 1.0e9 / 48000.0)) << "slice " << p;
                    EXPECT_EQ (slice.context.tempo, 120.0);
                    offset += slice.numSamples;
                }

                // Longer blocks were checked through the slices' channel pointers above; only a
                // short block is expected to reach the fake as the host's own bus array.
                if (length <= max)
                {
                    EXPECT_EQ (slices[0].inputBuses, &host.inBus) << "a block within the maximum is the host's own";
                }
                // Matching the one-call result shows both that every sample was written and that
                // the fake's running state crossed each slice boundary.
                for (int32 c = 0; c < channels; ++c)
                    EXPECT_EQ (host.out[(size_t) c], host.expected (c)) << "channel " << c;
                // The splitting advances its own copy of the context for each slice, so the host's
                // struct keeps its original positions.
                EXPECT_EQ (context.projectTimeSamples, 96000) << "the host's context is left as it was";
                // Silent only where every slice said so: channel 1 was silent in the first slice only.
                EXPECT_EQ (host.outBus.silenceFlags, slices.size() == 1 ? 3u : 1u);
            }
}

// A 64-bit set-up: the slices are views in doubles.
TEST (BlockSplittingComponent, SplitsDoublePrecisionBlocksInDoubles)
{
    // 1000 samples split into 512 and 488; 4097 split into eight slices of 512 and one of 1.
    for (const int32 length : { 1000, 4097 })
    {
        SCOPED_TRACE (testing::Message() << length << " samples");
        Rig rig (2);
        rig.fake->accepted.symbolicSampleSize = Vst::kSample64;
        rig.prepare (512, Vst::kSample64);
        HostBlock<double> host (2, length);
        ASSERT_EQ (rig.splitting->process (host.data), kResultOk);
        EXPECT_EQ (rig.fake->overruns, 0);
        ASSERT_EQ (rig.fake->slices.size(), (size_t) (length + 511) / 512);
        // The last slice's channel 1 pointer lies 512 samples per earlier slice into the host's
        // doubles, which shows the offsets are counted in doubles.
        EXPECT_EQ (rig.fake->slices.back().firstInput[1], host.in[1].data() + 512 * (rig.fake->slices.size() - 1));
        EXPECT_EQ (host.out[0], host.expected (0));
        EXPECT_EQ (host.out[1], host.expected (1));
    }
}

// The audio thread's share: splitting the longest block makes no heap call and takes no lock.
TEST (BlockSplittingComponent, SplittingAllocatesNothing)
{
    // Counting is unavailable in some builds, so the test skips rather than passing with nothing
    // measured.
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    Rig rig (2);
    rig.prepare (64);
    // 513 samples at a maximum of 64: eight full slices and one of a single sample.
    HostBlock<float> host (2, 8 * 64 + 1);
    auto context = hostContext();
    host.data.processContext = &context;
    rig.fake->slices.clear();

    AllocationCounter counter;
    const auto result = rig.splitting->process (host.data);
    // Counts are read straight after process and before any assertion, so gtest's own allocations
    // are not counted.
    const long heapCalls = counter.heapCalls(), locks = counter.locks();
    ASSERT_EQ (result, kResultOk);
    EXPECT_EQ (rig.fake->slices.size(), 9u);
    EXPECT_EQ (heapCalls, 0);
    EXPECT_EQ (locks, 0);
}

// What the splitting cannot cut up safely reaches nothing: the host gets silence and a refusal.
// Until the host sets up processing, the wrapped component's own maximum (JUCE's 1024) holds.
TEST (BlockSplittingComponent, BlocksItCannotSplitComeOutSilentAndReachNothing)
{
    // Each case pairs the bus's channel count with the host's, the announced maximum, the block
    // length and whether setActive ran.
    struct Refused
    {
        const char* what;
        int32 busChannels, hostChannels, announced, samples;
        bool activated;
    };
    // In the second case the host gives two channels to a one-channel bus; in the third, a zero
    // maximum leaves no slice length to use.
    for (const auto& c : { Refused { "longer than the maximum before the first activation", 2, 2, 64, 65, false },
                           Refused { "more channels than the bus has", 1, 2, 64, 200, true },
                           Refused { "an announced maximum of zero", 2, 2, 0, 1, true } })
    {
        SCOPED_TRACE (c.what);
        Rig rig (c.busChannels);
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, c.announced, 48000.0 };
        ASSERT_EQ (rig.splitting->setupProcessing (setup), kResultOk);
        if (c.activated)
            rig.splitting->setActive (true);
        HostBlock<float> host (c.hostChannels, c.samples);
        // A refusal returns kResultFalse, passes no slice to the fake, replaces the initial -1 in
        // every output with 0.0f and flags both channels silent (3).
        EXPECT_EQ (rig.splitting->process (host.data), kResultFalse);
        EXPECT_TRUE (rig.fake->slices.empty());
        for (const auto& channel : host.out)
            EXPECT_EQ (channel, std::vector<float> ((size_t) c.samples, 0.0f));
        EXPECT_EQ (host.outBus.silenceFlags, 3u);
    }
    {
        SCOPED_TRACE ("no set-up: the wrapped component's own maximum");
        Rig rig (2);
        rig.splitting->setActive (true);
        // 2 * blockBeforeSetup + 5 samples split into two full slices and one of 5.
        HostBlock<float> host (2, 2 * BlockSplittingComponent::blockBeforeSetup + 5);
        ASSERT_EQ (rig.splitting->process (host.data), kResultOk);
        ASSERT_EQ (rig.fake->slices.size(), 3u);
        EXPECT_EQ (rig.fake->slices[0].numSamples, BlockSplittingComponent::blockBeforeSetup);
        EXPECT_EQ (rig.fake->overruns, 0);
    }
    {
        SCOPED_TRACE ("a set-up the wrapped component refuses leaves the one it accepted");
        Rig rig (2);
        rig.prepare (64);
        // The fake now refuses set-ups, so the larger maximum of 4096 never takes effect and 200
        // samples still split at 64, as 64, 64, 64 and 8.
        rig.fake->refuseSetup = true;
        Vst::ProcessSetup larger { Vst::kRealtime, Vst::kSample32, 4096, 48000.0 };
        EXPECT_EQ (rig.splitting->setupProcessing (larger), kResultFalse);
        HostBlock<float> host (2, 200);
        ASSERT_EQ (rig.splitting->process (host.data), kResultOk);
        EXPECT_EQ (rig.fake->slices.size(), 4u);
        EXPECT_EQ (rig.fake->overruns, 0);
    }
}

// The host sees one object for the component's own interfaces and the wrapped one for any other;
// every call reaches the wrapped component with its answer; once the host and the splitting let
// go of every reference, the wrapped component goes, once.
TEST (BlockSplittingComponent, ForwardsEveryCallAndHoldsTheWrappedComponentWhileReferenced)
{
    Rig rig (2);
    auto* splitting = rig.splitting;
    auto* fake = rig.fake;

    FUnknown* identity = nullptr;
    // The FUnknown answer serves as the object's identity: every component interface must lead
    // back to it, and it must differ from the fake's.
    ASSERT_EQ (splitting->queryInterface (FUnknown::iid, reinterpret_cast<void**> (&identity)), kResultOk);
    for (const auto* interfaceId : { &IPluginBase::iid, &Vst::IComponent::iid, &Vst::IAudioProcessor::iid })
    {
        FUnknown* asked = nullptr;
        ASSERT_EQ (splitting->queryInterface (*interfaceId, reinterpret_cast<void**> (&asked)), kResultOk);
        FUnknown* itsIdentity = nullptr;
        ASSERT_EQ (asked->queryInterface (FUnknown::iid, reinterpret_cast<void**> (&itsIdentity)), kResultOk);
        EXPECT_EQ (itsIdentity, identity);
        itsIdentity->release();
        asked->release();
    }
    EXPECT_NE (identity, static_cast<FUnknown*> (static_cast<Vst::IComponent*> (fake)));

    Vst::IConnectionPoint* connection = nullptr;
    // An interface the splitting does not take over comes straight from the fake: the connection
    // point is the fake's own pointer.
    ASSERT_EQ (splitting->queryInterface (Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&connection)), kResultOk);
    EXPECT_EQ (connection, static_cast<Vst::IConnectionPoint*> (fake));
    // Preset to a non-null address, so the check below shows that a refused query clears the out
    // pointer.
    void* nothing = &rig;
    EXPECT_EQ (splitting->queryInterface (Vst::IEditController::iid, &nothing), kNoInterface);
    EXPECT_EQ (nothing, nullptr);

    TUID controller {};
    Vst::RoutingInfo routeIn {}, routeOut {};
    Vst::BusInfo bus {};
    Vst::SpeakerArrangement arrangement = 0;
    Vst::ProcessSetup setup { Vst::kOffline, Vst::kSample32, 256, 96000.0 };
    // The fake answers each method with its own code (11 to 23), so each equality shows the call
    // reached it and its result came back unchanged.
    EXPECT_EQ (splitting->initialize (nullptr), 11);
    EXPECT_EQ (splitting->getControllerClassId (controller), 13);
    // The class id written by the fake arrives in the caller's array.
    EXPECT_EQ ((unsigned char) controller[15], 0x5a);
    EXPECT_EQ (splitting->setIoMode (Vst::kAdvanced), 14);
    EXPECT_EQ (splitting->getRoutingInfo (routeIn, routeOut), 15);
    EXPECT_EQ (splitting->activateBus (Vst::kAudio, Vst::kInput, 0, true), 16);
    EXPECT_EQ (splitting->setBusArrangements (&arrangement, 1, &arrangement, 1), 20);
    EXPECT_EQ (splitting->getBusArrangement (Vst::kOutput, 0, arrangement), 21);
    EXPECT_EQ (arrangement, Vst::SpeakerArr::kStereo);
    // These queries do not appear in the fake's calls, so the list below checks forwarding only
    // for the methods it logs.
    EXPECT_EQ (splitting->getBusCount (Vst::kAudio, Vst::kOutput), 1);
    EXPECT_EQ (splitting->getBusCount (Vst::kEvent, Vst::kInput), 0);
    EXPECT_EQ (splitting->getBusInfo (Vst::kAudio, Vst::kInput, 0, bus), kResultOk);
    EXPECT_EQ (bus.channelCount, 2);
    EXPECT_EQ (splitting->canProcessSampleSize (Vst::kSample32), kResultTrue);
    EXPECT_EQ (splitting->canProcessSampleSize (Vst::kSample64), kResultFalse);
    // The set-up is passed through: the fake's accepted copy holds the offline 256-sample, 96 kHz
    // values.
    EXPECT_EQ (splitting->setupProcessing (setup), kResultOk);
    EXPECT_EQ (fake->accepted.maxSamplesPerBlock, 256);
    EXPECT_EQ (fake->accepted.sampleRate, 96000.0);
    EXPECT_EQ (splitting->setActive (true), 17);
    EXPECT_EQ (splitting->setProcessing (true), 22);
    EXPECT_EQ (splitting->getLatencySamples(), 123u);
    EXPECT_EQ (splitting->getTailSamples(), 77u);
    EXPECT_EQ (splitting->setState (nullptr), 18);
    EXPECT_EQ (splitting->getState (nullptr), 19);
    EXPECT_EQ (splitting->terminate(), 12);
    EXPECT_EQ (connection->connect (nullptr), 23);
    // Logged in the order made, including connect through the fake's connection point.
    EXPECT_EQ (fake->calls, (std::vector<std::string> { "initialize", "getControllerClassId", "setIoMode", "getRoutingInfo",
                                                        "activateBus", "setBusArrangements", "getBusArrangement", "setActive",
                                                        "setProcessing", "setState", "getState", "terminate", "connect" }));

    // The host holds the splitting (identity) and the wrapped component's connection point.
    splitting->release();
    // Cleared so Rig's destructor does not release it a second time.
    rig.splitting = nullptr;
    EXPECT_EQ (rig.destroyed, 0);
    // Drops the host's last reference to the splitting; the wrapped component must survive while
    // its connection point is still held.
    identity->release();
    EXPECT_EQ (rig.destroyed, 0) << "the host still holds the wrapped component's connection point";
    connection->release();
    // The last reference goes with the connection point, and the fake is destroyed exactly once.
    EXPECT_EQ (rig.destroyed, 1);
}
