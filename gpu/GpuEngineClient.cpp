#include "gpu/GpuEngineClient.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

namespace quillfen::gpu
{
namespace
{
    std::atomic<int32_t> clientCounter { 0 };

    constexpr int32_t graceCalls = 16;
    constexpr double initialBackoffMs = 1000.0;

    // Why the process has no GPU engine. A build with a back end replaces this answer with the
    // outcome of its back-end selection.
    const char* const noBackendReason = "no GPU back end in this build";

    std::mutex& logMutex()
    {
        static std::mutex m;
        return m;
    }
} // namespace

// ---- GpuLog ------------------------------------------------------------------------------------

std::string GpuLog::path;

std::FILE* GpuLog::file()
{
    // Opened once per process and kept open: the scheduler thread writes through it too.
    static std::FILE* const opened = path.empty() ? nullptr : std::fopen (path.c_str(), "a");
    return opened;
}

bool GpuLog::isEnabled()
{
    return file() != nullptr;
}

void GpuLog::write (const char* format, ...)
{
    auto* f = file();
    if (f == nullptr)
        return;

    const std::lock_guard<std::mutex> guard (logMutex());
    va_list args;
    va_start (args, format);
    std::vfprintf (f, format, args);
    va_end (args);
    std::fputc ('\n', f);
    std::fflush (f);
}

// ---- GpuEngineClient ---------------------------------------------------------------------------

void GpuEngineClient::InstanceDeleter::operator() (GpuInstance* instance) const noexcept
{
    // Instances come from the GPU engine, which does not exist without a back end.
    (void) instance;
}

GpuEngineClient::GpuEngineClient()
    : configured (std::make_unique<ConfiguredModel>())
{
    instanceNumber = clientCounter.fetch_add (1, std::memory_order_relaxed) + 1;
}

GpuEngineClient::~GpuEngineClient()
{
    release();
}

void GpuEngineClient::log (const char* format, ...) const
{
    if (! GpuLog::isEnabled())
        return;

    char line[512];
    const int prefix = std::snprintf (line, sizeof (line), "[p%d] ", instanceNumber);
    if (prefix > 0 && (size_t) prefix < sizeof (line))
    {
        va_list args;
        va_start (args, format);
        std::vsnprintf (line + prefix, sizeof (line) - (size_t) prefix, format, args);
        va_end (args);
    }
    GpuLog::write ("%s", line);
}

bool GpuEngineClient::isEngineAvailable()
{
    return false;
}

bool GpuEngineClient::configure (uint32_t, const uint8_t*, size_t, int, int)
{
    release();
    log ("configure: engine unavailable (%s)", noBackendReason);
    return false;
}

void GpuEngineClient::release()
{
    configuredFlag.store (false, std::memory_order_relaxed);
    configured->instance.reset();
    configured->modelIndex = -1;
    streams = 0;
    ioChannels = 0;
    degraded.store (false, std::memory_order_relaxed);
}

bool GpuEngineClient::updateWeights (const float* const*, int)
{
    return configured->instance != nullptr;
}

void GpuEngineClient::setPipelineDepth (int depthToUse)
{
    depth = std::clamp (depthToUse, 1, 2);
    log ("setPipelineDepth: %d", depth);
}

void GpuEngineClient::setSampleRate (double rate)
{
    sampleRate = rate;
}

void GpuEngineClient::setSynchronous (bool hostIsOffline)
{
    hostSynchronous = hostIsOffline;
    effectiveSync = hostIsOffline || autoSync;
    log ("setSynchronous: %d", hostIsOffline ? 1 : 0);
}

bool GpuEngineClient::process (float* const*, float* const*, int)
{
    // No instance: the engine computes every block on the CPU.
    return false;
}

bool GpuEngineClient::tryAutoRetry()
{
    return false;
}

bool GpuEngineClient::copyStateAfter (uint64_t, float*, uint64_t, double*)
{
    return false;
}

void GpuEngineClient::resetBookkeeping() noexcept
{
    degraded.store (false, std::memory_order_relaxed);
    missHistory = 0;
    missesInWindow = 0;
    grace = graceCalls;
}

void GpuEngineClient::resetFromCpuState (const float*)
{
    log ("reset (from CPU state)");
    resetBookkeeping();
}

void GpuEngineClient::reset()
{
    log ("reset");
    resetBookkeeping();
}

void GpuEngineClient::resetBackoffAndState()
{
    backoffMs = initialBackoffMs;
    reset();
}

int GpuEngineClient::status() const noexcept
{
    if (! isEngineAvailable())
        return 0;
    if (! isConfigured())
        return 1;
    return degraded.load (std::memory_order_relaxed) ? 3 : 2;
}

uint64_t GpuEngineClient::discontinuitySeq() const noexcept { return 0; }
uint64_t GpuEngineClient::requestedSeq() const noexcept { return 0; }
uint64_t GpuEngineClient::stateFloatsPerStream() const noexcept { return 0; }
int GpuEngineClient::streamCount() const noexcept { return 0; }

const ModelConfig& GpuEngineClient::modelConfig() const noexcept
{
    return configured->config;
}

} // namespace quillfen::gpu
