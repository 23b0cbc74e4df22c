// The Vulkan back end run for real on Mesa's CPU Vulkan device (lavapipe, pinned by the test
// environment) through the test device policy: the Backend contract, parity with the reference
// computation on every exported network, streaming invariance, and the state hand-over with
// the CPU path (ONNX Runtime).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gpu/kernels/ConvTiling.h"
#include "gpu/vulkan/VulkanDevice.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanBackendFactory.h"
#include "tests/support/BackendContract.h"
#include "tests/support/ExportedNetworks.h"
#include "tests/support/FakePciTree.h"
#include "tests/support/TestRuntime.h"

using namespace quillfen::gpu;
using namespace aureline::test;

namespace
{
constexpr float tolerance = 1e-5f;

/** A back end on the CPU Vulkan device; a missing device fails the calling test. */
std::unique_ptr<Backend> makeTestBackend (std::string& why)
{
    VulkanDevicePolicy policy;
    policy.acceptCpuDevice = true;
    auto backend = createVulkanBackend (why, policy);
    if (backend == nullptr)
        ADD_FAILURE() << "no Vulkan test device: " << why;
    return backend;
}

INSTANTIATE_TEST_SUITE_P (Vulkan, BackendContract,
                          ::testing::Values (BackendContractTarget { "Vulkan", makeTestBackend, tolerance }),
                          backendContractName);

/** One back end for the heavier tests of this file: building the pipelines costs a moment. */
Backend& sharedBackend()
{
    static std::unique_ptr<Backend> backend;
    if (backend == nullptr)
    {
        std::string why;
        backend = makeTestBackend (why);
    }
    return *backend;
}

/** Largest difference, relative where the expected value exceeds 1. */
float worstDifference (const float* actual, const float* expected, size_t count, size_t* at = nullptr)
{
    float worst = 0.0f;
    for (size_t n = 0; n < count; ++n)
    {
        const float d = std::fabs (actual[n] - expected[n]) / std::max (1.0f, std::fabs (expected[n]));
        if (! (d <= worst))
        {
            worst = d;
            if (at != nullptr)
                *at = n;
        }
    }
    return worst;
}

/** Runs in a child process that has not touched Vulkan yet: the product's device policy on a
    machine whose PCI devices are `tree`'s; reports the refusal and whether the Vulkan loader is
    in the process afterwards. */
[[noreturn]] void reportProductRefusal (const std::string& pciRoot)
{
    if (dlopen ("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD) != nullptr)
        std::_Exit (3);
    VulkanDevicePolicy policy;
    policy.pciDevicesRoot = pciRoot;
    std::string why;
    const bool made = createVulkanBackend (why, policy) != nullptr;
    const bool loaded = dlopen ("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD) != nullptr;
    std::fprintf (stderr, "loader %s; reason=[%s]\n", loaded ? "loaded" : "not loaded", why.c_str());
    std::_Exit (made ? 1 : 0);
}

TEST (VulkanBackend, ProductPolicyLoadsVulkanOnlyWhereAnAmdAdapterIsListed)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const FakePciDevice intel { "0000:00:02.0", "0x030000", "0x8086", "0x46a6" };
    const FakePciDevice amd { "0000:03:00.0", "0x030000", "0x1002", "0x73bf" };
    const FakePciTree withoutAmd ({ intel }), withAmd ({ intel, amd });
    const std::string unreadable = withoutAmd.path() + "/no such folder";
    // With an AMD adapter listed (or no list to read) Vulkan decides, and refuses the CPU device
    // the tests run on.
    const std::string refusedByVulkan = "loader loaded; reason=\\[no usable Vulkan GPU \\(.*\\]: software\\)\\]";
    struct Case
    {
        const char* what;
        std::string root, expected;
    };
    const Case cases[] = {
        { "no AMD adapter", withoutAmd.path(),
          "loader not loaded; reason=\\[no AMD discrete GPU, Vulkan not loaded \\(PCI 0000:00:02.0 0x46a6 \\[Intel\\]: not asked\\)\\]" },
        { "an AMD adapter", withAmd.path(), refusedByVulkan },
        { "an unreadable list", unreadable, refusedByVulkan },
    };
    for (const auto& c : cases)
        EXPECT_EXIT (reportProductRefusal (c.root), ::testing::ExitedWithCode (0), c.expected) << c.what;
}

TEST (VulkanBackend, ProductFactoryRefusesThisMachine)
{
    // No AMD GPU here: refused by the adapter list, or by Vulkan's device rules where no list
    // can be read.
    std::string why;
    EXPECT_EQ (createVulkanBackend (why), nullptr);
    EXPECT_TRUE (why.rfind ("no AMD discrete GPU, Vulkan not loaded (", 0) == 0 || why.rfind ("no usable Vulkan GPU (", 0) == 0) << why;
}

TEST (VulkanBackend, DescriptionNamesTheDeviceAndTheSelfTest)
{
    const std::string text = sharedBackend().deviceDescription();
    EXPECT_NE (text.find (" (Vulkan 1."), std::string::npos) << text;
    EXPECT_NE (text.find (" [self-test "), std::string::npos) << text;
    EXPECT_EQ (sharedBackend().name(), "Vulkan");
}

TEST (VulkanBackend, TilingKeepsEveryConvolutionWithinTheDeviceBudget)
{
    // Budgets of 32 KB (lavapipe and most devices' minimum) and the 44 KB cap.
    struct Case
    {
        int32_t in, out, kernel, length, streams;
    };
    const Case cases[] = { { 1, 4, 2, 4096, 1 },   { 64, 128, 6, 16, 8 },  { 128, 64, 2, 1024, 12 }, { 8, 8, 57, 16, 1 },
                           { 512, 32, 3, 256, 1 }, { 1024, 64, 3, 512, 2 }, { 32, 64, 23, 8, 24 } };
    for (const int32_t budget : { 32768, 45056 })
        for (const Case& c : cases)
        {
            const ConvTiling t = chooseConvTiling (c.in, c.out, c.kernel, c.length, c.streams, 32, budget);
            EXPECT_LE (convTileSharedBytes (c.kernel, t), budget)
                << c.in << "->" << c.out << " k " << c.kernel << " budget " << budget;
            EXPECT_GE ((int64_t) t.chunk * t.chunkCount, c.in);
        }
}

/** A tiny static network on its own back end, for tests that make the device refuse work. */
struct FaultBench
{
    GpuTestModel model = makeGpuTestModel (tinyStaticNet());
    std::unique_ptr<Backend> backend;
    VulkanDevice* device = nullptr;
    int32_t modelIndex = -1;
    int32_t id = -1;
    int length = 0;

    FaultBench()
    {
        std::string why;
        backend = makeTestBackend (why);
        if (backend == nullptr)
            return;
        device = vulkanDeviceOf (*backend);
        modelIndex = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
        id = backend->createInstance (modelIndex, 1);
        length = 2 * model.minBlock();
    }

    bool run (int block, std::vector<float>& output)
    {
        const auto input = makeSignal (1, length, block);
        output.assign ((size_t) length, NAN);
        const float* in[1] = { input.data() };
        float* out[1] = { output.data() };
        const BatchItem item { id, in, out };
        return backend->runBatch (&item, 1, length);
    }

    /** The reference's output and state for `block` from `state` (replaced by the new state). */
    std::vector<float> expected (int block, std::vector<float>& state) const
    {
        return model.run (makeSignal (1, length, block), length, 1, state);
    }
};

TEST (VulkanBackend, AResetTheDeviceRefusedNeverShowsAWrongStateAndTheNextBatchFinishesIt)
{
    FaultBench bench;
    ASSERT_NE (bench.device, nullptr);
    ASSERT_GE (bench.id, 0);
    std::vector<float> output, state;
    ASSERT_TRUE (bench.run (0, output));
    bench.expected (0, state);

    bench.device->failNextSubmissions (1);
    bench.backend->resetInstance (bench.id);
    // The device still holds the old state and the mirror was not zeroed under it: until the
    // reset is done the state is not offered at all.
    std::vector<float> read ((size_t) bench.model.stateFloatsPerStream());
    EXPECT_FALSE (bench.backend->readState (bench.id, read.data(), 0, WaitLimit::noWait(), nullptr));

    // The next batch runs as the first batch of a new instance.
    std::vector<float> fresh;
    ASSERT_TRUE (bench.run (1, output));
    EXPECT_LE (worstDifference (output.data(), bench.expected (1, fresh).data(), output.size()), tolerance);
    ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), 0, WaitLimit::noWait(), nullptr));
    EXPECT_LE (worstDifference (read.data(), fresh.data(), read.size()), tolerance);
    ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), 1, WaitLimit::noWait(), nullptr));
    EXPECT_TRUE (std::all_of (read.begin(), read.end(), [] (float v) { return v == 0.0f; }));
}

