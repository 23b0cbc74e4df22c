// Vulkan back end: time of one batch of 1, 8 and 32 one-stream instances at block 512 on
// whatever Vulkan device the loader offers first that the test device policy accepts (Mesa's
// CPU device, lavapipe, on a machine without a GPU: pin it with VK_ICD_FILENAMES). Reported,
// with no target: a CPU device says nothing about a GPU's speed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/model/OnnxModelChecker.h"
#include "gpu/vulkan/VulkanBackend.h"

using namespace quillfen::gpu;

int main (int argc, char** argv)
{
    std::string model = AURELINE_DEFAULT_NETWORK;
    int repeats = 50;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            repeats = 3;
        else if (std::strcmp (argv[i], "--model") == 0 && i + 1 < argc)
            model = argv[++i];
    }

    std::ifstream in (model, std::ios::binary);
    const std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    ModelConfig config;
    if (! checkEffectModel (bytes.data(), bytes.size(), config))
    {
        std::fprintf (stderr, "not an audio network: %s\n", model.c_str());
        return 1;
    }
    std::string why;
    VulkanDevicePolicy policy;
    policy.acceptCpuDevice = true;
    auto backend = createVulkanBackend (why, policy);
    if (backend == nullptr)
    {
        std::fprintf (stderr, "no Vulkan back end: %s\n", why.c_str());
        return 1;
    }
    const int32_t index = backend->loadModel (config, bytes.data(), bytes.size());
    if (index < 0)
        return 1;
    std::printf ("device: %s\nnetwork: %s (D %d), block 512, %d batches per figure\n", backend->deviceDescription().c_str(),
                 model.c_str(), config.D, repeats);
    std::printf ("%9s %14s %14s %16s\n", "instances", "median ms", "p99 ms", "per instance ms");

    const int length = 512;
    std::vector<float> weights ((size_t) config.layerWeightFloats(), 0.01f);
    for (const int count : { 1, 8, 32 })
    {
        std::vector<int32_t> ids;
        std::vector<std::vector<float>> buffers ((size_t) count * 2, std::vector<float> ((size_t) length, 0.1f));
        std::vector<const float*> inputs ((size_t) count);
        std::vector<float*> outputs ((size_t) count);
        std::vector<BatchItem> items;
        for (int k = 0; k < count; ++k)
        {
            ids.push_back (backend->createInstance (index, 1));
            backend->updateWeights (ids.back(), weights.data(), weights.size());
            inputs[(size_t) k] = buffers[(size_t) (2 * k)].data();
            outputs[(size_t) k] = buffers[(size_t) (2 * k + 1)].data();
        }
        for (int k = 0; k < count; ++k)
            items.push_back ({ ids[(size_t) k], &inputs[(size_t) k], &outputs[(size_t) k] });

        backend->runBatch (items.data(), count, length); // first batch sizes the scratch
        std::vector<double> ms;
        for (int r = 0; r < repeats; ++r)
        {
            const auto start = std::chrono::steady_clock::now();
            if (! backend->runBatch (items.data(), count, length))
                return 1;
            ms.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }
        std::sort (ms.begin(), ms.end());
        const double median = ms[ms.size() / 2];
        const double p99 = ms[std::min (ms.size() - 1, (size_t) ((double) ms.size() * 0.99))];
        std::printf ("%9d %14.3f %14.3f %16.3f\n", count, median, p99, median / count);
        for (const int32_t id : ids)
            backend->destroyInstance (id);
    }
    return 0;
}
