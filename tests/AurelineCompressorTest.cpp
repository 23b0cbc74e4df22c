#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/inference/AudioNetSession.h"
#include "core/engine/AurelineCompressor.h"
#include "core/inference/HypernetSession.h"
#include "core/resources/ResourceFile.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingAlertSink.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ModelBundle.h"
#include "tests/support/TestRuntime.h"

using aureline::AurelineCompressor;
using View = aureline::test::EngineTestView;
namespace test = aureline::test;

namespace
{
    constexpr double ln2 = 0.69314718055994530942;

    enum class Layout
    {
        mono,
        summedStereo,
        dualMono
    };

    const char* layoutName (Layout l)
    {
        return l == Layout::mono ? "mono" : l == Layout::summedStereo ? "summed stereo" : "dual mono";
    }

    int channelsOf (Layout l)
    {
        return l == Layout::mono ? 1 : 2;
    }

    // Runs the engine the way the processor does: resampled or native by the engine's choice.
    void runBlock (AurelineCompressor& engine, juce::AudioBuffer<float>& buffer, double rate)
    {
        if (engine.isResampling())
            engine.processResampled (buffer, rate);
        else
            engine.process (buffer, rate);
    }

    std::unique_ptr<AurelineCompressor> makeEngine (const std::string& moduleFolder)
    {
        auto engine = std::make_unique<AurelineCompressor>();
        engine->setModuleFolder (moduleFolder);
        engine->resetPipelineDepth();
        return engine;
    }

    // Serves the engine's requests by hand until a block at `rate` leaves it ready, then clears
    // its audio path so a test starts from silence.
    bool settle (AurelineCompressor& engine, double rate, int channels)
    {
        for (int attempt = 0; attempt < 8; ++attempt)
        {
            juce::AudioBuffer<float> silence (channels, 256);
            silence.clear();
            runBlock (engine, silence, rate);
            if (engine.isReady())
            {
                engine.reset();
                return true;
            }
            engine.serviceTick();
        }
        return false;
    }

    // Feeds `input` through the engine in blocks of the given lengths (cycled) and returns the output.
    std::vector<std::vector<float>> runThrough (AurelineCompressor& engine, const std::vector<std::vector<float>>& input,
                                                const std::vector<int>& blockLengths, double rate)
    {
        const int channels = (int) input.size();
        const int total = (int) input[0].size();
        std::vector<std::vector<float>> output ((size_t) channels, std::vector<float> ((size_t) total));
        size_t which = 0;
        for (int start = 0; start < total;)
        {
            const int n = std::min (blockLengths[which++ % blockLengths.size()], total - start);
            juce::AudioBuffer<float> block (channels, n);
            for (int c = 0; c < channels; ++c)
                block.copyFrom (c, 0, input[(size_t) c].data() + start, n);
            runBlock (engine, block, rate);
            for (int c = 0; c < channels; ++c)
                std::copy (block.getReadPointer (c), block.getReadPointer (c) + n, output[(size_t) c].begin() + start);
            start += n;
        }
        return output;
    }

    std::vector<std::vector<float>> noise (int channels, int length, unsigned seed, float amplitude = 0.5f)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> value (-amplitude, amplitude);
        std::vector<std::vector<float>> signal ((size_t) channels, std::vector<float> ((size_t) length));
        for (auto& channel : signal)
            for (auto& v : channel)
                v = value (random);
        return signal;
    }

    struct AurelineCompressorTest : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE (test::loadOnnxRuntime()); }
    };

    // One bundle with the near-identity test network as every pair, shared by the tests.
    const test::ModelBundle& identityBundle()
    {
        static test::ModelBundle bundle;
        static const bool installed = [] {
            bundle.installEverywhere (test::testModelPath ("identity_hyper.onnx"), test::testModelPath ("identity_audio.onnx"));
            return true;
        }();
        (void) installed;
        return bundle;
    }

    /** What `blocks` host blocks of `block` samples of noise cost on the audio thread: the heap
        calls they made, those the runtime's own runs of the lengths they ran make (each length
        measured on the engine's buffers and weights), and those lengths. */
    struct BlockHeapCalls
    {
        long made = 0, runtimesOwn = 0;
        std::vector<int> lengthsRun;
    };

    BlockHeapCalls countHeapCalls (AurelineCompressor& engine, double rate, int channels, int block, int blocks, unsigned seed)
    {
        const auto lengths = AurelineCompressor::modelBlockLengthsUpTo (aureline::maxModelBlock);
        std::vector<int64_t> runsBefore;
        for (const int n : lengths)
            runsBefore.push_back (View::networkRunsOfLength (engine, n));

        BlockHeapCalls result;
        const auto input = noise (channels, blocks * block, seed, 0.2f);
        juce::AudioBuffer<float> buffer (channels, block);
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, input[(size_t) ch].data() + b * block, block);
            test::AllocationCounter counter;
            runBlock (engine, buffer, rate);
            result.made += counter.heapCalls();
        }

        const std::lock_guard<std::mutex> lock (View::mutex (engine));
        for (size_t i = 0; i < lengths.size(); ++i)
        {
            const auto runs = View::networkRunsOfLength (engine, lengths[i]) - runsBefore[i];
            if (runs == 0)
                continue;
            result.lengthsRun.push_back (lengths[i]);
            View::runNetworkOnceLocked (engine, lengths[i]);
            test::AllocationCounter counter;
            View::runNetworkOnceLocked (engine, lengths[i]);
            result.runtimesOwn += (long) runs * counter.heapCalls();
        }
        return result;
    }
} // namespace