TEST (VulkanBackend, ARefusedRestoreOrBatchLeavesStateAndMirrorAsTheyWere)
{
    FaultBench bench;
    ASSERT_NE (bench.device, nullptr);
    ASSERT_GE (bench.id, 0);
    std::vector<float> output, state;
    ASSERT_TRUE (bench.run (0, output));
    bench.expected (0, state);

    const std::vector<float> other ((size_t) bench.model.stateFloatsPerStream(), 0.75f);
    bench.device->failNextSubmissions (1);
    EXPECT_FALSE (bench.backend->restoreState (bench.id, other.data()));
    std::vector<float> read (other.size());
    ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), 0, WaitLimit::noWait(), nullptr));
    EXPECT_LE (worstDifference (read.data(), state.data(), read.size()), tolerance) << "the mirror shows the refused restore";

    bench.device->failNextSubmissions (1);
    EXPECT_FALSE (bench.run (1, output));
    ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), 0, WaitLimit::noWait(), nullptr));
    EXPECT_LE (worstDifference (read.data(), state.data(), read.size()), tolerance) << "a refused batch advanced the state";
    EXPECT_FALSE (bench.backend->readState (bench.id, read.data(), 2, WaitLimit::noWait(), nullptr)) << "a refused batch counted";

    // The device stayed usable and continues from the state before the refusals.
    ASSERT_TRUE (bench.run (1, output));
    EXPECT_LE (worstDifference (output.data(), bench.expected (1, state).data(), output.size()), tolerance);
}

