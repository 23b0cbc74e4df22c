// The CUDA back end on this machine: its real start-up path (no GPU, no driver here), and all of
// its logic (models, instances, state ring, weights, read-backs, the batch's stages, tiling and
// scratch) run against the host emulation of its device calls, whose launches execute the
// kernels' own bodies. What the emulation cannot show is the device itself: see HostCudaDevice.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gpu/cuda/CudaBackend.h"
#include "gpu/cuda/CudaBackendFactory.h"
#include "gpu/engine/GpuEngine.h"
#include "gpu/GpuEngineClient.h"
#include "tests/support/BackendContract.h"
#include "tests/support/GpuTestModels.h"
#include "tests/support/HostCudaDevice.h"

using Status = quillfen::gpu::GpuEngineClient::Status;

using namespace quillfen::gpu;
using namespace aureline::test;

namespace
{
    std::unique_ptr<Backend> emulatedBackend (HostCudaDevice*& deviceOut, int multiprocessors = 4)
    {
        auto device = std::make_unique<HostCudaDevice> (multiprocessors);
        deviceOut = device.get();
        std::string why;
        auto backend = CudaBackend::create (std::move (device), why);
        EXPECT_NE (backend, nullptr) << why;
        return backend;
    }

    /** The reference's output of one block for `streams` streams, advancing `state`. */
    std::vector<float> referenceBlock (const GpuTestModel& model, const std::vector<float>& input, int length, int streams,
                                       std::vector<float>& state, const std::vector<float>* weights = nullptr)
    {
        if (model.stateFloatsPerStream() > 0)
            return model.run (input, length, streams, state, weights);
        // A network without history has no state to carry.
        const std::vector<float> w = weights != nullptr ? *weights : model.defaultWeights();
        std::vector<const float*> columnWeights ((size_t) streams, w.data());
        std::vector<float> output ((size_t) (length * streams));
        std::string error;
        EXPECT_TRUE (model.reference.process (input.data(), output.data(), length, streams, columnWeights.data(), nullptr, nullptr, &error))
            << error;
        return output;
    }

    /** One instance with its input, output and reference state. */
    struct Stream
    {
        const GpuTestModel& model;
        int32_t id;
        int streams;
        std::vector<std::vector<float>> in, out;
        std::vector<const float*> inPointers;
        std::vector<float*> outPointers;
        std::vector<float> referenceState;

        Stream (const GpuTestModel& m, int32_t instance, int streamCount) : model (m), id (instance), streams (streamCount) {}

        BatchItem item (int length, uint32_t seed)
        {
            in.assign ((size_t) streams, std::vector<float> ((size_t) length));
            out.assign ((size_t) streams, std::vector<float> ((size_t) length, 0.0f));
            inPointers.clear();
            outPointers.clear();
            for (int s = 0; s < streams; ++s)
            {
                for (int t = 0; t < length; ++t)
                    in[(size_t) s][(size_t) t] = 0.6f * std::sin (0.013f * (float) ((t + 1) * (int) (seed + (uint32_t) s + 3)));
                inPointers.push_back (in[(size_t) s].data());
                outPointers.push_back (out[(size_t) s].data());
            }
            return BatchItem { id, inPointers.data(), outPointers.data() };
        }

        // The reference's output for the same block with these weights (null: the defaults),
        // advancing the reference state.
        void expectMatches (int length, const std::vector<float>* weights = nullptr, float tolerance = 1e-5f)
        {
            std::vector<float> joined;
            for (const auto& s : in)
                joined.insert (joined.end(), s.begin(), s.end());
            const auto expected = referenceBlock (model, joined, length, streams, referenceState, weights);
            for (int s = 0; s < streams; ++s)
                for (int t = 0; t < length; ++t)
                {
                    const float e = expected[(size_t) (s * length + t)];
                    ASSERT_NEAR (out[(size_t) s][(size_t) t], e, tolerance * std::max (1.0f, std::fabs (e)))
                        << "instance " << id << " stream " << s << " sample " << t;
                }
        }
    };
}

INSTANTIATE_TEST_SUITE_P (CudaOnHostEmulation, BackendContract,
                          ::testing::Values (BackendContractTarget {
                              "CudaOnHostEmulation",
                              [] (std::string& why) { return CudaBackend::create (std::make_unique<HostCudaDevice>(), why); },
                              1e-6f }),
                          backendContractName);