// ---- rules -------------------------------------------------------------------------------------

TEST (AurelineCompressorRules, ModelBlockRuleAndGpuBlockSizes)
{
    const std::pair<int, int> blocks[] = { { 4097, 4096 }, { 5000, 4096 }, { 4096, 4096 }, { 512, 512 }, { 300, 256 },
                                           { 1000, 768 },  { 100, 256 },   { 1, 256 },     { 255, 256 }, { 0, 0 } };
    for (const auto& [host, model] : blocks)
        EXPECT_EQ (AurelineCompressor::roundToModelBlock (host), model) << host;

    const std::pair<int, bool> gpu[] = { { 256, true }, { 4096, true }, { 1024, true }, { 0, false },
                                         { 128, false }, { 1000, false }, { 4352, false } };
    for (const auto& [block, valid] : gpu)
        EXPECT_EQ (aureline::GpuArbiter::isValidGpuBlockSize (block), valid) << block;
}

TEST (AurelineCompressorRules, SampleRateFamilies)
{
    struct Case
    {
        double rate;
        bool resampling;
        double modelRate;
        int latency;
    };
    const Case cases[] = { { 44100, false, 44100, 256 }, { 48000, false, 48000, 256 }, { 88200, false, 88200, 256 },
                           { 96000, false, 96000, 256 }, { 22050, true, 44100, 191 },  { 24000, true, 48000, 191 },
                           { 176400, true, 88200, 638 }, { 192000, true, 96000, 638 } };
    for (const auto& c : cases)
    {
        AurelineCompressor engine;
        engine.prepare (c.rate, 512, 2);
        EXPECT_EQ (engine.isResampling(), c.resampling) << c.rate;
        EXPECT_EQ (View::modelRate (engine), c.modelRate) << c.rate;
        EXPECT_EQ (engine.getLatencySamples(), c.latency) << c.rate;
        EXPECT_EQ (engine.getMaxLatencySamples(), c.latency) << c.rate;
        // Without a GPU back end nothing is GPU-eligible, whatever the block size.
        EXPECT_FALSE (View::gpu (engine).isEligible()) << c.rate;
        EXPECT_EQ (engine.getEngineStatus(), aureline::engineStatusNoBackend);

        // An unsupported rate keeps the family in force.
        engine.prepare (32000.0, 512, 2);
        EXPECT_EQ (View::modelRate (engine), c.modelRate) << c.rate;
        EXPECT_EQ (engine.getLatencySamples(), c.latency) << c.rate;
    }
}

// ---- model loading -----------------------------------------------------------------------------

// Every rate family and quality reads its own two files with the key names of its family: only
// that pair is a valid model in the bundle, so the engine becomes ready only when it picks it.
TEST_F (AurelineCompressorTest, LoadsThePairOfEachRateAndQuality)
{
    struct Case
    {
        double rate;
        int pairIndex; // LITE pair of the family; PRO adds 4
        int latency;
    };
    const Case cases[] = { { 44100, 0, 256 }, { 22050, 0, 191 },  { 48000, 1, 256 }, { 24000, 1, 191 },
                           { 88200, 2, 256 }, { 176400, 2, 638 }, { 96000, 3, 256 }, { 192000, 3, 638 } };

    for (const auto& c : cases)
        for (int quality : { 0, 1 })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, quality " << quality);
            test::ModelBundle bundle;
            bundle.installGarbage();
            bundle.installPair (c.pairIndex + 4 * quality, test::testModelPath ("identity_hyper.onnx"),
                                test::testModelPath ("identity_audio.onnx"));

            auto engine = makeEngine (bundle.moduleFolder());
            engine->setQuality ((float) quality);
            engine->prepare (c.rate, 512, 2);
            ASSERT_TRUE (settle (*engine, c.rate, 2));
            EXPECT_EQ (View::models (*engine).getModelKey(), (int) c.rate * 10 + quality);
            EXPECT_EQ (View::models (*engine).getLoadedQuality(), (float) quality);
            EXPECT_EQ (engine->getLatencySamples(), c.latency);
        }
}

// What the editor's loading overlay follows: the engine counts as loading only while it has no pair
// for the rate it runs at. A switch of quality or channel layout over a playing pair, or a block that
// found the mutex taken, makes it not ready without being a load.
TEST_F (AurelineCompressorTest, LoadingMeansNoPairForTheRunningRateNotASwitch)
{
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 512, 2);
    EXPECT_TRUE (engine->isLoadingNetwork()) << "before the first load";
    ASSERT_TRUE (settle (*engine, 48000.0, 2));
    EXPECT_FALSE (engine->isLoadingNetwork());

    const auto input = noise (2, 512, 9);
    const auto feed = [&] (double rate) { runThrough (*engine, input, { 512 }, rate); };
    double rate = 48000.0;
    const struct { const char* what; std::function<void()> change; bool loading; double settleAt; } cases[] = {
        { "quality switch", [&] { engine->setQuality (0.0f); }, false, 48000.0 },
        { "channel layout switch", [&] { engine->setDualMono (false); }, false, 48000.0 },
        { "quality switch back", [&] { engine->setQuality (1.0f); feed (rate); }, false, 48000.0 },
        { "new rate", [&] { feed (44100.0); }, true, 44100.0 },
        { "unsupported rate", [&] { feed (32000.0); }, true, 48000.0 },
        { "mutex taken by another thread", [&] {
              const std::lock_guard<std::mutex> held (View::mutex (*engine));
              std::thread audio ([&] { feed (rate); });
              audio.join();
          }, false, 48000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.change();
        EXPECT_FALSE (engine->isReady());
        EXPECT_EQ (engine->isLoadingNetwork(), c.loading);
        engine->serviceTick();
        EXPECT_FALSE (engine->isNetworkUnloadable());
        rate = c.settleAt;
        ASSERT_TRUE (settle (*engine, rate, 2));
        EXPECT_FALSE (engine->isLoadingNetwork());
    }

    // Without model files there is never a pair: loading for good, and known to be so once the
    // first load has found no files (before it, the load is merely pending).
    test::ModelBundle empty;
    auto bare = makeEngine (empty.moduleFolder());
    bare->prepare (48000.0, 512, 2);
    EXPECT_FALSE (bare->isNetworkUnloadable());
    for (int i = 0; i < 3; ++i)
    {
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        bare->process (block, 48000.0);
        bare->serviceTick();
        EXPECT_TRUE (bare->isLoadingNetwork());
        EXPECT_TRUE (bare->isNetworkUnloadable());
    }
    // A new rate asks for a load again: pending until it has found no files either.
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    bare->process (block, 44100.0);
    EXPECT_FALSE (bare->isNetworkUnloadable());
    bare->serviceTick();
    EXPECT_TRUE (bare->isNetworkUnloadable());
}

