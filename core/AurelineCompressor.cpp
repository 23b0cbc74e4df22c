#include "core/AurelineCompressor.h"

#include <cmath>

namespace aureline
{

// Skeleton: passes the signal through untouched and never becomes ready; the engine proper
// replaces these bodies.
AurelineCompressor::AurelineCompressor() = default;
AurelineCompressor::~AurelineCompressor() = default;

bool AurelineCompressor::buildResourcePaths (const std::string& base)
{
    static const char* const names[16] = { "common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel",
                                           "common3", "tableL", "common4", "styleL", "sec3", "paramIn", "sec4", "paramOut" };
    const auto folder = base + "/../Resources";
    for (size_t i = 0; i < resourcePaths.size(); ++i)
        resourcePaths[i] = folder + "/" + names[i] + ".rsc";
    return true;
}

void AurelineCompressor::allocateBuffers() {}
void AurelineCompressor::startHousekeeping() {}
void AurelineCompressor::resetPipelineDepth() { pipelineDepth = 2; }

void AurelineCompressor::setGain (float value)
{
    const float held = conditioningGain.load (std::memory_order_relaxed);
    if (! (value == held))
    {
        conditioningGain.store (value, std::memory_order_relaxed);
        weightsRequested = true;
    }
}

void AurelineCompressor::setDualMono (bool on)
{
    dualMono = on;
    if (stereoInput.load (std::memory_order_relaxed))
        reprimeRequested = true;
}

void AurelineCompressor::setQuality (float value)
{
    if (! (value == quality.load()))
    {
        quality = value;
        reloadRequested = true;
    }
}

void AurelineCompressor::setAutoGainEnabled (bool on)
{
    if (on && ! autoGainEnabled.load())
        autoGainJustEnabled = true;
    autoGainEnabled = on;
}

void AurelineCompressor::setAutoGainMode (float value)
{
    const long rounded = std::isfinite (value) ? std::lround (value) : 2;
    autoGainMode = (int) juce::jlimit (0L, 2L, rounded);
}

void AurelineCompressor::setSynchronous (bool on) { synchronous = on; }
void AurelineCompressor::prepare (double sampleRate, int maximumBlockSize, int)
{
    hostRate = sampleRate;
    preparedBlockSize = maximumBlockSize;
}

void AurelineCompressor::reset() {}
void AurelineCompressor::process (juce::AudioBuffer<float>&, double) {}
void AurelineCompressor::processResampled (juce::AudioBuffer<float>&, double) {}

int AurelineCompressor::getLatencySamples() const { return baseLatency; }
int AurelineCompressor::getMaxLatencySamples() const { return baseLatency; }
bool AurelineCompressor::isReady() const { return false; }
bool AurelineCompressor::isGpuStartupActive() const { return false; }
EngineStatus AurelineCompressor::getEngineStatus() const { return engineStatusNoBackend; }
bool AurelineCompressor::isGpuEnabled() const { return gpuEnabled != 0; }
int AurelineCompressor::setGpuEnabled (bool on) { return gpuEnabled.exchange (on ? 1 : 0); }

} // namespace aureline
