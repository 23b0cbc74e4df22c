#include "tests/support/GpuEngineClientTestView.h"
#include "tests/support/ProcessorRig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "core/base/ModuleContext.h"
#include "tests/support/EngineTestView.h"
#include "tests/support/GuiTestSupport.h"
#include "tests/support/ModelBundle.h"

using ClientView = quillfen::gpu::test::GpuEngineClientTestView;

namespace aureline::test
{

using View = EngineTestView;

ProcessorRig::ProcessorRig (quillfen::gpu::GpuEngine* gpuEngine, int blockSize, float gain)
    : gpu (gpuEngine), block (blockSize)
{
    processor = std::make_unique<AurelineProcessor> (
        aureline::ProcessorEnvironment { aureline::ModuleContext::moduleDirectory(), {}, { gpu, clock.function() } });
    auto* g = processor->getValueTreeState().getParameter ("gain");
    g->setValueNotifyingHost (g->convertTo0to1 (gain));
}

ProcessorRig::~ProcessorRig()
{
    // The client goes with the processor; the GPU engine the test owns outlives it.
    processor.reset();
}

::testing::AssertionResult ProcessorRig::start()
{
    processor->setPlayConfigDetails (2, 2, rate, block);
    processor->prepareToPlay (rate, block);

    // The first block tells the engine the input is stereo; it re-primes for two streams in the
    // background and is not ready until the pair, the re-prime and the gain's weights are in.
    juce::AudioBuffer<float> silence (2, block);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    for (;;)
    {
        silence.clear();
        play (silence);
        if (processor->getEngine().isReady() && ! processor->getEngine().isWeightsUpdatePending())
            break;
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "the network did not load within 60 s (ready "
                                                 << processor->getEngine().isReady() << ", weights pending "
                                                 << processor->getEngine().isWeightsUpdatePending() << ", session "
                                                 << (View::audioNetSession (View::engine (*processor)) != nullptr) << ")";
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    processor->prepareToPlay (rate, block);
    return ::testing::AssertionSuccess();
}

void ProcessorRig::play (juce::AudioBuffer<float>& buffer, bool waitForThePass)
{
    juce::MidiBuffer midi;
    clock.advanceMs (1000.0 * buffer.getNumSamples() / rate);
    if (gpu == nullptr)
    {
        processor->processBlock (buffer, midi);
        return;
    }
    // The client's call count is the audio thread's own, and this thread is the audio thread.
    const auto& client = View::gpuClient (View::engine (*processor));
    const auto calls = ClientView::callCount (client);
    const auto passes = gpu->passes();
    processor->processBlock (buffer, midi);
    if (waitForThePass && ClientView::callCount (client) > calls)
    {
        EXPECT_TRUE (waitForPasses (*gpu, passes + 1))
            << "the scheduler did not run the block";
    }
}

bool ProcessorRig::hostSeesLatency (int latency)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (processor->getLatencySamples() != latency && std::chrono::steady_clock::now() < deadline)
        pumpMessages (20);
    return processor->getLatencySamples() == latency;
}

Signal ProcessorRig::render (const Signal& input, const std::function<void (int)>& beforeBlock,
                             const std::function<int (int)>& hostBlockSize)
{
    const int channels = (int) input.size(), total = (int) input[0].size();
    Signal out ((size_t) channels, std::vector<float> ((size_t) total));
    juce::AudioBuffer<float> buffer (channels, block);
    int at = 0;
    for (int b = 0; at < total; ++b)
    {
        if (beforeBlock)
            beforeBlock (b);
        const int n = std::min (hostBlockSize ? hostBlockSize (b) : block, total - at);
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + at, n);
        play (buffer);
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), n, out[(size_t) c].begin() + at);
        at += n;
    }
    return out;
}

Signal ProcessorRig::renderHoldingBatches (const Signal& input, int first, int last, BatchHold& hold, BatchHold::Point point)
{
    const int channels = (int) input.size(), total = (int) input[0].size();
    Signal out ((size_t) channels, std::vector<float> ((size_t) total));
    juce::AudioBuffer<float> buffer (channels, block);
    uint64_t passesAtHold = 0;
    for (int b = 0; b * block + block <= total; ++b)
    {
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + b * block, block);
        const bool held = first <= b && b <= last;
        if (b == first)
        {
            passesAtHold = gpu->passes();
            hold.set (true, point);
        }
        play (buffer, ! held);
        // The next blocks must find this one's batch claimed, or they would join it.
        if (b == first)
        {
            EXPECT_TRUE (waitFor ([&] { return hold.held() > 0; })) << "block " << b;
        }
        if (b == last)
        {
            hold.set (false, point);
            EXPECT_TRUE (waitForPasses (*gpu, passesAtHold + 2)) << "block " << b;
        }
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), block, out[(size_t) c].begin() + b * block);
    }
    return out;
}

