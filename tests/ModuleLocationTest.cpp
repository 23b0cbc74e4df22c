#include <gtest/gtest.h>

#include <dlfcn.h>

#include <juce_core/juce_core.h>

#include "core/base/ModuleContext.h"

TEST (ModuleLocation, AModuleFindsItsOwnFolderNotTheExecutables)
{
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto copy = folder.getChildFile ("probe with space.so");
    ASSERT_TRUE (juce::File (MODULE_LOCATION_PROBE).copyFileTo (copy));

    void* module = dlopen (copy.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << dlerror();
    using Probe = const char* (*)();
    auto probe = reinterpret_cast<Probe> (dlsym (module, "probeModuleDirectory"));
    ASSERT_NE (probe, nullptr);

    const std::string found = probe();
    EXPECT_EQ (found, folder.getFullPathName().toStdString());
    EXPECT_NE (found, juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getFullPathName().toStdString());
    folder.deleteRecursively();
}

TEST (ModuleLocation, TheRuntimeLibraryIsLookedUpBesideTheModuleInFrameworks)
{
    EXPECT_EQ (aureline::ModuleContext::runtimeLibraryPath ("/x/AURELINE.vst3/Contents/x86_64-linux"),
               std::string ("/x/AURELINE.vst3/Contents/x86_64-linux/../Frameworks/") + AURELINE_ORT_PRIVATE_NAME);
}

TEST (ModuleLocation, AMissingRuntimeLeavesNoApiTableAndSaysWhy)
{
    // The test executable's own folder has no Frameworks folder beside it.
    if (aureline::ModuleContext::isRuntimeAvailable())
        GTEST_SKIP() << "another test in this process already loaded the runtime";
    EXPECT_EQ (aureline::ModuleContext::ortApi(), nullptr);
    EXPECT_NE (aureline::ModuleContext::runtimeError().find ("cannot load"), std::string::npos);
}

TEST (ModuleLocation, TheBundledRuntimeOffersApiVersion15)
{
    const auto contents = juce::File (AURELINE_BINARY_DIR).getChildFile ("AURELINE_artefacts");
    auto bundles = contents.findChildFiles (juce::File::findDirectories, true, "AURELINE.vst3");
    ASSERT_FALSE (bundles.isEmpty()) << "build the VST3 target first";
    aureline::ModuleContext::useModuleDirectory (bundles[0].getChildFile ("Contents/x86_64-linux").getFullPathName().toStdString());
    EXPECT_NE (aureline::ModuleContext::ortApi(), nullptr) << aureline::ModuleContext::runtimeError();
}