TEST (VulkanBackend, ALostDeviceFailsEveryLaterOperationButKeepsTheLastStateReadable)
{
    FaultBench bench;
    ASSERT_NE (bench.device, nullptr);
    ASSERT_GE (bench.id, 0);
    std::vector<float> output, state;
    ASSERT_TRUE (bench.run (0, output));
    bench.expected (0, state);

    bench.device->failNextSubmissions (1, VK_ERROR_DEVICE_LOST);
    EXPECT_FALSE (bench.run (1, output));
    EXPECT_FALSE (bench.run (1, output)) << "a lost device ran a batch";
    const std::vector<float> zeros (state.size(), 0.0f);
    EXPECT_FALSE (bench.backend->restoreState (bench.id, zeros.data()));
    EXPECT_FALSE (bench.backend->updateWeights (bench.id, bench.model.config.staticWeights.data(),
                                                bench.model.config.staticWeights.size()));
    EXPECT_EQ (bench.backend->createInstance (bench.modelIndex, 1), -1);
    EXPECT_EQ (bench.backend->loadModel (bench.model.config, bench.model.bytes.data(), bench.model.bytes.size()), -1);

    // The state of the last good batch is still there for the hand-over to the CPU path.
    std::vector<float> read (state.size());
    ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), 0, WaitLimit::noWait(), nullptr));
    EXPECT_LE (worstDifference (read.data(), state.data(), read.size()), tolerance);
}

