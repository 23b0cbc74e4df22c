#include "core/engine/NetworkStatePacking.h"

#include <algorithm>

#include "core/inference/AudioNetSession.h"

namespace aureline
{

using quillfen::gpu::kLayerCount;
using quillfen::gpu::ModelConfig;

int64_t SessionStateTensors::batchSize() const noexcept
{
    return session.getBatchSize();
}

int64_t SessionStateTensors::floatsOf (int t) const noexcept
{
    // State inputs come first in the graph's inputs.
    if (t < 0 || t >= session.getStateCount())
        return 0;
    return session.getInputElementCount ((size_t) t);
}

bool SessionStateTensors::read (int t, float* destination) const noexcept
{
    return session.getStateOutput (t, destination);
}

bool SessionStateTensors::write (int t, const float* source) noexcept
{
    return session.setStateInput (t, source);
}

namespace
{
    /** Every layer that has a state tensor fits the packed run and the session's tensor. */
    bool layoutFits (const ModelConfig& config, int streams, uint64_t floatsPerStream, const StateTensors& tensors,
                     size_t bufferFloats, const std::vector<float>& scratch) noexcept
    {
        if (streams <= 0 || floatsPerStream == 0 || bufferFloats < (size_t) streams * floatsPerStream
            || tensors.batchSize() != streams)
            return false;
        for (int i = 0; i < kLayerCount; ++i)
        {
            const int t = config.stateInput[i];
            if (t < 0)
                continue;
            const auto layer = (uint64_t) config.layerStateFloats (i);
            const auto all = (uint64_t) streams * layer;
            if ((uint64_t) tensors.floatsOf (t) != all || scratch.size() < all
                || (uint64_t) config.layerStateOffset (i) + layer > floatsPerStream)
                return false;
        }
        return true;
    }
} // namespace

bool packNetworkState (const ModelConfig& config, int streams, uint64_t floatsPerStream, const StateTensors& tensors,
                       float* destination, size_t destinationFloats, std::vector<float>& scratch) noexcept
{
    if (destination == nullptr || ! layoutFits (config, streams, floatsPerStream, tensors, destinationFloats, scratch))
        return false;
    for (int i = 0; i < kLayerCount; ++i)
    {
        const int t = config.stateInput[i];
        const auto layer = (size_t) config.layerStateFloats (i);
        if (t < 0 || layer == 0)
            continue;
        if (! tensors.read (t, scratch.data()))
            return false;
        const auto offset = (size_t) config.layerStateOffset (i);
        for (size_t s = 0; s < (size_t) streams; ++s)
            std::copy_n (scratch.data() + s * layer, layer, destination + s * floatsPerStream + offset);
    }
    return true;
}

bool unpackNetworkState (const ModelConfig& config, int streams, uint64_t floatsPerStream, StateTensors& tensors,
                         const float* source, size_t sourceFloats, std::vector<float>& scratch) noexcept
{
    if (source == nullptr || ! layoutFits (config, streams, floatsPerStream, tensors, sourceFloats, scratch))
        return false;
    for (int i = 0; i < kLayerCount; ++i)
    {
        const int t = config.stateInput[i];
        const auto layer = (size_t) config.layerStateFloats (i);
        if (t < 0 || layer == 0)
            continue;
        const auto offset = (size_t) config.layerStateOffset (i);
        for (size_t s = 0; s < (size_t) streams; ++s)
            std::copy_n (source + s * floatsPerStream + offset, layer, scratch.data() + s * layer);
        if (! tensors.write (t, scratch.data()))
            return false;
    }
    return true;
}

} // namespace aureline