// A runtime error drops the pair. Nothing else asks for it again, so the engine does: a few
// times within a window of losses, then it says the pair cannot be loaded rather than loading it
// without end or staying "Loading..." for good.
TEST_F (AurelineCompressorTest, APairLostToARuntimeErrorIsLoadedAgainUntilItKeepsFailing)
{
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 512, 2);
    ASSERT_TRUE (settle (*engine, 48000.0, 2));
    View::setPairLossWindow (*engine, std::chrono::hours (1));

    const auto lose = [&] {
        View::failRuntime (*engine);
        EXPECT_FALSE (engine->isReady());
        engine->serviceTick();
    };
    for (int loss = 1; loss <= 3; ++loss)
    {
        SCOPED_TRACE ("loss " + std::to_string (loss));
        lose();
        EXPECT_FALSE (engine->isNetworkUnloadable());
        ASSERT_TRUE (settle (*engine, 48000.0, 2));
    }

    lose();
    for (int i = 0; i < 3; ++i)
    {
        juce::AudioBuffer<float> silence (2, 512);
        silence.clear();
        runBlock (*engine, silence, 48000.0);
        engine->serviceTick();
        EXPECT_TRUE (engine->isLoadingNetwork());
        EXPECT_TRUE (engine->isNetworkUnloadable());
    }

    // A quality switch asks for a pair again, and the new pair has reloads of its own.
    engine->setQuality (0.0f);
    ASSERT_TRUE (settle (*engine, 48000.0, 2));
    EXPECT_FALSE (engine->isNetworkUnloadable());
    lose();
    EXPECT_FALSE (engine->isNetworkUnloadable());
    ASSERT_TRUE (settle (*engine, 48000.0, 2));

    // Losses further apart than the window are each loaded again.
    View::setPairLossWindow (*engine, std::chrono::steady_clock::duration::zero());
    for (int loss = 1; loss <= 5; ++loss)
    {
        SCOPED_TRACE ("spaced loss " + std::to_string (loss));
        lose();
        ASSERT_TRUE (settle (*engine, 48000.0, 2));
    }
}

TEST_F (AurelineCompressorTest, UnsupportedRateAlertsOnceUntilTheNextSuccessfulLoad)
{
    test::CapturingAlertSink alerts;
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 512, 2);
    ASSERT_TRUE (settle (*engine, 48000.0, 2));

    auto input = noise (2, 512, 3);
    juce::AudioBuffer<float> block (2, 512);
    auto feed32k = [&] {
        for (int i = 0; i < 5; ++i)
        {
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, input[(size_t) c].data(), 512);
            engine->process (block, 32000.0);
            // Untouched: the processor plays its dry path meanwhile.
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (std::memcmp (block.getReadPointer (c), input[(size_t) c].data(), 512 * sizeof (float)), 0);
            engine->serviceTick();
        }
    };

    engine->prepare (32000.0, 512, 2);
    feed32k();
    auto shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (shown[0].title, "Unsupported sampling rate!");
    EXPECT_EQ (shown[0].message, "AURELINE does not support this sampling rate.");
    EXPECT_EQ (View::hostRate (*engine), 48000.0);

    // A successful load at a supported rate re-arms the alert.
    ASSERT_TRUE (settle (*engine, 44100.0, 2));
    EXPECT_TRUE (alerts.take().empty());
    feed32k();
    EXPECT_EQ (alerts.take().size(), 1u);
}

