#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The last few model input blocks the GPU path was given. The GPU's output lags its input by
    the pipeline depth, so whenever the CPU stands in for the GPU it computes the block `depth`
    pushes back (and catches its state up over the ones before), and the silence gate follows
    that aligned block rather than the newest one.

    Threads: `allocate` on the host thread between audio callbacks (allocates); everything else
    on the audio thread, under the engine mutex, except `clear` which the block-size watcher also
    calls without it (no other thread touches the history). */
class GpuInputHistory
{
public:
    /** Deep enough for the deepest pipeline (2) plus the two catch-up blocks before it. */
    static constexpr int slots = 5;

    /** Zeroed slots of the longest model block, and the planar scratch for two streams. */
    void allocate();
    /** Every slot zero; the next push lands in slot 1. */
    void clear() noexcept;
    /** Whether blocks of `n` frames fit (false before `allocate`). */
    bool isReady (int n) const noexcept;

    /** Records the newest block (`right` only read for two streams). */
    void push (const float* left, const float* right, int n, bool stereo) noexcept;
    /** The block pushed `back` pushes ago (0 = newest), one stream. */
    const float* left (int back) const noexcept { return historyL[(std::size_t) slotBack (back)].data(); }
    const float* right (int back) const noexcept { return historyR[(std::size_t) slotBack (back)].data(); }
    /** That block as the CPU session's input: the left stream alone, or both planar (left then
        right, `n` frames each) in a scratch buffer valid until the next call. */
    const float* networkInput (int back, int n, bool stereo) noexcept;

private:
    friend struct test::EngineTestView;

    int slotBack (int back) const noexcept { return (index - back + 2 * slots) % slots; }

    std::array<std::vector<float>, slots> historyL, historyR;
    int index = 0;
    std::vector<float> scratch;
};

} // namespace aureline
