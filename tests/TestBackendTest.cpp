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
