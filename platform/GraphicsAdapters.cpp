#include "platform/GraphicsAdapters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <vector>

namespace aureline::platform
{
namespace
{
    constexpr unsigned kAmdVendor = 0x1002;
    constexpr const char* kSystemPciDevices = "/sys/bus/pci/devices";

    /** One hexadecimal attribute file of a PCI device ("0x030000\n"); false when it cannot be
        read or holds something else. */
    bool readHexAttribute (const std::string& path, unsigned long& value)
    {
        std::ifstream file (path);
        std::string text;
        if (! file || ! (file >> text) || text.empty())
            return false;
        char* end = nullptr;
        value = std::strtoul (text.c_str(), &end, 16);
        return end != nullptr && *end == '\0';
    }

    struct DisplayDevice
    {
        std::string address;
        unsigned vendor = 0;
        unsigned device = 0;
    };
}

AdapterProbe probeGraphicsAdapters (const std::string& pciDevicesRoot)
{
    AdapterProbe probe;
    const std::string root = pciDevicesRoot.empty() ? std::string (kSystemPciDevices) : pciDevicesRoot;
    DIR* folder = opendir (root.c_str());
    if (folder == nullptr)
    {
        probe.text = "PCI devices unreadable";
        return probe;
    }

    std::vector<DisplayDevice> displays;
    while (const dirent* entry = readdir (folder))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        const std::string base = root + "/" + name + "/";
        unsigned long deviceClass = 0, vendor = 0, device = 0;
        // A device whose identity cannot be read is not an adapter anyone could use.
        if (! readHexAttribute (base + "class", deviceClass) || (deviceClass >> 16) != 0x03
            || ! readHexAttribute (base + "vendor", vendor))
            continue;
        if (! readHexAttribute (base + "device", device))
            device = 0;
        displays.push_back ({ name, (unsigned) vendor, (unsigned) device });
    }
    closedir (folder);

    std::sort (displays.begin(), displays.end(), [] (const DisplayDevice& a, const DisplayDevice& b) { return a.address < b.address; });
    probe.listed = true;
    for (const DisplayDevice& d : displays)
    {
        const bool amd = d.vendor == kAmdVendor;
        probe.amdFound = probe.amdFound || amd;
        char id[16];
        std::snprintf (id, sizeof (id), "0x%04x", d.device);
        if (! probe.text.empty())
            probe.text += "; ";
        probe.text += "PCI " + d.address + " " + id + " [" + gpuVendorName (d.vendor) + "]: " + (amd ? "left to Vulkan" : "not asked");
    }
    if (probe.text.empty())
        probe.text = "no adapter";
    return probe;
}

const char* gpuVendorName (unsigned vendorId) noexcept
{
    switch (vendorId)
    {
        case 0x1002: return "AMD";
        case 0x10DE: return "NVIDIA";
        case 0x1414: return "Microsoft";
        case 0x8086: return "Intel";
        default: return "other";
    }
}

} // namespace aureline::platform
