// What deciding the GPU back end costs a host process: the first preparation of the plug-in in a
// process makes the GPU engine, which chooses its back end once. Each figure is one fresh child
// process (the Vulkan loader and its drivers stay loaded for the life of a process, so only the
// first decision pays). Two cases:
//   selection          the product's choice on this machine (CUDA, then Vulkan behind the
//                      adapter probe of this machine's PCI devices);
//   Vulkan asked       the Vulkan back end with the product's device rules on a machine that
//                      lists an AMD adapter (a fake PCI list), so the loader, an instance and the
//                      device enumeration run before the devices here are refused.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <juce_core/juce_core.h>

#include "gpu/engine/GpuEngine.h"
#include "gpu/vulkan/VulkanBackend.h"

using namespace quillfen::gpu;

namespace
{
struct Sample
{
    double ms = 0.0;
    char reason[480] {};
};

/** Runs `decide` in a fresh child process and returns its duration and reason text. */
bool runInChild (const std::function<std::string()>& decide, Sample& sample)
{
    int fds[2];
    if (pipe (fds) != 0)
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        close (fds[0]);
        Sample s;
        const auto start = std::chrono::steady_clock::now();
        const std::string reason = decide();
        s.ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        std::snprintf (s.reason, sizeof (s.reason), "%s", reason.c_str());
        const bool written = write (fds[1], &s, sizeof (s)) == (ssize_t) sizeof (s);
        _exit (written ? 0 : 1);
    }
    close (fds[1]);
    const bool read_ = read (fds[0], &sample, sizeof (sample)) == (ssize_t) sizeof (sample);
    close (fds[0]);
    int status = 0;
    waitpid (child, &status, 0);
    return read_ && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}
} // namespace

int main (int argc, char** argv)
{
    int runs = 15;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            runs = 2;
        else if (std::strcmp (argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
    }

    // A PCI list with one AMD display device, as sysfs shows it.
    const juce::File fakePci = juce::File::createTempFile ("pci-devices");
    const auto amd = fakePci.getChildFile ("0000:03:00.0");
    if (! amd.createDirectory() || ! amd.getChildFile ("class").replaceWithText ("0x030000\n")
        || ! amd.getChildFile ("vendor").replaceWithText ("0x1002\n") || ! amd.getChildFile ("device").replaceWithText ("0x73bf\n"))
        return 1;
    const std::string fakeRoot = fakePci.getFullPathName().toStdString();

    struct Case
    {
        const char* name;
        std::function<std::string()> decide;
    };
    const Case cases[] = {
        { "selection", []
          {
              std::string reason;
              const bool made = GpuEngine::selectBackend (reason) != nullptr;
              return made ? std::string ("a back end was chosen") : reason;
          } },
        { "Vulkan asked", [&fakeRoot]
          {
              VulkanDevicePolicy policy;
              policy.pciDevicesRoot = fakeRoot;
              std::string reason;
              const bool made = createVulkanBackend (reason, policy) != nullptr;
              return made ? std::string ("a back end was made") : reason;
          } },
    };

    std::printf ("%d fresh processes per case; milliseconds\n", runs);
    std::printf ("%-14s %8s %8s %8s  %s\n", "case", "min", "median", "max", "reason");
    int failures = 0;
    for (const Case& c : cases)
    {
        std::vector<double> ms;
        Sample last;
        for (int r = 0; r < runs; ++r)
        {
            Sample s;
            if (! runInChild (c.decide, s))
            {
                ++failures;
                continue;
            }
            ms.push_back (s.ms);
            last = s;
        }
        if (ms.empty())
            continue;
        std::sort (ms.begin(), ms.end());
        std::printf ("%-14s %8.1f %8.1f %8.1f  %s\n", c.name, ms.front(), ms[(ms.size() - 1) / 2], ms.back(), last.reason);
    }
    fakePci.deleteRecursively();
    return failures == 0 ? 0 : 1;
}