TEST (VulkanBackend, StateReadsDuringBatchesAreWholeStatesOfTheRightAge)
{
    FaultBench bench;
    ASSERT_GE (bench.id, 0);
    const int batches = 60;
    // Every state the instance passes through, from the reference.
    std::vector<std::vector<float>> states (1, std::vector<float> ((size_t) bench.model.stateFloatsPerStream(), 0.0f));
    for (int b = 0; b < batches; ++b)
    {
        std::vector<float> next = states.back();
        bench.expected (b, next);
        states.push_back (next);
    }

    // What the engine relies on: a read (that may not wait) which finds the same batch count
    // before and after it holds the state of that count minus the age; any read the back end
    // accepts is a whole state the instance passed through.
    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 }, settledReads { 0 };
    std::atomic<int> wrong { 0 }, wrongAge { 0 };
    std::thread reader ([&] {
        std::vector<float> read (states[0].size());
        while (! done.load())
            for (int age = 0; age <= 2; ++age)
            {
                const uint64_t before = bench.backend->completedBatches (bench.id);
                if (! bench.backend->readState (bench.id, read.data(), age, WaitLimit::noWait(), nullptr))
                    continue;
                const uint64_t after = bench.backend->completedBatches (bench.id);
                ++reads;
                const bool known = std::any_of (states.begin(), states.end(), [&] (const std::vector<float>& s)
                                                { return worstDifference (read.data(), s.data(), s.size()) <= tolerance; });
                if (! known)
                    ++wrong;
                if (before == after && before >= (uint64_t) age)
                {
                    ++settledReads;
                    const auto& expected = states[(size_t) (before - (uint64_t) age)];
                    if (worstDifference (read.data(), expected.data(), expected.size()) > tolerance)
                        ++wrongAge;
                }
            }
    });
    std::vector<float> output;
    for (int b = 0; b < batches; ++b)
        ASSERT_TRUE (bench.run (b, output));
    done = true;
    reader.join();
    EXPECT_EQ (wrong.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ (wrongAge.load(), 0) << "of " << settledReads.load() << " reads with a steady batch count";
    EXPECT_GT (settledReads.load(), 0);

    std::vector<float> read (states[0].size());
    for (int age = 0; age <= 2; ++age)
    {
        ASSERT_TRUE (bench.backend->readState (bench.id, read.data(), age, WaitLimit::noWait(), nullptr));
        EXPECT_LE (worstDifference (read.data(), states[(size_t) (batches - age)].data(), read.size()), tolerance) << "age " << age;
    }
}

/** One instance of the parity run: its streams, weights and the reference's state. */
struct Lane
{
    int32_t id = -1;
    int streams = 1;
    std::vector<float> weights;
    std::vector<float> state;
};

TEST (VulkanBackend, MatchesTheReferenceOnEveryExportedNetwork)
{
    const auto networks = exportedNetworks();
    ASSERT_FALSE (networks.empty()) << "no exported networks: build aureline_test_models";
    ASSERT_TRUE (loadOnnxRuntime());
    Backend& backend = sharedBackend();

    for (const auto& files : networks)
    {
        SCOPED_TRACE (files.name);
        Prepared p;
        ASSERT_TRUE (prepare (files, p, 0.37f));
        const int32_t model = backend.loadModel (p.config, p.audioBytes.data(), p.audioBytes.size());
        ASSERT_GE (model, 0);

        // Eight instances, one and two streams in turn, each with weights of its own, so that a
        // column that read a batch mate's state or weights would show.
        std::vector<Lane> lanes (8);
        for (size_t k = 0; k < lanes.size(); ++k)
        {
            Lane& lane = lanes[k];
            lane.streams = 1 + (int) (k % 2);
            lane.id = backend.createInstance (model, lane.streams);
            ASSERT_GE (lane.id, 0);
            // A static model keeps its own weights (the upload is accepted and changes nothing).
            lane.weights = p.config.isStatic ? p.config.staticWeights : p.referenceWeights;
            for (float& w : lane.weights)
                w *= p.config.isStatic ? 1.0f : 1.0f + 0.03f * (float) k;
            ASSERT_TRUE (backend.updateWeights (lane.id, lane.weights.data(), lane.weights.size()));
            lane.state.assign ((size_t) (lane.streams * p.reference.stateFloatsPerStream()), 0.0f);
        }

        // Nine batches on carried state, 1 to 8 instances each, block lengths 256 ... 4096.
        const int lengths[] = { 256, 4096, 512, 1280, 256, 2048, 768, 1024, 256 };
        for (int b = 0; b < 9; ++b)
        {
            const int length = lengths[b] / p.config.minBlock() * p.config.minBlock();
            const int used = 1 + (b * 3) % 8;
            std::vector<std::vector<float>> inputs, outputs;
            std::vector<std::vector<const float*>> inputPointers ((size_t) used);
            std::vector<std::vector<float*>> outputPointers ((size_t) used);
            std::vector<BatchItem> items;
            for (int k = 0; k < used; ++k)
            {
                inputs.push_back (makeSignal (lanes[(size_t) k].streams, length, 100 * b + k));
                outputs.emplace_back (inputs.back().size(), NAN);
            }
            for (int k = 0; k < used; ++k)
            {
                for (int s = 0; s < lanes[(size_t) k].streams; ++s)
                {
                    inputPointers[(size_t) k].push_back (inputs[(size_t) k].data() + (size_t) s * (size_t) length);
                    outputPointers[(size_t) k].push_back (outputs[(size_t) k].data() + (size_t) s * (size_t) length);
                }
                items.push_back ({ lanes[(size_t) k].id, inputPointers[(size_t) k].data(), outputPointers[(size_t) k].data() });
            }
            ASSERT_TRUE (backend.runBatch (items.data(), (int32_t) items.size(), length)) << "batch " << b;

            for (int k = 0; k < used; ++k)
            {
                Lane& lane = lanes[(size_t) k];
                std::vector<float> expected (inputs[(size_t) k].size());
                std::vector<const float*> columnWeights ((size_t) lane.streams, lane.weights.data());
                std::string error;
                ASSERT_TRUE (p.reference.processPacked (inputs[(size_t) k].data(), expected.data(), length, lane.streams,
                                                        columnWeights.data(), lane.state, &error))
                    << error;
                size_t at = 0;
                const float worst = worstDifference (outputs[(size_t) k].data(), expected.data(), expected.size(), &at);
                EXPECT_LE (worst, tolerance) << "batch " << b << " (" << used << " instances, length " << length
                                             << "), instance " << k << ", sample " << at << ": " << outputs[(size_t) k][at]
                                             << " vs " << expected[at];

                std::vector<float> state (lane.state.size());
                ASSERT_TRUE (backend.readState (lane.id, state.data(), 0, WaitLimit::noWait(), nullptr));
                EXPECT_LE (worstDifference (state.data(), lane.state.data(), state.size()), tolerance)
                    << "state of instance " << k << " after batch " << b;
            }
        }

        for (const Lane& lane : lanes)
            backend.destroyInstance (lane.id);
        backend.releaseModel (model);
    }
}

