// The VST3 module's entry point. Compiled into the module only (CMakeLists.txt): JUCE's VST3
// wrapper is compiled there with its own entry renamed to aurelineJuceGetPluginFactory, and the
// host gets JUCE's factory through ours, which keeps host blocks longer than the announced
// maximum away from JUCE's wrapper (plugin/BlockSplittingComponent.h).

#include <pluginterfaces/base/ipluginbase.h>

#include "plugin/BlockSplittingFactory.h"

extern "C" Steinberg::IPluginFactory* PLUGIN_API aurelineJuceGetPluginFactory();

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return aureline::BlockSplittingFactory::forModule (&aurelineJuceGetPluginFactory);
}
