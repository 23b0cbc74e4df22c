// The module's CUDA kernels: the built VST3 module must carry machine code for every configured
// GPU architecture and PTX for the oldest. Read from the module file itself, since no machine
// that builds the plug-in has a GPU to load them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "gpu/cuda/CudaKernelImage.h"
#include "tests/support/FatBinaryListing.h"
#include "tests/support/ModelBundle.h"

using aureline::test::FatBinaryImage;

#if defined(AURELINE_WITH_CUDA)

namespace
{
    struct ExpectedImages
    {
        std::set<int> machineCode;
        std::set<int> ptx;
    };

    // CMake's CUDA_ARCHITECTURES entries, comma-separated: "75-real,75-virtual,80-real"; "86" is both kinds.
    ExpectedImages expectedFrom (const std::string& list)
    {
        ExpectedImages expected;
        std::stringstream entries (list);
        for (std::string entry; std::getline (entries, entry, ',');)
        {
            const auto dash = entry.find ('-');
            const int architecture = std::stoi (entry.substr (0, dash));
            const std::string kind = dash == std::string::npos ? "" : entry.substr (dash + 1);
            if (kind != "virtual")
                expected.machineCode.insert (architecture);
            if (kind != "real")
                expected.ptx.insert (architecture);
        }
        return expected;
    }

    std::string builtModulePath()
    {
        const std::string folder = aureline::test::builtBundleModuleFolder();
        return folder.empty() ? std::string() : folder + "/AURELINE.so";
    }
}

TEST (CudaKernelImage, ModuleCarriesMachineCodeForEveryArchitectureAndPtxForTheOldest)
{
    ASSERT_TRUE (quillfen::gpu::registerCudaKernels());
    const std::string module = builtModulePath();
    ASSERT_FALSE (module.empty()) << "the VST3 bundle has not been built";

    std::vector<FatBinaryImage> images;
    std::string error;
    ASSERT_TRUE (aureline::test::listFatBinaryImages (module, images, error)) << error;

    ExpectedImages found;
    for (const auto& image : images)
        (image.isPtx ? found.ptx : found.machineCode).insert (image.architecture);

    const ExpectedImages expected = expectedFrom (AURELINE_CUDA_ARCHITECTURE_LIST);
    EXPECT_EQ (found.machineCode, expected.machineCode);
    EXPECT_EQ (found.ptx, expected.ptx);
    // Whatever the list, the oldest architecture ships as PTX, so newer GPUs can compile it.
    ASSERT_FALSE (expected.machineCode.empty());
    EXPECT_EQ (found.ptx.count (*expected.machineCode.begin()), 1u);
}

#else

TEST (CudaKernelImage, BuildWithoutNvccCarriesNoKernels)
{
    EXPECT_FALSE (quillfen::gpu::registerCudaKernels());
}

#endif

TEST (CudaKernelImage, ListingRefusesFilesWithoutFatBinary)
{
    std::vector<FatBinaryImage> images;
    std::string error;
    EXPECT_FALSE (aureline::test::listFatBinaryImages ("/nonexistent/module.so", images, error));
    EXPECT_FALSE (aureline::test::listFatBinaryImages (std::string (AURELINE_SOURCE_DIR) + "/CMakeLists.txt", images, error));
    EXPECT_EQ (error, "not a 64-bit ELF file");
}
