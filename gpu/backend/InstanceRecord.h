#pragma once

#include <atomic>
#include <cstdint>

namespace quillfen::gpu
{

/** What every back end keeps of an instance besides its state buffers: its model, its streams,
    n (the batches it completed, see Backend) and its two per-call weight buffers, one in use and
    one that receives the next upload. `Buffer` is the back end's handle of one device buffer.
    A back end's instance record derives from it and adds its state ring. */
template <typename Buffer>
struct InstanceRecord
{
    int32_t modelIndex = -1;
    int32_t streams = 0;
    std::atomic<uint64_t> blocksDone { 0 }; // n; read without the back end's mutex
    Buffer weights[2] {};
    int32_t activeWeights = 0;
    bool weightSwapPending = false; // weights[1 - activeWeights] holds a newer upload

    /** The buffer the next upload writes. Under the back end's mutex. */
    Buffer& inactiveWeights() noexcept { return weights[1 - activeWeights]; }

    /** A newer upload, if there is one, becomes the weights in use. Under the back end's mutex,
        never while a batch of the instance runs. */
    void useStagedWeights() noexcept
    {
        if (weightSwapPending)
        {
            weightSwapPending = false;
            activeWeights = 1 - activeWeights;
        }
    }

    /** The weights this instance's batch runs with: a newer upload is taken at the start of the
        instance's own batch (not used up by a batch of other instances, nor lost to a batch that
        is refused before it starts). Under the back end's mutex. */
    const Buffer& takeWeightsForBatch() noexcept
    {
        useStagedWeights();
        return weights[activeWeights];
    }
};

} // namespace quillfen::gpu
