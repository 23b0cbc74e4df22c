#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/gpu/GpuBlockSizeWatcher.h"
#include "tests/support/EngineTestView.h"

// The watcher alone, by a hand-moved clock: when the GPU path goes off and on as the host's
// block size moves, and when the lockouts against restless hosts start and end.

using aureline::GpuBlockSizeWatcher;
using View = aureline::test::EngineTestView;

namespace
{
    constexpr double rate = 48000.0;
    constexpr uint64_t ms = 1000000ull;

    struct Rig
    {
        uint64_t nowNs = 1000 * ms;
        GpuBlockSizeWatcher watcher { [this] { return nowNs; } };
        GpuBlockSizeWatcher::Verdict block (int n, bool configured = true)
        {
            const auto v = watcher.watch (n, rate, configured, 1024);
            if (v.adopt != 0)
                watcher.adopt (v.adopt);
            nowNs += (uint64_t) ((double) n / rate * 1e9);
            return v;
        }
    };
}

TEST (GpuBlockSizeWatcher, LeavesAtOnceAdoptsAfterFourRepeatsAndLocksOutAHostThatMovesAgainSoon)
{
    struct Step
    {
        const char* what;
        int n, repeats;
        int adopted; // on the last of the repeats
        bool left, allowed, lockout;
    };
    const std::vector<Step> steps {
        { "the prepared size runs", 1024, 10, 0, false, true, false },
        // Right after a preparation a change is not held against the host.
        { "a new size leaves the path", 512, 1, 0, true, false, false },
        // The block that left does not count towards the new size.
        { "three repeats are not enough", 512, 3, 0, false, false, false },
        { "the fourth adopts it", 512, 1, 512, false, true, false },
        // Within 10 s of starting on 512: the host is restless, the path stays off.
        { "moving again soon leaves and locks out", 1024, 1, 0, true, false, true },
        { "no size is adopted while locked out", 256, 8, 0, false, false, true },
        { "nor the GPU size itself", 512, 8, 0, false, false, true },
    };
    Rig rig;
    rig.watcher.prepare (rate, 1024, 2, false, true);
    for (const auto& s : steps)
    {
        GpuBlockSizeWatcher::Verdict v;
        bool anyLeft = false;
        for (int k = 0; k < s.repeats; ++k)
        {
            v = rig.block (s.n);
            anyLeft = anyLeft || v.leftGpuPath;
        }
        EXPECT_EQ (v.adopt, s.adopted) << s.what;
        EXPECT_EQ (anyLeft, s.left) << s.what;
        EXPECT_EQ (rig.watcher.isAllowed(), s.allowed) << s.what;
        EXPECT_EQ (rig.watcher.isBlockSizeLockedOut(), s.lockout) << s.what;
    }
}

TEST (GpuBlockSizeWatcher, AdoptsOnlySizesTheGpuTakesUpToThePreparedMaximumWithAnInstance)
{
    struct Case
    {
        const char* what;
        int n;
        bool configured;
        int adopted;
    };
    for (const auto& c : { Case { "a valid smaller size", 256, true, 256 }, Case { "not a multiple of 256", 480, true, 0 },
                           Case { "above the prepared maximum", 2048, true, 0 }, Case { "no GPU instance", 256, false, 0 } })
    {
        Rig rig;
        rig.watcher.prepare (rate, 1024, 2, false, true);
        rig.block (c.n, c.configured); // leaves the path
        int adopted = 0;
        for (int k = 0; k < 6 && adopted == 0; ++k)
            adopted = rig.block (c.n, c.configured).adopt;
        EXPECT_EQ (adopted, c.adopted) << c.what;
    }
}

TEST (GpuBlockSizeWatcher, ThreeQuickRePreparationsLockTheGpuOutUntilTheUserSwitchesItOnAgain)
{
    Rig rig;
    rig.watcher.prepare (rate, 1024, 2, false, true);
    rig.block (512); // the path goes off; a re-preparation within 1 s is quick
    for (int k = 1; k <= 3; ++k)
    {
        rig.nowNs += 100 * ms;
        const auto verdict = rig.watcher.prepare (rate, 1024, 2, true, true);
        EXPECT_TRUE (verdict.quick) << k;
        EXPECT_FALSE (rig.watcher.isAllowed()) << k;
        EXPECT_EQ (rig.watcher.isBlockSizeLockedOut(), k == 3) << k;
        // A preparation forgets the previous switch: the host settles on its size again (adopted
        // after four blocks), then leaves it, and the next preparation is quick again.
        for (int b = 0; b < 4; ++b)
            rig.block (1024);
        rig.block (512);
    }
    rig.watcher.liftPrepareLockout();
    EXPECT_FALSE (rig.watcher.isBlockSizeLockedOut());
    // A preparation with other settings is never quick, and allows the path again.
    rig.nowNs += 100 * ms;
    EXPECT_FALSE (rig.watcher.prepare (rate, 512, 2, true, true).quick);
    EXPECT_TRUE (rig.watcher.isAllowed());
}
