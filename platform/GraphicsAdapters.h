#pragma once

#include <string>

namespace aureline::platform
{

/** What the system's adapter list says before any graphics driver is loaded.

    Linux: every PCI display device (class 0x03xxxx) under `pciDevicesRoot` (the system's
    /sys/bus/pci/devices when empty), one "PCI <address> 0x<device id> [<vendor>]: <verdict>" line
    each, sorted by address and joined by "; ". sysfs cannot tell a discrete part from an
    integrated one, so an AMD display device is "left to Vulkan" (whose own device rules decide)
    and every other one is "not asked". A readable list without any display device says
    "no adapter". A list that cannot be read at all is not a verdict: `listed` stays false and the
    caller goes on as if there were no probe. Any thread; reads files only. */
struct AdapterProbe
{
    /** The adapter list could be read. */
    bool listed = false;
    /** An AMD (0x1002) display adapter is present: worth loading Vulkan for. */
    bool amdFound = false;
    std::string text;
};

AdapterProbe probeGraphicsAdapters (const std::string& pciDevicesRoot = {});

/** Vendor name of a PCI vendor id: "AMD", "NVIDIA", "Microsoft", "Intel" or "other". */
const char* gpuVendorName (unsigned vendorId) noexcept;

} // namespace aureline::platform