// Missing or damaged model files: the engine is built and runs, never becomes ready, leaves the
// input untouched, and survives every change that would touch the missing pair.
TEST_F (AurelineCompressorTest, BrokenModelFilesLeaveTheEngineDryButAlive)
{
    struct Case
    {
        const char* what;
        std::function<void (test::ModelBundle&)> damage;
    };
    const Case cases[] = {
        { "missing", [] (test::ModelBundle& b) { b.removeResource ("styleL.rsc"); } },
        { "truncated",
          [] (test::ModelBundle& b) {
              auto bytes = b.readResource ("styleL.rsc");
              bytes.resize (bytes.size() / 2);
              b.writeResource ("styleL.rsc", bytes);
          } },
        { "header only", [] (test::ModelBundle& b) { b.writeResource ("styleL.rsc", std::vector<uint8_t> (aureline::resourceFileMagic, aureline::resourceFileMagic + 8)); } },
        { "garbled",
          [] (test::ModelBundle& b) {
              auto bytes = b.readResource ("styleL.rsc");
              for (size_t i = 8; i < bytes.size(); i += 7)
                  bytes[i] ^= 0x5a;
              b.writeResource ("styleL.rsc", bytes);
          } },
        { "wrong magic",
          [] (test::ModelBundle& b) {
              auto bytes = b.readResource ("styleL.rsc");
              bytes[2] = 'X';
              b.writeResource ("styleL.rsc", bytes);
          } },
        { "hypernetwork garbled",
          [] (test::ModelBundle& b) {
              auto bytes = b.readResource ("common4.rsc");
              for (size_t i = 8; i < bytes.size(); i += 3)
                  bytes[i] ^= 0xff;
              b.writeResource ("common4.rsc", bytes);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        test::ModelBundle bundle;
        bundle.installEverywhere (test::testModelPath ("identity_hyper.onnx"), test::testModelPath ("identity_audio.onnx"));
        // Only the 48 kHz PRO pair is damaged, and only that pair is ever asked for here.
        c.damage (bundle);

        auto engine = makeEngine (bundle.moduleFolder());
        engine->prepare (48000.0, 512, 2);
        const auto input = noise (2, 1024, 5);
        for (int round = 0; round < 4; ++round)
        {
            juce::AudioBuffer<float> block (2, 1024);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, input[(size_t) ch].data(), 1024);
            engine->process (block, 48000.0);
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (std::memcmp (block.getReadPointer (ch), input[(size_t) ch].data(), 1024 * sizeof (float)), 0);

            engine->setGain (0.1f * (float) (round + 1));
            engine->setDualMono (round % 2 == 0);
            engine->serviceTick();
            EXPECT_FALSE (engine->isReady());
            EXPECT_TRUE (engine->isNetworkUnloadable());
        }
        EXPECT_EQ (View::audioNetSession (*engine), nullptr);
        EXPECT_EQ (View::hypernetSession (*engine), nullptr);
    }
}

// A pair whose hypernetwork does not produce the weights its audio network takes is refused at
// load, with a log line, instead of being run with mismatched buffers.
TEST_F (AurelineCompressorTest, RefusesAPairWhoseNetworksDoNotFit)
{
    struct CapturingLogger : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } logger;
    juce::Logger::setCurrentLogger (&logger);

    const std::pair<const char*, const char*> pairs[] = {
        { "identity_hyper.onnx", "random_a_audio.onnx" },
        { "random_a_hyper.onnx", "identity_audio.onnx" },
        { "random_b_hyper.onnx", "random_c_audio.onnx" },
    };
    for (const auto& [hyper, audio] : pairs)
    {
        SCOPED_TRACE (std::string (hyper) + " + " + audio);
        test::ModelBundle bundle;
        bundle.installEverywhere (test::testModelPath (hyper), test::testModelPath (audio));
        auto engine = makeEngine (bundle.moduleFolder());
        engine->prepare (48000.0, 512, 1);
        logger.lines.clear();
        EXPECT_FALSE (settle (*engine, 48000.0, 1));
        EXPECT_EQ (View::audioNetSession (*engine), nullptr);
        EXPECT_EQ (View::hypernetSession (*engine), nullptr);
        EXPECT_TRUE (logger.lines.joinIntoString ("\n").contains ("AURELINE: model pair refused")) << logger.lines.joinIntoString ("\n");

        juce::AudioBuffer<float> block (1, 512);
        const auto input = noise (1, 512, 3);
        block.copyFrom (0, 0, input[0].data(), 512);
        engine->process (block, 48000.0);
        EXPECT_EQ (std::memcmp (block.getReadPointer (0), input[0].data(), 512 * sizeof (float)), 0);
    }
    juce::Logger::setCurrentLogger (nullptr);
}

// A runtime error while a block runs (here: a network that fails on any block with signal in it)
// never leaves its thread: the block is silent, the engine stops being ready, and the
// housekeeping thread drops the pair; a reload that fails while warming up (LITE: a network that
// only takes 256-sample blocks, warmed up for the 512 the host announced) is caught the same way.
TEST_F (AurelineCompressorTest, RuntimeErrorsOutsideSessionCreationDropThePair)
{
    test::TemporaryFolder models ("aureline-engine-models");
    ASSERT_EQ (test::runSupportScript ("make_engine_models.py", { models.path() }), 0);
    test::ModelBundle bundle;
    for (int pair = 0; pair < 8; ++pair)
        bundle.installPair (pair, models.file ("chain_hyper.onnx"), models.file (pair < 4 ? "only256_audio.onnx" : "silence_only_audio.onnx"));

    auto engine = makeEngine (bundle.moduleFolder());
    engine->prepare (48000.0, 512, 1);
    View::setPairLossWindow (*engine, std::chrono::hours (1));
    ASSERT_TRUE (settle (*engine, 48000.0, 1));

    auto input = noise (1, 512, 9);
    juce::AudioBuffer<float> big (1, 512);
    // The pair runs 256-sample blocks and fails on every 512-sample one: the engine loads it
    // again after each of the first three losses, and gives it up at the fourth.
    for (int loss = 1; loss <= 4; ++loss)
    {
        SCOPED_TRACE ("loss " + std::to_string (loss));
        juce::AudioBuffer<float> block (1, 256);
        block.clear();
        engine->process (block, 48000.0);
        EXPECT_TRUE (engine->isReady());

        big.copyFrom (0, 0, input[0].data(), 512);
        engine->process (big, 48000.0);
        EXPECT_FALSE (engine->isReady());
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE (std::isfinite (big.getSample (0, i)));

        engine->serviceTick();
        EXPECT_EQ (View::audioNetSession (*engine) == nullptr, loss == 4);
        EXPECT_EQ (engine->isNetworkUnloadable(), loss == 4);
        if (loss < 4)
        {
            ASSERT_TRUE (settle (*engine, 48000.0, 1));
        }
    }
    EXPECT_FALSE (engine->isReady());

    // Dry from now on; moving gain or dual mono with no pair does nothing.
    big.copyFrom (0, 0, input[0].data(), 512);
    engine->process (big, 48000.0);
    EXPECT_EQ (std::memcmp (big.getReadPointer (0), input[0].data(), 512 * sizeof (float)), 0);
    engine->setGain (0.5f);
    engine->setDualMono (false);
    engine->serviceTick();
    EXPECT_EQ (View::audioNetSession (*engine), nullptr);

    engine->setQuality (0.0f);
    engine->serviceTick();
    EXPECT_FALSE (engine->isReady());
    EXPECT_EQ (View::audioNetSession (*engine), nullptr);
}

