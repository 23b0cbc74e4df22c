#include "gpu/GpuEngineClient.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "gpu/model/OnnxModelChecker.h"

namespace quillfen::gpu
{
namespace
{
    std::atomic<int32_t> clientCounter { 0 };

    constexpr double syncWaitLimitMs = 30000.0;
    constexpr double idleGapMs = 300.0;

    double toMs (uint64_t ns)
    {
        return (double) ns / 1.0e6;
    }
}

GpuEngineClient::GpuEngineClient()
    : clock (steadyNanos), missPolicy (clock), configured (std::make_unique<ConfiguredModel>())
{
    instanceNumber = clientCounter.fetch_add (1, std::memory_order_relaxed) + 1;
}

GpuEngineClient::GpuEngineClient (GpuEngine& engineToUse, NanoClock timeSource)
    : injectedEngine (&engineToUse), clock (timeSource ? std::move (timeSource) : NanoClock (steadyNanos)), missPolicy (clock),
      configured (std::make_unique<ConfiguredModel>())
{
    instanceNumber = clientCounter.fetch_add (1, std::memory_order_relaxed) + 1;
}

GpuEngineClient::~GpuEngineClient()
{
    release();
}

GpuEngine& GpuEngineClient::engine() const
{
    return injectedEngine != nullptr ? *injectedEngine : GpuEngine::instance();
}

uint64_t GpuEngineClient::clockNs() const
{
    return clock();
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
    return GpuEngine::instance().hasBackend();
}

// ---- configuration --------------------------------------------------------------------------

bool GpuEngineClient::configure (uint32_t modelKey, const uint8_t* modelBytes, size_t length, int streamCount, int maxBlock)
{
    release();

    GpuEngine& gpu = engine();
    if (! gpu.hasBackend())
    {
        log ("configure: engine unavailable (%s)", gpu.reason().c_str());
        return false;
    }

    ModelConfig config;
    std::string error;
    if (! checkEffectModel (modelBytes, length, config, &error))
    {
        log ("configure: unsupported effect model (%s)", error.c_str());
        return false;
    }

    const int32_t minBlock = config.minBlock();
    if (minBlock <= 0 || maxBlock < minBlock || maxBlock % minBlock != 0)
    {
        log ("configure: maxBlock %d not a multiple of %d", maxBlock, minBlock);
        return false;
    }

    const int32_t index = gpu.acquireModel ((int32_t) modelKey, config, modelBytes, length);
    if (index < 0)
    {
        log ("configure: acquireModel failed (key %d)", (int) modelKey);
        return false;
    }

    auto instance = gpu.createInstance (index, streamCount, maxBlock);
    if (instance == nullptr)
    {
        gpu.releaseModel (index);
        log ("configure: createInstance failed");
        return false;
    }

    log ("configure: OK key=%d D=%d dyn=%d %s minBlock=%d streams=%d maxBlock=%d depth=%d device=%s", (int) modelKey,
         config.D, (int) config.tensors.size(), config.isStatic ? "static" : "hypernet", minBlock, streamCount, maxBlock,
         depth, gpu.deviceDescription().c_str());

    configured->config = config;
    configured->modelIndex = index;
    configured->instance = std::move (instance);
    key = modelKey;
    streams.store (streamCount, std::memory_order_relaxed);
    ioChannels = config.ioChannels;

    missPolicy.restart();
    lastCallNs = 0;
    callTimeIndex = 0;
    callTimeCount = 0;
    timeInProcessNs = 0;
    autoSync = false;
    effectiveSync = hostSynchronous;

    configured->instance->setSynchronous (effectiveSync, syncWaitLimitMs);
    configured->instance->setDepth (std::clamp (depth, 1, 2));

    tensorFloatCounts.clear();
    for (const auto& t : config.tensors)
        tensorFloatCounts.push_back ((uint64_t) t.floatCount);
    configuredFlag.store (true, std::memory_order_relaxed);
    return true;
}

void GpuEngineClient::release()
{
    configuredFlag.store (false, std::memory_order_relaxed);
    configured->instance.reset();
    if (configured->modelIndex >= 0)
    {
        engine().releaseModel (configured->modelIndex);
        configured->modelIndex = -1;
    }
    streams.store (0, std::memory_order_relaxed);
    ioChannels = 0;
    missPolicy.clearDegraded();
}

bool GpuEngineClient::updateWeights (const float* const* tensors, const uint64_t* floatCounts, int count)
{
    if (configured->instance == nullptr)
        return false;
    if (configured->config.isStatic)
        return true;
    if (count < 0 || (size_t) count != tensorFloatCounts.size())
    {
        log ("updateWeights: %d tensors, model expects %zu", count, tensorFloatCounts.size());
        return false;
    }
    if (tensors == nullptr || floatCounts == nullptr)
        return false;
    for (int i = 0; i < count; ++i)
    {
        if (floatCounts[i] != tensorFloatCounts[(size_t) i] || tensors[i] == nullptr)
        {
            log ("updateWeights: tensor %d has %llu floats, model expects %llu", i, (unsigned long long) floatCounts[i],
                 (unsigned long long) tensorFloatCounts[(size_t) i]);
            return false;
        }
    }
    return configured->instance->updateWeights (tensors, floatCounts, count);
}

bool GpuEngineClient::weightsRefused() const noexcept
{
    return configured->instance != nullptr && configured->instance->weightsRefused();
}

void GpuEngineClient::setPipelineDepth (int depthToUse)
{
    depth = std::clamp (depthToUse, 1, 2);
    if (configured->instance != nullptr)
        configured->instance->setDepth (depth);
    log ("setPipelineDepth: %d", depth);
}

void GpuEngineClient::setSampleRate (double rate)
{
    sampleRate = rate;
    engine().setSampleRate (rate);
}

void GpuEngineClient::pushSynchronous()
{
    if (configured->instance != nullptr)
        configured->instance->setSynchronous (effectiveSync, syncWaitLimitMs);
}

void GpuEngineClient::setSynchronous (bool hostIsOffline)
{
    hostSynchronous = hostIsOffline;
    effectiveSync = hostIsOffline || autoSync;
    pushSynchronous();
    log ("setSynchronous: %d", hostIsOffline ? 1 : 0);
}

// ---- per block -------------------------------------------------------------------------------

void GpuEngineClient::retryAfterBackoff()
{
    const double waited = missPolicy.currentBackoffMs();
    missPolicy.advanceBackoff();
    log ("process #%llu: auto-retry after %.0f ms on the CPU (next back-off %.0f ms)", (unsigned long long) callCount,
         waited, missPolicy.currentBackoffMs());
    reset();
}

bool GpuEngineClient::tryAutoRetry()
{
    if (configured->instance == nullptr || ! missPolicy.isDegraded() || ! missPolicy.backoffElapsed())
        return false;
    retryAfterBackoff();
    return true;
}

void GpuEngineClient::trackCallTiming (int length)
{
    const uint64_t t = clockNs() - timeInProcessNs;
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double periodMs = (double) length * 1000.0 / rate;

    if (hostSynchronous)
    {
        lastCallNs = t;
        callTimeIndex = 0;
        callTimeCount = 0;
        if (! effectiveSync)
        {
            effectiveSync = true;
            pushSynchronous();
        }
        return;
    }

    if (lastCallNs != 0 && t > lastCallNs)
    {
        const double gap = toMs (t - lastCallNs);
        if (gap > idleGapMs && gap > 4.0 * periodMs)
        {
            idleGap = true;
            callTimeIndex = 0;
            callTimeCount = 0;
            if (! missPolicy.isDegraded())
            {
                missPolicy.restart();
                log ("process #%llu: idle gap %.0f ms -> grace rearmed (L=%d)", (unsigned long long) callCount, gap, length);
            }
        }
    }

    lastCallNs = t;
    callTimes[callTimeIndex] = t;
    callTimeIndex = (callTimeIndex + 1) % 8;
    callTimeCount = std::min (callTimeCount + 1, 8);

    if (callTimeCount == 8)
    {
        const uint64_t oldest = callTimes[callTimeIndex];
        const double ratio = toMs (t > oldest ? t - oldest : 0) / (7.0 * periodMs);
        if (autoSync && ratio > 0.9)
        {
            autoSync = false;
            log ("auto-sync %s (L=%d, period %.2f ms)", "OFF", length, periodMs);
        }
        else if (! autoSync && ratio < 0.5)
        {
            autoSync = true;
            log ("auto-sync %s (L=%d, period %.2f ms)", "ON", length, periodMs);
        }
    }

    if (autoSync != effectiveSync)
    {
        effectiveSync = autoSync;
        pushSynchronous();
    }
}

bool GpuEngineClient::process (float* const* inputs, float* const* outputs, int numSamples)
{
    GpuInstance* instance = configured->instance.get();
    if (instance == nullptr)
        return false;

    if (missPolicy.isDegraded())
    {
        if (! missPolicy.backoffElapsed())
            return false;
        retryAfterBackoff();
    }

    trackCallTiming (numSamples);

    const uint64_t before = clockNs();
    const bool ok = instance->process (inputs, outputs, numSamples);
    const uint64_t after = clockNs();
    timeInProcessNs += after > before ? after - before : 0;
    ++callCount;

    const GpuMissPolicy::CallRecord call = missPolicy.record (ok, effectiveSync);
    switch (call.verdict)
    {
        case GpuMissPolicy::Verdict::hit:
            break;
        case GpuMissPolicy::Verdict::countedMiss:
            log ("process #%llu: miss (CPU for this block, %d/%d in window, L=%d)", (unsigned long long) callCount,
                 call.missesInWindow, GpuMissPolicy::windowCalls, numSamples);
            break;
        case GpuMissPolicy::Verdict::degraded:
            log ("process #%llu: persistent underruns (%d of the last %d calls) -> degraded (L=%d), auto-retry in %.0f ms",
                 (unsigned long long) callCount, call.missesInWindow, GpuMissPolicy::windowCalls, numSamples,
                 missPolicy.currentBackoffMs());
            break;
        case GpuMissPolicy::Verdict::graceMiss:
            log ("process #%llu: miss (grace %d left, CPU for this block, L=%d)", (unsigned long long) callCount, call.graceLeft,
                 numSamples);
            break;
        case GpuMissPolicy::Verdict::synchronousMiss:
            if (instance->submittedCount() > (uint64_t) std::max (depth, 1))
                log ("process #%llu: worker made no progress for %.0f s in synchronous mode (CPU for this block, no degrade, L=%d)",
                     (unsigned long long) callCount, syncWaitLimitMs / 1000.0, numSamples);
            break;
    }

    if (callCount % 100 == 1)
        log ("process #%llu L=%d ok=%d in[0]=%.3g out[0]=%.3g", (unsigned long long) callCount, numSamples, ok ? 1 : 0,
             (double) inputs[0][0], (double) outputs[0][0]);
    return ok;
}

// ---- state hand-over and resets ----------------------------------------------------------------

bool GpuEngineClient::copyStateAfter (uint64_t sequence, float* destination, WaitLimit wait, double* microsOut)
{
    GpuInstance* instance = configured->instance.get();
    if (instance == nullptr)
        return false;
    double micros = 0.0;
    const bool ok = instance->copyStateAfter (sequence, destination, wait, &micros);
    if (microsOut != nullptr)
        *microsOut = micros;
    log ("copyStateAfter #%llu: %s (%.0f us, mode %s)", (unsigned long long) sequence, ok ? "ok" : "unavailable", micros,
         engine().hostCopyMode() ? "host" : "device");
    return ok;
}

void GpuEngineClient::resetFromCpuState (const float* state)
{
    log ("reset (from CPU state)");
    if (configured->instance != nullptr)
        configured->instance->requestResetFromState (state);
    missPolicy.restart();
}

void GpuEngineClient::reset()
{
    log ("reset");
    if (configured->instance != nullptr)
        configured->instance->requestReset();
    missPolicy.restart();
}

void GpuEngineClient::resetBackoffAndState()
{
    missPolicy.resetBackoff();
    reset();
}

// ---- queries ---------------------------------------------------------------------------------

GpuEngineClient::Status GpuEngineClient::status() const
{
    if (! engine().hasBackend())
        return Status::noBackend;
    if (! isConfigured())
        return Status::notConfigured;
    return missPolicy.isDegraded() ? Status::degraded : Status::running;
}

uint64_t GpuEngineClient::discontinuitySeq() const noexcept
{
    return configured->instance != nullptr ? configured->instance->discontinuitySeq() : 0;
}

uint64_t GpuEngineClient::requestedSeq() const noexcept
{
    return configured->instance != nullptr ? configured->instance->requestedSeq() : 0;
}

uint64_t GpuEngineClient::stateFloatsPerStream() const noexcept
{
    return configured->instance != nullptr ? (uint64_t) configured->instance->stateFloatsPerStream() : 0;
}

int GpuEngineClient::streamCount() const noexcept
{
    return configured->instance != nullptr ? configured->instance->streamCount() : 0;
}

const ModelConfig& GpuEngineClient::modelConfig() const noexcept
{
    return configured->config;
}

} // namespace quillfen::gpu
