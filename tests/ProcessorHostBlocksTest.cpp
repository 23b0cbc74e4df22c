// Whatever lengths the host's blocks have, and in whatever order they come, the processor's
// output must be that of fixed 512-sample blocks: blocks of one sample (a host that splits its
// blocks at every automation point), random lengths, a long block and a single sample in turn,
// odd primes with empty blocks among them, and blocks longer than the host announced at
// preparation (hosts get this wrong after a device change or on offline renders). At every rate
// family, offline and in real time, through the shipped networks. (That such blocks cost no heap
// calls of ours: ProcessorRealtimeCounts.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/AurelineProcessor.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/ProcessorRig.h"
#include "tests/support/TestRuntime.h"

using aureline::AurelineProcessor;
using aureline::test::Signal;

namespace
{
constexpr float gain = 0.7f;
// Silence first: a real-time processor starts dry and fades in after a latency of the network's
// output, which over silence is silence too, so the renders can be compared from the first sample.
// The fade takes 50 ms and the blocks it spans: it may start after the first block and end with
// the block the ramp ends in.
constexpr double leadSeconds = 0.1, materialSeconds = 0.25;
constexpr int longestBlock = 4096;
constexpr int referenceBlock = 512;
constexpr double tolerance = 1e-5;

enum class Pace
{
    offline,
    realTime
};

std::vector<int> repeated (const std::vector<int>& pattern, int total)
{
    std::vector<int> lengths;
    for (int done = 0, i = 0; done < total; done += lengths.back())
        lengths.push_back (pattern[(size_t) i++ % pattern.size()]);
    return lengths;
}

// Uniform over 1 to `longest`, or (`mostlyShort`) uniform in the logarithm of the length, so
// that most blocks are short and some long, as a host that splits at automation points makes.
std::vector<int> randomLengths (unsigned seed, int longest, bool mostlyShort, int total)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> uniform (1, longest);
    std::uniform_real_distribution<double> logarithm (0.0, std::log ((double) longest + 0.5));
    std::vector<int> lengths;
    for (int done = 0; done < total; done += lengths.back())
        lengths.push_back (mostlyShort ? std::max (1, (int) std::exp (logarithm (random))) : uniform (random));
    return lengths;
}

struct BlockSequence
{
    const char* name;
    int prepared; // the largest block the host announced
    std::function<std::vector<int> (int total)> lengths;
};

const BlockSequence sequences[] = {
    { "1 throughout", 512, [] (int total) { return std::vector<int> ((size_t) total, 1); } },
    { "random 1 to 4096", 4096, [] (int total) { return randomLengths (1, 4096, false, total); } },
    { "random 1 to 4096, mostly short", 4096, [] (int total) { return randomLengths (2, 4096, true, total); } },
    { "4096 and 1 in turn", 4096, [] (int total) { return repeated ({ 4096, 1 }, total); } },
    { "odd primes and empty blocks", 4096,
      [] (int total) { return repeated ({ 3, 0, 5, 7, 11, 13, 31, 61, 0, 127, 251, 257, 509, 1021, 2039, 4093 }, total); } },
    { "above the announced 512", 512, [] (int total) { return repeated ({ 4096, 600, 513, 1000, 2049 }, total); } },
};

/** A processor with the shipped networks at `rate`, prepared for blocks of up to `prepared`.
    In real time it has loaded its network and learnt the stereo input before it is prepared
    again, as a host prepares when its transport starts; offline its first block waits for that. */