TEST_F (AurelineCompressorTest, BuiltBundleLoads48kProWithinTheFirstTick)
{
    const auto moduleFolder = test::builtBundleModuleFolder();
    ASSERT_FALSE (moduleFolder.empty()) << "build the aureline_models target first";

    auto engine = makeEngine (moduleFolder);
    engine->startHousekeeping();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (! engine->isReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    ASSERT_TRUE (engine->isReady());
    EXPECT_EQ (View::models (*engine).getModelKey(), 480001);
    EXPECT_EQ (View::models (*engine).getLoadedQuality(), 1.0f);
    EXPECT_NE (View::hypernetSession (*engine), nullptr);
    EXPECT_EQ (View::hypernetRuns (*engine), 1);
}

// Gain changes are gathered: however many arrive before a tick, the hypernetwork runs once, with
// the latest value, and the audio path uses its weights from then on.
TEST_F (AurelineCompressorTest, GainChangesWithinOnePeriodRunTheHypernetworkOnceWithTheLatestValue)
{
    test::ModelBundle bundle;
    bundle.installEverywhere (test::testModelPath ("gain_scale_hyper.onnx"), test::testModelPath ("gain_scale_audio.onnx"));
    auto engine = makeEngine (bundle.moduleFolder());
    engine->prepare (48000.0, 256, 1);
    ASSERT_TRUE (settle (*engine, 48000.0, 1));
    const int runsBefore = View::hypernetRuns (*engine);

    engine->setGain (0.25f);
    engine->setGain (0.75f);
    engine->serviceTick();
    EXPECT_EQ (View::hypernetRuns (*engine), runsBefore + 1);
    EXPECT_EQ (View::models (*engine).getLastConditioning(), 0.75f);
    engine->serviceTick();
    EXPECT_EQ (View::hypernetRuns (*engine), runsBefore + 1);

    // The same value again is no change.
    engine->setGain (0.75f);
    EXPECT_FALSE (engine->isWeightsUpdatePending());

    // The first model block with the new weights starts a fade from the previous gain's output
    // (x 1, the gain of the settled engine was 0) to the new one's along a raised cosine of 512
    // samples at 48 kHz, over two model blocks; then x 1.75.
    const auto input = noise (1, 4096, 11, 0.25f);
    const auto output = runThrough (*engine, input, { 256 }, 48000.0);
    for (int i = 256; i < 4096; ++i)
    {
        const int p = std::min (i - 256 + 1, 512);
        const auto faded = (float) (0.5 - 0.5 * std::cos (3.14159265358979323846 * p / 512.0));
        ASSERT_NEAR (output[0][(size_t) i], (1.0f + 0.75f * faded) * input[0][(size_t) (i - 256)], 1e-5f) << i;
    }
}

// ---- the audio path ----------------------------------------------------------------------------

// Whatever the host's block lengths, the output is the network's response to the input exactly
// the reported latency earlier; before the first delayed sample it is exact silence.
TEST_F (AurelineCompressorTest, OutputIsTheInputDelayedByTheLatencyForAnyBlockSequence)
{
    const int sizes[] = { 1, 100, 255, 256, 441, 512, 1000, 4096, 5000 };
    for (Layout layout : { Layout::mono, Layout::summedStereo, Layout::dualMono })
        for (unsigned seed : { 1u, 2u })
        {
            SCOPED_TRACE (testing::Message() << layoutName (layout) << ", seed " << seed);
            auto engine = makeEngine (identityBundle().moduleFolder());
            engine->setDualMono (layout == Layout::dualMono);
            engine->prepare (48000.0, 512, channelsOf (layout));
            ASSERT_TRUE (settle (*engine, 48000.0, channelsOf (layout)));
            const int latency = engine->getLatencySamples();
            ASSERT_EQ (latency, 256);

            std::mt19937 random (seed);
            std::vector<int> blocks;
            for (int i = 0; i < 40; ++i)
                blocks.push_back (sizes[random() % std::size (sizes)]);
            const auto input = noise (channelsOf (layout), 60000, seed + 10);
            const auto output = runThrough (*engine, input, blocks, 48000.0);

            for (size_t c = 0; c < output.size(); ++c)
            {
                for (int i = 0; i < latency; ++i)
                    ASSERT_EQ (output[c][(size_t) i], 0.0f) << i;
                for (int i = latency; i < 60000; ++i)
                {
                    const auto k = (size_t) (i - latency);
                    const float expected = layout == Layout::summedStereo
                                               ? (float) ((double) (input[0][k] + input[1][k]) * ln2)
                                               : input[c][k];
                    ASSERT_NEAR (output[c][(size_t) i], expected, 1e-6f) << "channel " << c << ", sample " << i;
                }
            }
        }
}

// The families that run at twice or half the host rate: an impulse comes out at the reported
// latency (within a sample), and odd host blocks neither drop samples nor read beyond what the
// network produced, so every block sequence gives the same output.
TEST_F (AurelineCompressorTest, ResampledRatesKeepTheLatencyForAnyBlockSequence)
{
    for (double rate : { 22050.0, 24000.0, 176400.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        const int length = 40000;
        // Smooth bumps rather than single-sample impulses: at 176.4 and 192 kHz the network sees
        // every other host sample, and a lone impulse can fall between them.
        auto input = noise (1, length, 21, 1e-4f);
        for (int at : { 7001, 20000, 33333 })
            for (int k = -8; k <= 8; ++k)
                input[0][(size_t) (at + k)] = 0.5f + 0.5f * std::cos (juce::MathConstants<float>::pi * (float) k / 9.0f);

        std::vector<std::vector<float>> outputs;
        const std::vector<int> sequences[] = { { 512 }, { 441, 1, 255, 1001, 37, 4097, 3 }, { 5000, 999, 2 } };
        for (const auto& blocks : sequences)
        {
            auto engine = makeEngine (identityBundle().moduleFolder());
            engine->prepare (rate, 512, 1);
            ASSERT_TRUE (settle (*engine, rate, 1));
            const int latency = engine->getLatencySamples();
            ASSERT_EQ (latency, rate < 30000 ? 191 : 638);
            outputs.push_back (runThrough (*engine, input, blocks, rate)[0]);

            for (int at : { 7001, 20000, 33333 })
            {
                const auto& out = outputs.back();
                const auto peak = std::max_element (out.begin() + at, out.begin() + at + 2 * latency,
                                                    [] (float a, float b) { return std::abs (a) < std::abs (b); });
                EXPECT_NEAR ((double) (peak - out.begin() - at), (double) latency, 0.0) << "bump at " << at;
                EXPECT_GT (std::abs (*peak), 0.5f);
            }
        }
        for (size_t s = 1; s < outputs.size(); ++s)
            for (int i = 0; i < length; ++i)
                ASSERT_NEAR (outputs[s][(size_t) i], outputs[0][(size_t) i], 1e-5f) << "sequence " << s << ", sample " << i;
    }
}

// After 50 ms of input below 1e-9 the output fades out over 10 ms to exact zeros; it opens
// again exactly at the first output sample that answers an input above the threshold, at full
// level, even in the middle of a model block.
TEST_F (AurelineCompressorTest, SilenceGateTimingsAt48k)
{
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 256, 1);
    ASSERT_TRUE (settle (*engine, 48000.0, 1));

    const int quietFrom = 40 * 256; // a model-block boundary
    const float floor = 5e-10f;     // below the activity threshold, but not zero
    std::vector<std::vector<float>> input = noise (1, 30000, 4);
    for (int i = quietFrom; i < 30000; ++i)
        input[0][(size_t) i] = floor;
    const int wakeAt = 80 * 256 + 100;
    input[0][(size_t) wakeAt] = 1e-6f;

    const auto out = runThrough (*engine, input, { 256 }, 48000.0)[0];
    const int silentAtOutput = quietFrom + 256;  // first output sample whose input was silent
    const int fadeStart = silentAtOutput + 2399; // hold: 2400 samples (50 ms)
    const int closed = fadeStart + 480 + 1;      // fade: 480 samples (10 ms)

    EXPECT_NEAR (out[(size_t) (fadeStart - 1)], input[0][(size_t) (fadeStart - 1 - 256)], 1e-9f);
    EXPECT_LT (std::abs (out[(size_t) (fadeStart + 240)]), 0.75f * floor);
    EXPECT_GT (std::abs (out[(size_t) (fadeStart + 240)]), 0.25f * floor);
    const int reopened = wakeAt + 256;
    for (int i = closed; i < reopened; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f) << i;
    EXPECT_EQ (out[(size_t) reopened], 1e-6f);
    EXPECT_EQ (out[(size_t) reopened + 1], floor);
}

// ONNX Runtime's own run makes hundreds of small heap calls per model block; the engine adds
// none. After warm-up, the heap calls made by process are exactly the runtime's own for the runs
// it made, at native and resampled rates, with auto gain on, and for host blocks longer than
// announced. (The host lengths keep the model block at 256, so every run costs the same.)
TEST_F (AurelineCompressorTest, AudioPathAddsNoHeapCallsToTheRuntimesOwn)
{
    if (! test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    struct Case
    {
        double rate;
        std::vector<int> lengths;
    };
    const Case cases[] = { { 48000.0, { 1, 100, 255, 256, 441, 0, 17, 300 } },
                           { 192000.0, { 1, 100, 255, 256, 441, 512, 1000, 0 } },
                           { 22050.0, { 1, 100, 128, 255, 0, 37 } } };
    for (const auto& c : cases)
        for (Layout layout : { Layout::mono, Layout::summedStereo, Layout::dualMono })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << layoutName (layout));
            const int channels = channelsOf (layout);
            auto engine = makeEngine (identityBundle().moduleFolder());
            engine->setDualMono (layout == Layout::dualMono);
            engine->setAutoGainEnabled (true);
            engine->prepare (c.rate, 512, channels);
            ASSERT_TRUE (settle (*engine, c.rate, channels));

            juce::AudioBuffer<float> block (channels, 1000);
            auto runLength = [&] (int n) {
                block.setSize (channels, n, false, false, true);
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < n; ++i)
                        block.setSample (ch, i, 0.1f * std::sin (0.01f * (float) i) + 0.01f * (float) ch);
                runBlock (*engine, block, c.rate);
            };
            for (int round = 0; round < 2; ++round)
                for (int n : c.lengths)
                    runLength (n);

            const auto runsBefore = View::cpuBlockRuns (*engine);
            long heapCalls = 0;
            for (int round = 0; round < 3; ++round)
                for (int n : c.lengths)
                {
                    block.setSize (channels, n, false, false, true);
                    test::AllocationCounter counter;
                    runLength (n);
                    heapCalls += counter.heapCalls();
                }
            const auto runs = View::cpuBlockRuns (*engine) - runsBefore;
            ASSERT_GT (runs, 0);

            // The runtime's own cost of one run on the engine's buffers and weights.
            long perRun = 0;
            {
                const std::lock_guard<std::mutex> lock (View::mutex (*engine));
                View::runNetworkOnceLocked (*engine, 256);
                test::AllocationCounter counter;
                View::runNetworkOnceLocked (*engine, 256);
                perRun = counter.heapCalls();
            }
            EXPECT_EQ (heapCalls, runs * perRun) << runs << " runs at " << perRun;
        }
}

