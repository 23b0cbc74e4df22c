#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/Housekeeping.h"
#include "tests/support/CapturingAlertSink.h"

using aureline::Housekeeping;
namespace test = aureline::test;

namespace
{
/** Work that writes down what a tick asked of it and can raise requests while it runs. */
struct RecordingWork final : Housekeeping::Work
{
    std::vector<std::string> calls;
    std::function<void (const std::string&)> during;

    void note (const std::string& what)
    {
        calls.push_back (what);
        if (during)
            during (what);
    }
    void dropFailedPair() override { note ("drop"); }
    void loadModelPair() override { note ("load"); }
    void reprimeCpuNetwork() override { note ("reprime"); }
    void recomputeWeights() override { note ("weights"); }
    void releaseRefusedGpuClient() override { note ("release"); }
};
} // namespace

// One tick serves the requests in a fixed order (a failed pair first, the observer last), and
// clears each after its work: a request raised again while its own work runs is served by that
// work, one for a later step is served in the same tick, one for an earlier step waits for the
// next tick.
TEST (Housekeeping, ATickServesTheRequestsInOrderAndClearsEachAfterItsWork)
{
    test::CapturingAlertSink alerts;
    struct Case
    {
        const char* what;
        bool reload, reprime, weights;
        std::function<void (Housekeeping&, const std::string&)> during;
        std::vector<std::string> firstTick;
        bool reloadAfter, reprimeAfter, weightsAfter;
    };
    const Case cases[] = {
        { "nothing asked", false, false, false, {}, { "drop", "release", "observer" }, false, false, false },
        { "everything asked", true, true, true, {}, { "drop", "load", "reprime", "weights", "release", "observer" }, false, false, false },
        { "asked again during its own work", true, true, false,
          [] (Housekeeping& h, const std::string& w) {
              if (w == "load")
                  h.requestReload();
              if (w == "reprime")
                  h.requestReprime();
          },
          { "drop", "load", "reprime", "release", "observer" }, false, false, false },
        { "a later step asked during an earlier one", true, false, false,
          [] (Housekeeping& h, const std::string& w) {
              if (w == "load")
              {
                  h.requestReprime();
                  h.requestWeights();
              }
          },
          { "drop", "load", "reprime", "weights", "release", "observer" }, false, false, false },
        { "an earlier step asked during a later one", false, false, true,
          [] (Housekeeping& h, const std::string& w) {
              if (w == "weights")
              {
                  h.requestReload();
                  h.requestReprime();
              }
          },
          { "drop", "weights", "release", "observer" }, true, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Housekeeping housekeeping;
        RecordingWork work;
        housekeeping.setTickObserver ([&] { work.calls.push_back ("observer"); });
        // A fresh engine loads the pair of its starting rate on its first tick.
        ASSERT_TRUE (housekeeping.isReloadRequested());
        if (! c.reload)
            housekeeping.tick (work);
        work.calls.clear();
        if (c.reprime)
            housekeeping.requestReprime();
        if (c.weights)
            housekeeping.requestWeights();
        if (c.during)
            work.during = [&] (const std::string& w) { c.during (housekeeping, w); };

        housekeeping.tick (work);
        EXPECT_EQ (work.calls, c.firstTick);
        EXPECT_EQ (housekeeping.isReloadRequested(), c.reloadAfter);
        EXPECT_EQ (housekeeping.isReprimeRequested(), c.reprimeAfter);
        EXPECT_EQ (housekeeping.isWeightsRequested(), c.weightsAfter);
        EXPECT_EQ (housekeeping.isWorkPending(), c.reloadAfter || c.reprimeAfter || c.weightsAfter);
    }
    EXPECT_TRUE (alerts.take().empty());
}

// The unsupported-rate alert shows once; asked for again it stays asked for, unshown, until a
// successful load allows it again. Withdrawn before a tick (the host went back to a supported
// rate), it never shows.
TEST (Housekeeping, TheRateAlertShowsOnceUntilALoadAllowsItAgain)
{
    test::CapturingAlertSink alerts;
    Housekeeping housekeeping;
    RecordingWork work;

    housekeeping.requestRateAlert();
    housekeeping.withdrawRateAlert();
    housekeeping.tick (work);
    EXPECT_TRUE (alerts.take().empty());

    housekeeping.requestRateAlert();
    housekeeping.tick (work);
    const auto shown = alerts.take();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (shown[0].title, "Unsupported sampling rate!");
    EXPECT_EQ (shown[0].message, "AURELINE does not support this sampling rate.");
    EXPECT_FALSE (housekeeping.isRateAlertRequested());

    housekeeping.requestRateAlert();
    housekeeping.tick (work);
    housekeeping.tick (work);
    EXPECT_TRUE (alerts.take().empty());
    EXPECT_TRUE (housekeeping.isRateAlertRequested());

    housekeeping.allowRateAlertAgain();
    housekeeping.tick (work);
    EXPECT_EQ (alerts.take().size(), 1u);
    EXPECT_FALSE (housekeeping.isRateAlertRequested());
}

// A load or re-prime asks the audio thread once to start its streams afresh; a preparation,
// which starts them itself, drops a request nobody took.
TEST (Housekeeping, AStreamResetIsTakenOnceAndAPreparationDropsIt)
{
    Housekeeping housekeeping;
    EXPECT_FALSE (housekeeping.takeStreamReset());
    housekeeping.requestStreamReset();
    EXPECT_TRUE (housekeeping.takeStreamReset());
    EXPECT_FALSE (housekeeping.takeStreamReset());
    housekeeping.requestStreamReset();
    housekeeping.dropStreamReset();
    EXPECT_FALSE (housekeeping.takeStreamReset());
}

// Offline, a block waits until the thread has served the work: while the work runs the wait goes
// on, and it ends with the work. Without a running thread there is nothing to wait for.
TEST (Housekeeping, TheOfflineWaitEndsWhenTheWorkIsServed)
{
    // The first load holds until the test lets it go.
    struct HeldWork final : Housekeeping::Work
    {
        std::promise<void> loading, releaseLoad;
        std::shared_future<void> release = releaseLoad.get_future().share();
        std::atomic<int> loads { 0 }, weights { 0 };
        void dropFailedPair() override {}
        void loadModelPair() override
        {
            if (loads++ == 0)
            {
                loading.set_value();
                release.wait();
            }
        }
        void reprimeCpuNetwork() override {}
        void recomputeWeights() override { ++weights; }
        void releaseRefusedGpuClient() override {}
        void letLoadGo()
        {
            if (release.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
                releaseLoad.set_value();
        }
        ~HeldWork() override { letLoadGo(); }
    } work;
    auto loading = work.loading.get_future();

    // Declared after the work, so its thread is gone before the work is.
    Housekeeping housekeeping;
    ASSERT_TRUE (housekeeping.isWorkPending());
    EXPECT_FALSE (housekeeping.waitUntilServed());

    housekeeping.start (work);
    ASSERT_EQ (loading.wait_for (std::chrono::seconds (60)), std::future_status::ready);
    auto waited = std::async (std::launch::async, [&] { return housekeeping.waitUntilServed(); });
    EXPECT_EQ (waited.wait_for (std::chrono::milliseconds (100)), std::future_status::timeout) << "the wait ended during the load";
    work.letLoadGo();
    ASSERT_EQ (waited.wait_for (std::chrono::seconds (60)), std::future_status::ready);
    EXPECT_TRUE (waited.get());
    EXPECT_FALSE (housekeeping.isWorkPending());

    housekeeping.requestWeights();
    EXPECT_TRUE (housekeeping.waitUntilServed());
    EXPECT_EQ (work.weights.load(), 1);

    housekeeping.stop();
    housekeeping.requestWeights();
    EXPECT_FALSE (housekeeping.waitUntilServed());
}
