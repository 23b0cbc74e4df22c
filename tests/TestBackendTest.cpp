#include <gtest/gtest.h>

#include "tests/support/BackendContract.h"
#include "tests/support/TestBackend.h"

using namespace aureline::test;

INSTANTIATE_TEST_SUITE_P (CpuReference, BackendContract,
                          ::testing::Values (BackendContractTarget {
                              "TestBackend",
                              [] (std::string&) -> std::unique_ptr<quillfen::gpu::Backend> { return std::make_unique<TestBackend>(); },
                              1e-6f }),
                          backendContractName);

#include <chrono>

// The controls the engine tests rely on do what they say.
TEST (TestBackend, FaultsStallsAndNameOnDemand)
{
    using Op = TestBackend::Operation;
    const auto model = makeGpuTestModel (tinyStaticNet());
    TestBackend backend (quillfen::gpu::StateCopyMode::host, "CUDA");
    EXPECT_EQ (backend.name(), "CUDA");
    EXPECT_EQ (backend.stateCopyMode(), quillfen::gpu::StateCopyMode::host);

    auto load = [&] { return backend.loadModel (model.config, model.bytes.data(), model.bytes.size()); };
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
    backend.failNext (Op::runBatch, -1);
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE (backend.runBatch (&item, 1, 16)) << "every batch fails until cleared";
    backend.failNext (Op::runBatch, 0);
    EXPECT_TRUE (backend.runBatch (&item, 1, 16));

    backend.setStallMicros (20000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE (backend.runBatch (&item, 1, 16));
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (20));
    EXPECT_EQ (backend.batchesRun(), 2u);
}