TEST (CudaBackend, RealStartUpGivesTheRuntimesOwnTextAndTheEngineFallsBack)
{
    std::string why;
    auto backend = createCudaBackend (why);
#if defined(AURELINE_WITH_CUDA)
    if (backend != nullptr)
        GTEST_SKIP() << "this machine has a CUDA device: " << backend->deviceDescription();

    // No driver (these build machines): the failed step, the runtime's own text and its code.
    // The text is the runtime's and is not pinned; the frame around it is ours.
    const std::string step = "(cudaGetDeviceCount|cudaGetDeviceProperties|cudaSetDevice|stream create.*|event create|cudaMalloc|probe on .*)";
    const std::regex form ("^" + step + ": (.+) \\(([0-9]+)\\)$");
    std::smatch parts;
    ASSERT_TRUE (std::regex_match (why, parts, form)) << why;
    EXPECT_NE (parts[2].str().find_first_not_of (' '), std::string::npos);
    EXPECT_NE (parts[3].str(), "0");

    // Selection carries that text after "CUDA: " and goes on to Vulkan; without a back end the
    // process-wide engine has none and every client computes on the CPU.
    std::string reason;
    auto selected = GpuEngine::selectBackend (reason);
    if (selected != nullptr)
    {
        EXPECT_EQ (selected->name(), "Vulkan");
        return;
    }
    EXPECT_EQ (reason.rfind ("CUDA: " + why + " / Vulkan: ", 0), 0u) << reason;
    if (GpuEngine::instance().hasBackend())
        GTEST_SKIP() << "the process-wide engine found " << GpuEngine::instance().deviceDescription();
    EXPECT_EQ (GpuEngine::instance().reason(), reason);
    EXPECT_FALSE (GpuEngineClient::isEngineAvailable());
    GpuEngineClient client;
    EXPECT_EQ (client.status(), Status::noBackend);
#else
    EXPECT_EQ (backend, nullptr);
    EXPECT_EQ (why, "CUDA back end not built");
#endif
}

TEST (CudaBackend, StartUpFailureOfTheDeviceGivesNoBackEnd)
{
    auto device = std::make_unique<HostCudaDevice>();
    device->refuseStart ("compute capability < 6.1");
    std::string why;
    EXPECT_EQ (CudaBackend::create (std::move (device), why), nullptr);
    EXPECT_EQ (why, "compute capability < 6.1");
}

TEST (CudaBackend, FailedScratchGrowthKeepsTheBuffersAndCapacitiesItHad)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyStaticNet());
    const int32_t m = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
    Stream mono (model, backend->createInstance (m, 1), 1);
    Stream stereo (model, backend->createInstance (m, 2), 2);
    const int length = 2 * model.minBlock();

    // The first batch lays out buffers for one stream.
    BatchItem item = mono.item (length, 1);
    ASSERT_TRUE (backend->runBatch (&item, 1, length));
    mono.expectMatches (length);

    // Growing to three streams fails part-way: the batch fails, nothing leaks, nobody advances.
    const int liveBefore = device->counters().liveAllocations;
    device->failAllocationsAfter (5);
    BatchItem both[] = { mono.item (length, 2), stereo.item (length, 3) };
    EXPECT_FALSE (backend->runBatch (both, 2, length));
    EXPECT_EQ (device->counters().liveAllocations, liveBefore);
    device->failAllocationsAfter (-1);

    // The one-stream batch still runs on the buffers it had, continuing from its state.
    item = mono.item (length, 4);
    ASSERT_TRUE (backend->runBatch (&item, 1, length));
    mono.expectMatches (length);

    // And the larger batch grows them once allocations succeed again.
    BatchItem again[] = { mono.item (length, 5), stereo.item (length, 6) };
    ASSERT_TRUE (backend->runBatch (again, 2, length));
    mono.expectMatches (length);
    stereo.expectMatches (length);
    EXPECT_EQ (device->counters().refusedLaunches, 0);
}

