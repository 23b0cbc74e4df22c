/*
 * Keeps a ring of the last five input blocks per stream, each slot sized for the longest model
 * block. `push` advances `index` before writing, so `index` always names the newest slot and
 * `slotBack` counts back from it. `networkInput` lays a stereo block out planar in `scratch` for
 * the CPU session.
 */
#include "core/engine/gpu/GpuInputHistory.h"

#include <algorithm>

#include "core/engine/EngineLimits.h"

namespace aureline
{

void GpuInputHistory::allocate()
{
    scratch.assign (2 * (size_t) maxModelBlock, 0.0f);
    for (size_t i = 0; i < historyL.size(); ++i)
    {
        historyL[i].assign ((size_t) maxModelBlock, 0.0f);
        historyR[i].assign ((size_t) maxModelBlock, 0.0f);
    }
    index = 0;
}

void GpuInputHistory::clear() noexcept
{
    for (size_t i = 0; i < historyL.size(); ++i)
    {
        std::fill (historyL[i].begin(), historyL[i].end(), 0.0f);
        std::fill (historyR[i].begin(), historyR[i].end(), 0.0f);
    }
    index = 0;
}

bool GpuInputHistory::isReady (int n) const noexcept
{
    const auto slot = (size_t) maxModelBlock;
    return n <= maxModelBlock && historyL[0].size() >= slot && scratch.size() >= 2 * slot;
}

void GpuInputHistory::push (const float* inLeft, const float* inRight, int n, bool stereo) noexcept
{
    // From index 4 the next push wraps to slot 0; after `clear` it lands in slot 1.
    index = (index + 1) % slots;
    std::copy (inLeft, inLeft + n, historyL[(size_t) index].begin());
    if (stereo)
        std::copy (inRight, inRight + n, historyR[(size_t) index].begin());
}

const float* GpuInputHistory::networkInput (int back, int n, bool stereo) noexcept
{
    const int slot = slotBack (back);
    const auto& l = historyL[(size_t) slot];
    if (! stereo)
        return l.data();
    const auto& r = historyR[(size_t) slot];
    // Right follows left at offset n, e.g. n of 512 puts right at scratch[512].
    std::copy (l.begin(), l.begin() + n, scratch.begin());
    std::copy (r.begin(), r.begin() + n, scratch.begin() + n);
    return scratch.data();
}

} // namespace aureline
