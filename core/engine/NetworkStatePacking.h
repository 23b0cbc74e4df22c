#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/model/ModelConfig.h"

namespace aureline
{

class AudioNetSession;

/** The recurrent state tensors of a CPU network, as packing sees them: tensor t holds
    batch x (its per-stream floats), stream after stream. */
class StateTensors
{
public:
    virtual ~StateTensors() = default;
    virtual int64_t batchSize() const noexcept = 0;
    /** Floats of tensor t over all streams; 0 for a tensor the network does not have. */
    virtual int64_t floatsOf (int t) const noexcept = 0;
    virtual bool read (int t, float* destination) const noexcept = 0;
    virtual bool write (int t, const float* source) noexcept = 0;
};

/** The state tensors of an audio-network session. */
class SessionStateTensors final : public StateTensors
{
public:
    explicit SessionStateTensors (AudioNetSession& sessionToUse) noexcept : session (sessionToUse) {}
    int64_t batchSize() const noexcept override;
    int64_t floatsOf (int t) const noexcept override;
    bool read (int t, float* destination) const noexcept override;
    bool write (int t, const float* source) noexcept override;

private:
    AudioNetSession& session;
};

/** The network state exchanged between the CPU session and the GPU instance: per stream a run
    of `floatsPerStream` floats; within it, for each layer in slot order that keeps a history
    (present, kernel k > 1), in-channels x (k - 1) floats, channel after channel, oldest frame
    first. Layers without history take no room but the slots still count in the order.

    Both directions check every layer before touching anything, so a refusal (buffer too small,
    batch other than `streams`, a state tensor of the wrong size, scratch too small) leaves the
    destination and the session as they were. No allocation: `scratch` holds one layer's state
    over all streams. */
bool packNetworkState (const quillfen::gpu::ModelConfig& config, int streams, uint64_t floatsPerStream,
                       const StateTensors& tensors, float* destination, size_t destinationFloats,
                       std::vector<float>& scratch) noexcept;
bool unpackNetworkState (const quillfen::gpu::ModelConfig& config, int streams, uint64_t floatsPerStream,
                         StateTensors& tensors, const float* source, size_t sourceFloats,
                         std::vector<float>& scratch) noexcept;

} // namespace aureline