/** One of the shipped networks, by its exported file name. */
Prepared prepareShipped (const char* fileName)
{
    Prepared p;
    for (const auto& files : exportedNetworks())
    {
        if (files.audio.find (fileName) != std::string::npos)
        {
            EXPECT_TRUE (prepare (files, p, 0.61f));
        }
    }
    EXPECT_FALSE (p.audioBytes.empty()) << fileName << " was not exported";
    return p;
}

TEST (VulkanBackend, SplittingABlockGivesTheSameOutput)
{
    ASSERT_TRUE (loadOnnxRuntime());
    Prepared p = prepareShipped ("48000_PRO_audio.onnx");
    ASSERT_FALSE (p.audioBytes.empty());
    Backend& backend = sharedBackend();
    const int32_t model = backend.loadModel (p.config, p.audioBytes.data(), p.audioBytes.size());
    ASSERT_GE (model, 0);
    const int32_t whole = backend.createInstance (model, 2);
    const int32_t split = backend.createInstance (model, 2);
    ASSERT_TRUE (backend.updateWeights (whole, p.referenceWeights.data(), p.referenceWeights.size()));
    ASSERT_TRUE (backend.updateWeights (split, p.referenceWeights.data(), p.referenceWeights.size()));

    const int length = 4096;
    const int part = 512;
    for (int block = 0; block < 2; ++block)
    {
        const auto input = makeSignal (2, length, block);
        std::vector<float> once (input.size()), inParts (input.size());
        const float* in[2] = { input.data(), input.data() + length };
        float* out[2] = { once.data(), once.data() + length };
        const BatchItem item { whole, in, out };
        ASSERT_TRUE (backend.runBatch (&item, 1, length));

        for (int offset = 0; offset < length; offset += part)
        {
            const float* partIn[2] = { input.data() + offset, input.data() + length + offset };
            float* partOut[2] = { inParts.data() + offset, inParts.data() + length + offset };
            const BatchItem partItem { split, partIn, partOut };
            ASSERT_TRUE (backend.runBatch (&partItem, 1, part));
        }
        EXPECT_LE (worstDifference (inParts.data(), once.data(), once.size()), tolerance) << "block " << block;
    }
    backend.destroyInstance (whole);
    backend.destroyInstance (split);
    backend.releaseModel (model);
}

