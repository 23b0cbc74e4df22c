/*
 * Checks probeGraphicsAdapters, which reads a PCI device tree from a root folder (a fake one
 * written by FakePciTree, or the system list when no root is given). It reports whether the folder
 * could be listed, whether a display device of the vendor tagged [AMD] is present, and one text
 * entry per display device. Each case builds a tree, probes its path and compares all three
 * results. A root that is missing or is not a folder must leave both flags false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "platform/GraphicsAdapters.h"
#include "tests/support/FakePciTree.h"

using aureline::platform::AdapterProbe;
using aureline::platform::probeGraphicsAdapters;

using aureline::test::FakePciTree;
using FakeDevice = aureline::test::FakePciDevice;

// The class field alone decides what counts as a display device. The audio function, the bridge
// and the device with an empty class are skipped even though they share the vendor of amdGpu. The
// virtual device with the same class as the GPUs is listed as [other] but is never asked.
TEST (GraphicsAdapters, OnlyAnAmdDisplayDeviceIsWorthLoadingVulkanFor)
{
    const FakeDevice intelGpu { "0000:00:02.0", "0x030000", "0x8086", "0x46a6" };
    const FakeDevice nvidiaGpu { "0000:01:00.0", "0x030200", "0x10de", "0x2684" };
    const FakeDevice amdGpu { "0000:03:00.0", "0x030000", "0x1002", "0x73bf" };
    const FakeDevice amdOtherDisplay { "0000:05:00.0", "0x038000", "0x1002", "0x1638" };
    // AMD parts that are no display device: the audio function of a graphics card, a bridge.
    const FakeDevice amdAudio { "0000:03:00.1", "0x040300", "0x1002", "0xab28" };
    const FakeDevice amdBridge { "0000:00:01.1", "0x060400", "0x1002", "0x14a5" };
    const FakeDevice amdWithoutClass { "0000:06:00.0", "", "0x1002", "0x73bf" };
    const FakeDevice virtualVga { "0000:00:01.0", "0x030000", "0x1234", "0x1111" };

    struct Case
    {
        const char* what;
        std::vector<FakeDevice> devices;
        bool amdFound;
        std::string text;
    };
    // In every case the expected text is in address order, not in the order given: the first case
    // passes 01:00.0 before 00:02.0, yet 00:02.0 comes first. Entries are joined with "; ", and
    // the text reads "no adapter" once no display device remains.
    const Case cases[] = {
        { "Intel and NVIDIA", { nvidiaGpu, intelGpu }, false,
          "PCI 0000:00:02.0 0x46a6 [Intel]: not asked; PCI 0000:01:00.0 0x2684 [NVIDIA]: not asked" },
        { "AMD devices that are not display devices", { amdAudio, amdBridge, amdWithoutClass, virtualVga }, false,
          "PCI 0000:00:01.0 0x1111 [other]: not asked" },
        { "no display device", { amdBridge }, false, "no adapter" },
        { "an empty list", {}, false, "no adapter" },
        { "an AMD GPU beside an Intel one", { amdGpu, amdAudio, intelGpu }, true,
          "PCI 0000:00:02.0 0x46a6 [Intel]: not asked; PCI 0000:03:00.0 0x73bf [AMD]: left to Vulkan" },
        { "an AMD display device of another subclass", { amdOtherDisplay }, true, "PCI 0000:05:00.0 0x1638 [AMD]: left to Vulkan" },
    };
    for (const auto& c : cases)
    {
        const FakePciTree tree (c.devices);
        const AdapterProbe probe = probeGraphicsAdapters (tree.path());
        // listed stays true even for the empty tree, so a readable folder counts as listed
        // whatever it holds.
        EXPECT_TRUE (probe.listed) << c.what;
        EXPECT_EQ (probe.amdFound, c.amdFound) << c.what;
        EXPECT_EQ (probe.text, c.text) << c.what;
    }
}

TEST (GraphicsAdapters, AListThatCannotBeReadDecidesNothing)
{
    // createTempFile only names a file and does not create it, so this root is missing. The second
    // root is written as a regular file, so neither can be read as a folder.
    const juce::File missing = juce::File::createTempFile ("no-pci-devices");
    const juce::File notAFolder = juce::File::createTempFile ("pci-devices-file");
    ASSERT_TRUE (notAFolder.replaceWithText ("0x030000\n"));
    for (const auto& root : { missing, notAFolder })
    {
        const AdapterProbe probe = probeGraphicsAdapters (root.getFullPathName().toStdString());
        EXPECT_FALSE (probe.listed) << root.getFullPathName();
        EXPECT_FALSE (probe.amdFound) << root.getFullPathName();
    }
    // Only the written file needs deleting, because the missing one was never created.
    notAFolder.deleteFile();
}

TEST (GraphicsAdapters, WithoutARootTheSystemListIsRead)
{
    // The root parameter defaults to this system path, so both probes read the same list and must
    // agree.
    const std::string system = "/sys/bus/pci/devices";
    const AdapterProbe expected = probeGraphicsAdapters (system);
    const AdapterProbe probe = probeGraphicsAdapters();
    EXPECT_EQ (probe.listed, expected.listed);
    EXPECT_EQ (probe.text, expected.text);
}