// Host blocks that are not multiples of 256 make the engine alternate between model blocks of
// different lengths (at 600: one of 512, then an early one of 256 in the next block, and so on).
// Every length the prepared block size can make is ready before the first block, so from the
// very first block the heap calls of a host block are exactly the runtime's own for the runs it
// held, whatever their lengths: a change of length costs nothing of ours.
TEST_F (AurelineCompressorTest, ModelBlockLengthChangesAddNoHeapCalls)
{
    if (! test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    struct Case
    {
        double rate;
        int hostBlock;
    };
    const Case cases[] = { { 48000.0, 512 },  { 48000.0, 600 },  { 48000.0, 700 }, { 48000.0, 1000 },
                           { 48000.0, 1500 }, { 22050.0, 600 }, { 192000.0, 1500 } };
    for (const auto& c : cases)
        for (Layout layout : { Layout::mono, Layout::dualMono })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, blocks of " << c.hostBlock << ", " << layoutName (layout));
            const int channels = channelsOf (layout);
            auto engine = makeEngine (identityBundle().moduleFolder());
            engine->setDualMono (layout == Layout::dualMono);
            engine->prepare (c.rate, c.hostBlock, channels);
            ASSERT_TRUE (settle (*engine, c.rate, channels));

            // Each block's heap calls against the runtime's own for the runs it made.
            const auto cost = countHeapCalls (*engine, c.rate, channels, c.hostBlock, 40, 3);
            ASSERT_TRUE (engine->isReady());
            EXPECT_EQ (cost.lengthsRun.size(), c.hostBlock % 256 == 0 && c.rate == 48000.0 ? 1u : 2u);
            EXPECT_EQ (cost.made, cost.runtimesOwn);
        }
}

