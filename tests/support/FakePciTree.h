#pragma once

// A sysfs-like tree of PCI device folders below a temporary folder, for the adapter probe:
// each device folder holds the "class", "vendor" and "device" files sysfs shows.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace aureline::test
{

/** One PCI device; an empty text leaves that file out. */
struct FakePciDevice
{
    const char* address;
    const char* deviceClass;
    const char* vendor;
    const char* device;
};

class FakePciTree
{
public:
    explicit FakePciTree (const std::vector<FakePciDevice>& devices)
    {
        EXPECT_TRUE (root.createDirectory());
        for (const auto& d : devices)
        {
            const auto folder = root.getChildFile (d.address);
            EXPECT_TRUE (folder.createDirectory());
            const std::pair<const char*, const char*> files[] = { { "class", d.deviceClass }, { "vendor", d.vendor }, { "device", d.device } };
            for (const auto& [name, text] : files)
            {
                if (*text != '\0')
                {
                    EXPECT_TRUE (folder.getChildFile (name).replaceWithText (juce::String (text) + "\n"));
                }
            }
        }
    }

    ~FakePciTree() { root.deleteRecursively(); }

    FakePciTree (const FakePciTree&) = delete;
    FakePciTree& operator= (const FakePciTree&) = delete;

    std::string path() const { return root.getFullPathName().toStdString(); }

private:
    juce::File root = juce::File::createTempFile ("pci-devices");
};

} // namespace aureline::test