std::unique_ptr<AurelineProcessor> makeProcessor (const std::string& moduleFolder, double rate, int prepared, Pace pace)
{
    auto processor = std::make_unique<AurelineProcessor> (aureline::ProcessorEnvironment { moduleFolder, {} });
    auto* gainParameter = processor->getValueTreeState().getParameter ("gain");
    gainParameter->setValueNotifyingHost (gainParameter->convertTo0to1 (gain));
    processor->setNonRealtime (pace == Pace::offline);
    processor->setPlayConfigDetails (2, 2, rate, prepared);
    processor->prepareToPlay (rate, prepared);
    if (pace == Pace::realTime)
    {
        juce::AudioBuffer<float> silence (2, std::min (prepared, 512));
        juce::MidiBuffer midi;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        for (;;)
        {
            silence.clear();
            processor->processBlock (silence, midi);
            if (processor->getEngine().isReady() && ! processor->getEngine().isWeightsUpdatePending())
                break;
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the network did not load within 60 s";
                return nullptr;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        processor->prepareToPlay (rate, prepared);
    }
    return processor;
}

Signal render (AurelineProcessor& processor, const Signal& input, const std::vector<int>& lengths)
{
    const int channels = (int) input.size(), total = (int) input[0].size();
    Signal out ((size_t) channels, std::vector<float> ((size_t) total));
    juce::AudioBuffer<float> buffer (channels, *std::max_element (lengths.begin(), lengths.end()));
    juce::MidiBuffer midi;
    int at = 0;
    for (const int length : lengths)
    {
        if (at >= total)
            break;
        const int n = std::min (length, total - at);
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + at, n);
        processor.processBlock (buffer, midi);
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), n, out[(size_t) c].begin() + at);
        at += n;
    }
    return out;
}

struct ProcessorHostBlocks : ::testing::TestWithParam<double>
{
    juce::ScopedJuceInitialiser_GUI juce;
};
} // namespace

TEST_P (ProcessorHostBlocks, GiveTheOutputOfFixed512SampleBlocks)
{
    const double rate = GetParam();
    const auto moduleFolder = aureline::test::builtBundleModuleFolder();
    ASSERT_FALSE (moduleFolder.empty()) << "build the target AURELINE_VST3: its model files are the networks under test";
    ASSERT_TRUE (aureline::test::loadOnnxRuntime());

    const int lead = (int) (leadSeconds * rate) + 2 * longestBlock + 1, total = lead + (int) (materialSeconds * rate);
    auto input = aureline::test::toneMaterial (2, total, 9);
    for (auto& channel : input)
        std::fill (channel.begin(), channel.begin() + lead, 0.0f);

    auto referenceProcessor = makeProcessor (moduleFolder, rate, referenceBlock, Pace::offline);
    const auto reference = render (*referenceProcessor, input, repeated ({ referenceBlock }, total));
    // The reference is the network's: far from the input delayed by the latency.
    const int latency = referenceProcessor->getLatencySamples();
    referenceProcessor.reset();
    ASSERT_GT (aureline::test::worstDelayedDifference (reference, input, latency, lead), 0.05) << "the network is not heard";

    for (const auto& sequence : sequences)
        for (const Pace pace : { Pace::offline, Pace::realTime })
        {
            SCOPED_TRACE (testing::Message() << sequence.name << (pace == Pace::offline ? ", offline" : ", real time"));
            auto processor = makeProcessor (moduleFolder, rate, sequence.prepared, pace);
            ASSERT_NE (processor, nullptr);
            const auto got = render (*processor, input, sequence.lengths (total));
            const double worst = aureline::test::worstDelayedDifference (got, reference, 0, 0);
            std::printf ("[ blocks   ] %.0f Hz, %s, %s: largest difference from the 512-block render %.3g\n", rate, sequence.name,
                         pace == Pace::offline ? "offline" : "real time", worst);
            EXPECT_TRUE (aureline::test::allFinite (got));
            EXPECT_LT (worst, tolerance);
        }
}

INSTANTIATE_TEST_SUITE_P (RateFamilies, ProcessorHostBlocks,
                          ::testing::Values (22050.0, 44100.0, 48000.0, 96000.0, 176400.0, 192000.0),
                          [] (const ::testing::TestParamInfo<double>& param) { return std::to_string ((int) param.param) + "Hz"; });
