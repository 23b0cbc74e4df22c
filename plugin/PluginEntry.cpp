#include "core/AurelineProcessor.h"
#include "core/ModuleContext.h"
#include "core/state/PresetManager.h"
#include "gpu/cuda/CudaKernelImage.h"

// The value 1 asks switchable-graphics drivers to run the host on the discrete NVIDIA GPU.
extern "C" __attribute__ ((visibility ("default"))) int NvOptimusEnablementCuda = 1;

namespace
{
    // Runs while the module is being loaded, before any host call: by the time the first
    // processor exists the module folder is known and the runtime library is loaded.
    struct ModuleLoad
    {
        ModuleLoad()
        {
            quillfen::gpu::registerCudaKernels();
            aureline::ModuleContext::initialise();
            Service::PresetManager::defaultPresetDirectory();
            Service::PresetManager::presetFileExtension();
            Service::PresetManager::presetExcludedParameterIds();
        }
    };

    const ModuleLoad moduleLoad;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new aureline::AurelineProcessor();
}
