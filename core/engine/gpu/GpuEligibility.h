#pragma once

#include <atomic>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** Whether a preparation lets the GPU path be used at all: no resampling (the GPU runs at the
    model rate on the host's own blocks), a host block the GPU can take, and a GPU back end. Also
    the largest block the GPU instance is made for.

    Threads: `prepare` on the host thread between audio callbacks; the queries from any thread. */
class GpuEligibility
{
public:
    /** 256 to 4096 samples, a multiple of 256. */
    static bool isValidGpuBlockSize (int block) noexcept;

    /** Decides for a preparation with host blocks of at most `maximumBlockSize`; returns the
        verdict. An ineligible preparation keeps the previous largest GPU block. */
    bool prepare (int maximumBlockSize, bool resampling, bool backendAvailable) noexcept;

    bool isEligible() const noexcept { return eligible.load (std::memory_order_relaxed); }
    /** The host's maximum block of the last preparation. */
    int getPreparedBlockSize() const noexcept { return preparedBlockSize; }
    /** The largest block the GPU instance is configured for. */
    int getMaxGpuBlock() const noexcept { return maxGpuBlock.load (std::memory_order_relaxed); }

private:
    friend struct test::EngineTestView;

    std::atomic<bool> eligible { false };
    int preparedBlockSize = 0;
    std::atomic<int> maxGpuBlock { 4096 };
};

} // namespace aureline
