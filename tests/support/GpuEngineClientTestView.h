#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/GpuEngineClient.h"
#include "gpu/engine/GpuInstance.h"

namespace quillfen::gpu::test
{

/** The tests' window into a GPU client's bookkeeping: the miss pattern and back-off (kept by its
    `GpuMissPolicy`) and the timing that no production caller reads or writes. */
struct GpuEngineClientTestView
{
    using Client = GpuEngineClient;
    static uint64_t& callCount (Client& c) { return c.callCount; }
    static uint64_t callCount (const Client& c) { return c.callCount; }
    static int32_t& instanceNumber (Client& c) { return c.instanceNumber; }
    static int32_t& depth (Client& c) { return c.depth; }
    static bool& effectiveSync (Client& c) { return c.effectiveSync; }
    static bool& autoSync (Client& c) { return c.autoSync; }
    static bool& idleGap (Client& c) { return c.idleGap; }
    static double& backoffMs (Client& c) { return c.missPolicy.backoffMs; }
    static uint64_t& missHistory (Client& c) { return c.missPolicy.missHistory; }
    static int32_t& missesInWindow (Client& c) { return c.missPolicy.missesInWindow; }
    static int32_t& grace (Client& c) { return c.missPolicy.grace; }
    static std::atomic<bool>& degraded (Client& c) { return c.missPolicy.degraded; }
    static uint64_t& degradeTimeNs (Client& c) { return c.missPolicy.degradeTimeNs; }
    /** The client's GPU instance (null when not configured). */
    static const GpuInstance* instance (const Client& c) { return c.configured->instance.get(); }
};

} // namespace quillfen::gpu::test
