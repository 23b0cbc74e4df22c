#pragma once

// The plug-in's processor driven as a host drives it (prepare, blocks on the audio thread, the
// editor's GPU switch between blocks), with the engine's GPU client optionally taken from a GPU
// engine of the test's choosing: the CPU test back end, or the Vulkan back end on the CPU
// Vulkan device. Shared by the test binaries of both.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/AurelineProcessor.h"
#include "gpu/engine/GpuEngine.h"
#include "tests/support/BatchHold.h"
#include "tests/support/GpuEngineHarness.h"

namespace aureline::test
{

using Signal = std::vector<std::vector<float>>; // [channel][frame]

/** One processor at 48 kHz, stereo, with the "gain" given. With `gpuEngine` its engine runs the
    GPU path through a client of that engine, timed by a clock the rig moves by one block's
    duration per host block, so the client sees a host playing in real time however fast the
    test runs. */
class ProcessorRig
{
public:
    static constexpr double rate = 48000.0;

    ProcessorRig (quillfen::gpu::GpuEngine* gpuEngine, int block, float gain);
    ~ProcessorRig();

    /** Prepares, lets the housekeeping thread load the network and learn the stereo input, and
        prepares again as a host does when the transport starts. */
    ::testing::AssertionResult start();

    /** One host block in place. With a GPU engine it waits until the scheduler has run the block
        just given (a bounded wait), so no block is late unless the test makes it so; unless told
        not to (a block whose batch the test holds). */
    void play (juce::AudioBuffer<float>& buffer, bool waitForThePass = true);

    /** `input` in host blocks of the rig's block size, or of `hostBlockSize` (block index) when
        given; `beforeBlock` (when given) runs before each block with its index, on this thread,
        as the message thread would between two audio callbacks. */
    Signal render (const Signal& input, const std::function<void (int)>& beforeBlock = {},
                   const std::function<int (int)>& hostBlockSize = {});

    /** `input` as `render` plays it, while `hold` (the GPU back end's) holds the batches of host
        blocks `first` to `last` at `point`: block `first`'s batch is held before the next block
        is given, the calls from `first` + 2 on ask for a held block and miss, and after block
        `last` the hold is lifted and the rig waits for the held pass and the one behind it. */
    Signal renderHoldingBatches (const Signal& input, int first, int last, BatchHold& hold, BatchHold::Point point);

    /** Runs the message loop until the host has been told `latency` (the processor tells it
        asynchronously after a change, from the housekeeping thread's tick), at most a minute. */
    bool hostSeesLatency (int latency);

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<AurelineProcessor> processor;
    FakeClock clock;

private:
    quillfen::gpu::GpuEngine* const gpu;
    const int block;
};

/** The processor at 48 kHz with host blocks of `block`, on the GPU path of `gpuEngine`, against
    the CPU path on the same material and "gain": status 2, latency 256 + 2 blocks (at preparation
    and throughout), every block computed on the GPU, and the output equal to the CPU path's
    delayed by the two blocks within 1e-4 once both are wet. */
void expectGpuPathMatchesCpuPath (quillfen::gpu::GpuEngine& gpuEngine, int block, float gain);

/** The processor on the GPU path of `gpuEngine` against the CPU path, with one late block: the
    batch of host block 30 is held at `point` (by `hold`, the engine's back end's) over blocks 30
    to 32, so the call of block 32 misses. The missed block is computed on the CPU from the GPU's
    own state after the block before it: one CPU run (no catch-up, no hold), one state fetch, and
    the output is the CPU path's delayed by the two blocks within 1e-4 throughout, the missed
    block included. */
void expectAMissToCostOneCpuBlock (quillfen::gpu::GpuEngine& gpuEngine, BatchHold& hold, BatchHold::Point point, int block,
                                   float gain);

/** The plug-in's own model files (the bundle this build made), made the module folder that the
    next processors load from; empty with a test failure when the bundle is missing. */
std::string useBuiltBundleModels();

/** Music-like test material: two low tones and a slow sweep with a little noise, different per
    channel; smooth enough that a jump in the output stands out above its own steps. */
Signal toneMaterial (int channels, int frames, unsigned seed);

/** The largest difference between `got` and `reference` delayed by `delay`, from frame `from`. */
double worstDelayedDifference (const Signal& got, const Signal& reference, int delay, int from);

/** The largest step between neighbouring samples of any channel, from frame `from`. */
double largestStep (const Signal& signal, int from);

/** No NaN or infinity anywhere. */
bool allFinite (const Signal& signal);

} // namespace aureline::test