/** The session's state tensors packed as the back ends hold them (stream after stream). */
std::vector<float> packSessionState (const Prepared& p, const aureline::AudioNetSession& session, int streams, bool toSession,
                                     aureline::AudioNetSession* target, const std::vector<float>* packed)
{
    const int64_t perStream = p.config.stateFloatsPerStream();
    std::vector<float> result ((size_t) (streams * perStream), 0.0f);
    for (int slot = 0; slot < kLayerCount; ++slot)
    {
        const int t = p.config.stateInput[slot];
        const int64_t floats = p.config.layerStateFloats (slot);
        if (floats == 0 || t < 0)
            continue;
        const int64_t offset = p.config.layerStateOffset (slot);
        std::vector<float> tensor ((size_t) (streams * floats));
        if (toSession)
        {
            for (int s = 0; s < streams; ++s)
                std::copy_n (packed->data() + s * perStream + offset, floats, tensor.data() + s * floats);
            EXPECT_TRUE (target->setStateInput (t, tensor.data()));
        }
        else
        {
            EXPECT_TRUE (session.getStateOutput (t, tensor.data()));
            for (int s = 0; s < streams; ++s)
                std::copy_n (tensor.data() + s * floats, floats, result.data() + s * perStream + offset);
        }
    }
    return result;
}

TEST (VulkanBackend, StateHandsOverFromTheCpuPathAndBack)
{
    ASSERT_TRUE (loadOnnxRuntime());
    for (const char* file : { "48000_PRO_audio.onnx", "44100_LITE_audio.onnx" })
    {
        SCOPED_TRACE (file);
        Prepared p = prepareShipped (file);
        ASSERT_FALSE (p.audioBytes.empty());
        const int streams = 2;
        const int length = 512;
        auto uninterrupted = aureline::AudioNetSession::create (p.audioBytes.data(), p.audioBytes.size(), p.stateInputs);
        auto handedOver = aureline::AudioNetSession::create (p.audioBytes.data(), p.audioBytes.size(), p.stateInputs);
        ASSERT_EQ (uninterrupted->setStreamCount (streams), streams);
        ASSERT_EQ (handedOver->setStreamCount (streams), streams);

        Backend& backend = sharedBackend();
        const int32_t model = backend.loadModel (p.config, p.audioBytes.data(), p.audioBytes.size());
        ASSERT_GE (model, 0);
        const int32_t id = backend.createInstance (model, streams);
        ASSERT_TRUE (backend.updateWeights (id, p.referenceWeights.data(), p.referenceWeights.size()));

        // Blocks 0-2 on the CPU, 3-5 on Vulkan, 6-8 on the CPU again; the other session runs all nine.
        for (int block = 0; block < 9; ++block)
        {
            const auto input = makeSignal (streams, length, block);
            const float* reference = uninterrupted->run (input.data(), p.sessionWeights, length);
            std::vector<float> expected (reference, reference + input.size());
            std::vector<float> actual (input.size());

            const bool onGpu = block >= 3 && block < 6;
            if (block == 3)
            {
                const auto state = packSessionState (p, *handedOver, streams, false, nullptr, nullptr);
                ASSERT_TRUE (backend.restoreState (id, state.data()));
            }
            if (block == 6)
            {
                std::vector<float> state ((size_t) (streams * p.config.stateFloatsPerStream()));
                ASSERT_TRUE (backend.readState (id, state.data(), 0, WaitLimit::noWait(), nullptr));
                packSessionState (p, *handedOver, streams, true, handedOver.get(), &state);
            }
            if (onGpu)
            {
                const float* in[2] = { input.data(), input.data() + length };
                float* out[2] = { actual.data(), actual.data() + length };
                const BatchItem item { id, in, out };
                ASSERT_TRUE (backend.runBatch (&item, 1, length));
            }
            else
            {
                const float* out = handedOver->run (input.data(), p.sessionWeights, length);
                std::copy (out, out + actual.size(), actual.begin());
            }
            EXPECT_LE (worstDifference (actual.data(), expected.data(), expected.size()), tolerance) << "block " << block;
        }
        backend.destroyInstance (id);
        backend.releaseModel (model);
    }
}

} // namespace