TEST (CudaBackend, LayersWithoutHistoryLaunchNoEmptyGrid)
{
    // Depthwise pairs with kernel 1 (no history), single convolutions with kernel 1, and a base
    // width of 1 whose last skip gate has no hidden unit: every one of these once meant a grid
    // without blocks, which the device refuses and which failed the whole batch.
    struct Case
    {
        const char* what;
        onnxtest::AudioNetOptions options;
    };
    onnxtest::AudioNetOptions pairs = tinyStaticNet();
    pairs.D = 2;
    pairs.pair.fill (true);
    pairs.pair[0] = false;  // C1 reads one channel: a depthwise convolution of it is no pair
    pairs.kernel.fill (1);
    pairs.stateInputs = false;
    onnxtest::AudioNetOptions mixed = tinyHypernetNet();
    mixed.D = 2;
    mixed.pair = { false, false, true, false, true, false, true, true, false, true, false, true, false, true };
    mixed.kernel = { 1, 3, 5, 1, 3, 1, 1, 3, 3, 1, 5, 1, 3, 1 };
    const Case cases[] = { { "depthwise pairs of kernel 1", pairs },
                           { "mixed pairs and kernels", mixed },
                           { "kernel 1 everywhere, D 1", statelessNet() } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HostCudaDevice* device = nullptr;
        auto backend = emulatedBackend (device);
        const GpuTestModel model = makeGpuTestModel (c.options);
        const int32_t m = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
        ASSERT_GE (m, 0);
        Stream stream (model, backend->createInstance (m, 2), 2);
        std::vector<float> weights;
        if (! model.config.isStatic)
        {
            weights = model.someWeights (7);
            ASSERT_TRUE (backend->updateWeights (stream.id, weights.data(), weights.size()));
        }
        for (int block = 0; block < 3; ++block)
        {
            const int length = (block + 1) * model.minBlock();
            BatchItem item = stream.item (length, (uint32_t) block);
            ASSERT_TRUE (backend->runBatch (&item, 1, length));
            std::vector<float> joined;
            for (const auto& s : stream.in)
                joined.insert (joined.end(), s.begin(), s.end());
            const auto expected = referenceBlock (model, joined, length, 2, stream.referenceState, weights.empty() ? nullptr : &weights);
            for (int s = 0; s < 2; ++s)
                for (int t = 0; t < length; ++t)
                {
                    const float e = expected[(size_t) (s * length + t)];
                    ASSERT_NEAR (stream.out[(size_t) s][(size_t) t], e, 1e-5f * std::max (1.0f, std::fabs (e)));
                }
        }
        EXPECT_EQ (device->counters().refusedLaunches, 0);
    }
}

TEST (CudaBackend, RefusesBatchesItCannotRunAndAdvancesNobody)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyStaticNet());
    const int32_t m = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
    Stream a (model, backend->createInstance (m, 1), 1);
    const int min = model.minBlock();

    BatchItem item = a.item (3 * min, 1);
    EXPECT_TRUE (backend->runBatch (&item, 1, 3 * min));
    a.expectMatches (3 * min);

    struct Case
    {
        const char* what;
        int length;
        bool twice;
        bool nullInput;
    };
    const Case cases[] = { { "half a minimum block", min / 2, false, false },
                           { "not a multiple", min + 1, false, false },
                           { "the same instance twice", min, true, false },
                           { "no input pointer", min, false, true } };
    for (const auto& c : cases)
    {
        BatchItem items[2] = { a.item (std::max (c.length, 1), 9), {} };
        items[1] = items[0];
        if (c.nullInput)
            items[0].inputs = nullptr;
        EXPECT_FALSE (backend->runBatch (items, c.twice ? 2 : 1, c.length)) << c.what;
    }

    // Still where it was: the next block continues from the first one's state.
    item = a.item (min, 10);
    ASSERT_TRUE (backend->runBatch (&item, 1, min));
    a.expectMatches (min);
}

// An upload that fails may have written part of the buffer it was filling; the next batch still
// runs with the latest upload that succeeded, although that one was only staged, not yet in use.
TEST (CudaBackend, AWeightUploadFailingPartWayLeavesTheLatestGoodUploadForTheNextBatch)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyHypernetNet());
    const int32_t m = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
    Stream stream (model, backend->createInstance (m, 1), 1);
    ASSERT_GE (stream.id, 0);
    const auto inUse = model.someWeights (1), staged = model.someWeights (2), cut = model.someWeights (3);
    uint32_t seed = 0;
    auto runWith = [&] (const std::vector<float>& weights)
    {
        const int length = model.minBlock();
        BatchItem item = stream.item (length, ++seed);
        ASSERT_TRUE (backend->runBatch (&item, 1, length));
        stream.expectMatches (length, &weights);
    };
    auto upload = [&] (const std::vector<float>& weights) { return backend->updateWeights (stream.id, weights.data(), weights.size()); };

    ASSERT_TRUE (upload (inUse));
    runWith (inUse);

    ASSERT_TRUE (upload (staged));
    device->failNextUploadPartWay();
    EXPECT_FALSE (upload (cut));
    runWith (staged);

    // Failing with nothing staged: the weights in use stay; the next upload that lands is taken.
    device->failNextUploadPartWay();
    EXPECT_FALSE (upload (cut));
    runWith (staged);
    ASSERT_TRUE (upload (inUse));
    runWith (inUse);
}