// A caller that exceeds the block length it prepared the engine for (the processor never does:
// it takes such blocks in slices) must still never make the network run a length the sessions
// were not made ready for, whose first runs would set up tensors and the runtime's first run of
// that shape on the audio thread: every run has a planned length and costs the runtime's own
// heap calls and nothing more. The plan's longest run is the prepared block at the model rate
// (twice the host's samples at 22.05 kHz, half at 192 kHz) as a model block: a multiple of 256,
// rounded down, never under 256; blocks far longer than prepared reach it.
TEST_F (AurelineCompressorTest, BlocksLongerThanPreparedRunOnlyPlannedLengths)
{
    if (! test::AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";

    struct Case
    {
        double rate;
        int prepared, played, longestPlanned;
    };
    const Case cases[] = { { 48000.0, 512, 4096, 512 }, { 48000.0, 100, 600, 256 },    { 48000.0, 600, 4096, 512 },
                           { 22050.0, 100, 700, 256 },  { 192000.0, 1500, 4096, 512 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, prepared for " << c.prepared << ", blocks of " << c.played);
        auto engine = makeEngine (identityBundle().moduleFolder());
        engine->prepare (c.rate, c.prepared, 2);
        ASSERT_TRUE (settle (*engine, c.rate, 2));

        const auto cost = countHeapCalls (*engine, c.rate, 2, c.played, 20, 5);
        ASSERT_TRUE (engine->isReady());
        ASSERT_FALSE (cost.lengthsRun.empty());
        for (const int n : cost.lengthsRun)
        {
            EXPECT_TRUE (n % 256 == 0 && n <= c.longestPlanned)
                << "runs of " << n << " frames, not a model block of the plan's " << c.longestPlanned << " or fewer";
        }
        EXPECT_EQ (*std::max_element (cost.lengthsRun.begin(), cost.lengthsRun.end()), c.longestPlanned);
        EXPECT_EQ (cost.made, cost.runtimesOwn);
    }
}

// reset may run while the housekeeping thread holds the mutex: the audio path is cleared, but
// the GPU side is left alone rather than waited for.
// The processor fades its wet signal in only over samples the network made, and leaves it where
// the network made none; the engine must say exactly where that begins in each block. Against
// an engine that played the same input undisturbed, every sample before the first one reported
// missing is the network's own, through a mutex held for one model block, a long hold (blocks
// that find it taken are not run) and a reload (untouched blocks, then fresh streams whose silent
// start answers input they never heard). At the native rates the report is exact; at the
// resampled ones it may come a few samples early (the output filter's outermost taps carry a
// difference too faint to see at first), never late.
TEST_F (AurelineCompressorTest, ReportsWhereTheOutputStopsBeingTheNetworks)
{
    for (const double rate : { 48000.0, 44100.0, 22050.0, 192000.0 })
        for (const int block : { 64, 333, 1024 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, blocks of " << block);
            const bool resampled = rate < 30000.0 || rate > 100000.0;
            const int oneModelBlock = (int) std::ceil ((rate > 100000.0 ? 512.0 : rate < 30000.0 ? 128.0 : 256.0) / block);
            const int total = (int) (1.5 * rate) / block;
            const auto input = noise (2, total * block, 4, 0.25f);

            auto reference = makeEngine (identityBundle().moduleFolder());
            auto engine = makeEngine (identityBundle().moduleFolder());
            for (auto* e : { reference.get(), engine.get() })
            {
                e->prepare (rate, block, 2);
                ASSERT_TRUE (settle (*e, rate, 2));
            }

            const int shortHoldAt = total / 5, longHoldAt = 2 * total / 5, reloadAt = 3 * total / 5;
            std::unique_ptr<test::LockHolder> holder;
            int missingBlocks = 0;
            juce::AudioBuffer<float> expected (2, block), got (2, block);
            for (int b = 0; b < total; ++b)
            {
                if (b == shortHoldAt || b == longHoldAt)
                    holder = std::make_unique<test::LockHolder> (View::mutex (*engine));
                if (b == shortHoldAt + oneModelBlock || b == longHoldAt + 4 * oneModelBlock + 3)
                    holder.reset();
                if (b == reloadAt)
                    engine->setQuality (0.0f);
                // The housekeeping thread's part, a few blocks late.
                if (b >= reloadAt + 2 && ! engine->isReady())
                    engine->serviceTick();

                for (int c = 0; c < 2; ++c)
                {
                    expected.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
                    got.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
                }
                runBlock (*reference, expected, rate);
                runBlock (*engine, got, rate);
                // After its own silent start (it was reset once ready) the reference is the network's.
                if ((b - 1) * block > 2 * reference->getLatencySamples())
                {
                    ASSERT_EQ (reference->firstMissingSample(), block) << "block " << b;
                }

                const int first = engine->firstMissingSample();
                int firstDifferent = block;
                for (int k = 0; k < block && firstDifferent == block; ++k)
                    for (int c = 0; c < 2; ++c)
                        if (std::abs (got.getSample (c, k) - expected.getSample (c, k)) > 1e-6f)
                            firstDifferent = k;
                ASSERT_LE (first, firstDifferent) << "block " << b << ": a sample reported as the network's is not";
                if (firstDifferent < block)
                {
                    EXPECT_GE (first, firstDifferent - (resampled ? 8 : 0)) << "block " << b << ": reported too early";
                }
                missingBlocks += first < block ? 1 : 0;
            }
            EXPECT_GT (missingBlocks, 3 * oneModelBlock);
            EXPECT_EQ (engine->firstMissingSample(), block) << "the network never came back";
        }
}

TEST_F (AurelineCompressorTest, ResetNeverWaitsForTheMutex)
{
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 256, 1);
    ASSERT_TRUE (settle (*engine, 48000.0, 1));
    View::setGpuStartupPending (*engine, false);

    auto input = noise (1, 1024, 2);
    runThrough (*engine, input, { 256 }, 48000.0);
    EXPECT_GT (View::gateGain (*engine), 0.0f);

    {
        const std::lock_guard<std::mutex> held (View::mutex (*engine));
        std::thread audio ([&] { engine->reset(); });
        audio.join();
    }
    EXPECT_EQ (View::gateGain (*engine), 0.0f);
    EXPECT_EQ (View::fifoCount (*engine), 0);
    EXPECT_EQ (View::outputAvailable (*engine), 256);
    EXPECT_FALSE (View::gpuStartupPending (*engine));

    engine->reset();
    EXPECT_TRUE (View::gpuStartupPending (*engine));
}

// The unsupported-rate alert goes to the message thread without waiting for it: here the message
// thread never runs its loop and then destroys the engine, joining the housekeeping thread that
// raised the alert. Waiting for the message thread there would never return.
TEST_F (AurelineCompressorTest, AlertNeverWaitsForTheMessageThread)
{
    juce::ScopedJuceInitialiser_GUI messageThread;
    auto engine = makeEngine (identityBundle().moduleFolder());
    engine->prepare (48000.0, 512, 1);
    engine->startHousekeeping();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    juce::AudioBuffer<float> block (1, 512);
    while (! engine->isReady() && std::chrono::steady_clock::now() < deadline)
    {
        block.clear();
        engine->process (block, 48000.0);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    ASSERT_TRUE (engine->isReady());

    engine->process (block, 32000.0);
    ASSERT_TRUE (View::alertRequested (*engine));
    // The next tick posts the alert and clears the request.
    while (View::alertRequested (*engine) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_FALSE (View::alertRequested (*engine));
    engine.reset(); // joins the housekeeping thread
}