void expectGpuPathMatchesCpuPath (quillfen::gpu::GpuEngine& gpuEngine, int block, float gain)
{
    constexpr int blocks = 48, wetFrom = 20; // both fully wet, the GPU's start from silence forgotten
    const int gpuDelay = 2 * block;
    const auto input = toneMaterial (2, blocks * block, 3);

    ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    EXPECT_EQ (cpu.processor->getLatencySamples(), 256);
    const auto reference = cpu.render (input);

    ProcessorRig gpu (&gpuEngine, block, gain);
    ASSERT_TRUE (gpu.start());
    auto& engine = View::engine (*gpu.processor);
    EXPECT_EQ (gpu.processor->getLatencySamples(), 256 + gpuDelay);
    EXPECT_EQ (engine.getEngineStatus(), engineStatusGpu);

    const auto cpuRunsBefore = View::cpuBlockRuns (engine);
    const auto got = gpu.render (input);

    EXPECT_EQ (engine.getEngineStatus(), engineStatusGpu);
    EXPECT_EQ (engine.getLatencySamples(), 256 + gpuDelay);
    // Every block went to the GPU and none came back late: the CPU session never ran.
    EXPECT_EQ (View::cpuBlockRuns (engine), cpuRunsBefore);
    EXPECT_TRUE (allFinite (got));
    EXPECT_LT (worstDelayedDifference (got, reference, gpuDelay, wetFrom * block), 1e-4);
}

void expectAMissToCostOneCpuBlock (quillfen::gpu::GpuEngine& gpuEngine, BatchHold& hold, BatchHold::Point point, int block,
                                   float gain)
{
    constexpr int blocks = 48, wetFrom = 20, heldFrom = 30, heldTo = 32;
    const int gpuDelay = 2 * block;
    const auto input = toneMaterial (2, blocks * block, 7);

    ProcessorRig cpu (nullptr, block, gain);
    ASSERT_TRUE (cpu.start());
    const auto reference = cpu.render (input);

    ProcessorRig gpu (&gpuEngine, block, gain);
    ASSERT_TRUE (gpu.start());
    auto& engine = View::engine (*gpu.processor);
    const auto cpuRunsBefore = View::cpuBlockRuns (engine);
    const auto got = gpu.renderHoldingBatches (input, heldFrom, heldTo, hold, point);

    EXPECT_EQ (View::stateFetches (engine), 1);
    EXPECT_EQ (View::stateFetchFailures (engine), 0);
    EXPECT_EQ (View::cpuBlockRuns (engine) - cpuRunsBefore, 1) << "the miss cost more than its own block on the CPU";
    EXPECT_EQ (View::cpuHoldBlocks (engine), 0);
    EXPECT_EQ (engine.getEngineStatus(), engineStatusGpu);
    EXPECT_TRUE (allFinite (got));
    EXPECT_LT (worstDelayedDifference (got, reference, gpuDelay, wetFrom * block), 1e-4);
}

std::string useBuiltBundleModels()
{
    const auto folder = builtBundleModuleFolder();
    if (folder.empty())
        ADD_FAILURE() << "build the target AURELINE_VST3: its model files are the networks under test";
    else
        ModuleContext::useModuleDirectory (folder);
    return folder;
}

Signal toneMaterial (int channels, int frames, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    Signal s ((size_t) channels, std::vector<float> ((size_t) frames));
    constexpr double twoPi = 6.283185307179586;
    for (int c = 0; c < channels; ++c)
    {
        double sweepPhase = 0.0;
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / ProcessorRig::rate;
            // 60 Hz to 300 Hz and back over two seconds.
            sweepPhase += twoPi * (180.0 + 120.0 * std::sin (twoPi * 0.5 * t)) / ProcessorRig::rate;
            const double v = 0.25 * std::sin (twoPi * (110.0 + 7.0 * c) * t) + 0.15 * std::sin (twoPi * (173.0 + 5.0 * c) * t + c)
                             + 0.1 * std::sin (sweepPhase) + 0.002 * noise (random);
            s[(size_t) c][(size_t) i] = (float) v;
        }
    }
    return s;
}

double worstDelayedDifference (const Signal& got, const Signal& reference, int delay, int from)
{
    double worst = 0.0;
    for (size_t c = 0; c < got.size(); ++c)
        for (size_t i = (size_t) std::max (from, delay); i < got[c].size(); ++i)
            worst = std::max (worst, (double) std::abs (got[c][i] - reference[c][i - (size_t) delay]));
    return worst;
}

double largestStep (const Signal& signal, int from)
{
    double largest = 0.0;
    for (const auto& channel : signal)
        for (size_t i = (size_t) std::max (from, 1); i < channel.size(); ++i)
            largest = std::max (largest, (double) std::abs (channel[i] - channel[i - 1]));
    return largest;
}

bool allFinite (const Signal& signal)
{
    for (const auto& channel : signal)
        for (float v : channel)
            if (! std::isfinite (v))
                return false;
    return true;
}

} // namespace aureline::test
