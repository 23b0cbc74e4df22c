#pragma once

// What every benchmark measures the same way: resident memory and the one core it runs on.

#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>

namespace aureline::bench
{

/** The process's resident memory (VmRSS) in KiB; 0 where /proc cannot tell. */
inline long residentKiB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);
    return 0;
}

/** Pins the calling thread (and the threads it starts afterwards) to the last core it may use:
    `taskset` chooses which, e.g. one kept free of builds. Returns that core. */
inline int pinToLastAllowedCore()
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    sched_getaffinity (0, sizeof (allowed), &allowed);
    size_t core = 0;
    for (size_t c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET (c, &allowed))
            core = c;
    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (core, &set);
    sched_setaffinity (0, sizeof (set), &set);
    return static_cast<int> (core);
}

} // namespace aureline::bench