TEST (CudaBackend, RefusesModelsItCannotHoldAndKeepsNoSlot)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyStaticNet());

    ModelConfig twoChannels = model.config;
    twoChannels.ioChannels = 2;
    ModelConfig shortStatic = model.config;
    shortStatic.staticWeights.pop_back();
    std::vector<uint8_t> notOnnx (model.bytes.begin(), model.bytes.begin() + 10);

    struct Case
    {
        const char* what;
        const ModelConfig* config;
        const std::vector<uint8_t>* bytes;
        int failAfter;
    };
    const Case cases[] = { { "two io channels", &twoChannels, &model.bytes, -1 },
                           { "static weights one short", &shortStatic, &model.bytes, -1 },
                           { "bytes that are not a model", &model.config, &notOnnx, -1 },
                           { "no device memory for the default weights", &model.config, &model.bytes, 1 } };
    for (const auto& c : cases)
    {
        device->failAllocationsAfter (c.failAfter);
        EXPECT_EQ (backend->loadModel (*c.config, c.bytes->data(), c.bytes->size()), -1) << c.what;
        EXPECT_EQ (device->counters().liveAllocations, 0) << c.what;
    }
    device->failAllocationsAfter (-1);
    EXPECT_EQ (backend->loadModel (model.config, model.bytes.data(), model.bytes.size()), 0);
}

TEST (CudaBackend, InstanceCreationFailingPartWayFreesWhatItMade)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyHypernetNet());
    const int32_t m = backend->loadModel (model.config, model.bytes.data(), model.bytes.size());
    const int live = device->counters().liveAllocations;
    // Two streams: eight ring entries and two weight buffers; fail each of them in turn.
    for (int successes = 0; successes < 10; ++successes)
    {
        device->failAllocationsAfter (successes);
        EXPECT_EQ (backend->createInstance (m, 2), -1) << successes;
        EXPECT_EQ (device->counters().liveAllocations, live) << successes;
    }
    device->failAllocationsAfter (-1);
    EXPECT_EQ (backend->createInstance (m, 2), 0);
}

// With every handle taken, a new model or instance is refused after its buffers were made: the back
// end frees them, and the handles in use stay as they were.
TEST (CudaBackend, FullTablesRefuseAndFreeWhatTheRefusedRecordHeld)
{
    HostCudaDevice* device = nullptr;
    auto backend = emulatedBackend (device);
    const GpuTestModel model = makeGpuTestModel (tinyStaticNet());
    const int32_t capacity = HandleTable<int>::capacity();

    for (int32_t i = 0; i < capacity; ++i)
        ASSERT_EQ (backend->loadModel (model.config, model.bytes.data(), model.bytes.size()), i);
    int live = device->counters().liveAllocations;
    const int allocations = device->counters().allocations;
    EXPECT_EQ (backend->loadModel (model.config, model.bytes.data(), model.bytes.size()), -1);
    EXPECT_GT (device->counters().allocations, allocations) << "the refused model's buffers were made";
    EXPECT_EQ (device->counters().liveAllocations, live);

    for (int32_t i = 0; i < capacity; ++i)
        ASSERT_EQ (backend->createInstance (0, 1), i);
    live = device->counters().liveAllocations;
    EXPECT_EQ (backend->createInstance (0, 2), -1);
    EXPECT_EQ (device->counters().liveAllocations, live);

    backend->destroyInstance (7);
    backend->releaseModel (5);
    EXPECT_EQ (backend->createInstance (0, 1), 7);
    EXPECT_EQ (backend->loadModel (model.config, model.bytes.data(), model.bytes.size()), 5);
}
