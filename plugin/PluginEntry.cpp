#include "core/AurelineProcessor.h"
#include "core/base/ModuleContext.h"
#include "core/state/PresetManager.h"
#include "core/base/UiFactory.h"
#include "ui/CustomLookAndFeel.h"
#include "ui/editor/AurelineProcessorEditor.h"
#include "gpu/cuda/CudaKernelImage.h"

// The value 1 asks switchable-graphics drivers to run the host on the discrete NVIDIA GPU.
extern "C"
{
    __attribute__ ((visibility ("default"))) int NvOptimusEnablementCuda = 1;
}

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

    // The one place that knows both the processor and the editor.
    aureline::UiFactory ourEditor()
    {
        aureline::UiFactory factory;
        factory.createEditor = [] (aureline::AurelineProcessor& processor) -> juce::AudioProcessorEditor*
        {
            return new Gui::AurelineProcessorEditor (processor, processor.getValueTreeState(),
                                                     Gui::EditorEngine::forProcessor (processor));
        };
        factory.createLookAndFeel = [] { return std::make_unique<Gui::CustomLookAndFeel>(); };
        return factory;
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new aureline::AurelineProcessor ({ aureline::ModuleContext::moduleDirectory(), ourEditor() });
}
