/*
 * Runs the shared backend contract suite against TestBackend under the name CpuReference, then
 * checks the controls the engine tests use on it: the reported name and copy mode, forced
 * failures, and stalls. Loads fail twice before the third succeeds, batches fail until cleared,
 * and a stalled batch on another thread waits until the stall is reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/BackendContract.h"
#include "tests/support/TestBackend.h"

using namespace aureline::test;

INSTANTIATE_TEST_SUITE_P (CpuReference, BackendContract,
                          ::testing::Values (BackendContractTarget {
                              "TestBackend",
                              [] (std::string&) -> std::unique_ptr<quillfen::gpu::Backend> { return std::make_unique<TestBackend>(); },
                              1e-6f }),
                          backendContractName);

// The controls the engine tests rely on do what they say.
TEST (TestBackend, FaultsStallsAndNameOnDemand)
{
    using Op = TestBackend::Operation;
    const auto model = makeGpuTestModel (tinyStaticNet());
    TestBackend backend (quillfen::gpu::StateCopyMode::host, "CUDA");
    EXPECT_EQ (backend.name(), "CUDA");
    EXPECT_EQ (backend.stateCopyMode(), quillfen::gpu::StateCopyMode::host);

    auto load = [&] { return backend.loadModel (model.config, model.bytes.data(), model.bytes.size()); };
    // A count of 2 makes exactly the next two loads return -1, so the third gets a real index.
    backend.failNext (Op::loadModel, 2);
    EXPECT_EQ (load(), -1);
    EXPECT_EQ (load(), -1);
    const int32_t index = load();
    ASSERT_GE (index, 0);
    const int32_t id = backend.createInstance (index, 1);
    ASSERT_GE (id, 0);

    std::vector<float> in (16, 0.1f), out (16);
    const float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    const quillfen::gpu::BatchItem item { id, inputs, outputs };
    // A count of -1 fails every batch until failNext is called again with 0.
    backend.failNext (Op::runBatch, -1);
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE (backend.runBatch (&item, 1, 16)) << "every batch fails until cleared";
    backend.failNext (Op::runBatch, 0);
    EXPECT_TRUE (backend.runBatch (&item, 1, 16));

    // A stall keeps the batch from computing until its time is up or the stall is set anew.
    backend.setStallMicros (600000000);
    std::atomic<bool> returned { false };
    bool stalledResult = false;
    std::thread stalled ([&] {
        stalledResult = backend.runBatch (&item, 1, 16);
        returned = true;
    });
    // 20 ms gives the thread time to reach the stall; if it has already returned, the stall was
    // ignored.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_FALSE (returned.load()) << "the batch did not wait for its stall";
    // Only the one successful batch counts: the three failed ones do not, and the stalled one has
    // not computed yet.
    EXPECT_EQ (backend.batchesRun(), 1u);
    // Resetting the stall to 0 releases the waiting batch, which then computes and becomes the
    // second counted batch.
    backend.setStallMicros (0);
    stalled.join();
    EXPECT_TRUE (stalledResult);
    EXPECT_EQ (backend.batchesRun(), 2u);
}
