#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/engine/PeriodicWorker.h"

using aureline::PeriodicWorker;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace
{
    template <typename Condition>
    bool waitFor (Condition condition, std::chrono::milliseconds limit = 20000ms)
    {
        const auto deadline = Clock::now() + limit;
        while (! condition())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (1ms);
        }
        return true;
    }
} // namespace

// The first call comes at once; each later one a full interval after the previous call ended,
// so a slow call pushes the next one back instead of calls piling up.
TEST (PeriodicWorker, IntervalRunsFromTheEndOfEachCall)
{
    {
        // With an interval of an hour, a first call that waited for the interval would not come.
        std::atomic<int> count { 0 };
        PeriodicWorker worker;
        worker.start ([&] { ++count; }, std::chrono::hours (1));
        EXPECT_TRUE (waitFor ([&] { return count.load() == 1; })) << "the first call waited";
    }

    // The gaps are waits the worker makes (at least the interval, longer on a busy machine).
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;

    PeriodicWorker worker;
    worker.start ([&] {
        const auto begin = Clock::now();
        std::this_thread::sleep_for (150ms); // a slow call
        const std::lock_guard<std::mutex> guard (lock);
        calls.emplace_back (begin, Clock::now());
    });
    ASSERT_TRUE (waitFor ([&] {
        const std::lock_guard<std::mutex> guard (lock);
        return calls.size() >= 3;
    }));
    worker.stop();

    const std::lock_guard<std::mutex> guard (lock);
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE (calls[i].first - calls[i - 1].second, PeriodicWorker::defaultInterval) << i;
}

TEST (PeriodicWorker, StopJoinsAndNoCallFollows)
{
    std::atomic<int> count { 0 };
    {
        PeriodicWorker worker;
        worker.stop(); // never started: nothing to do
        worker.start ([&] { ++count; }, 1ms);
        ASSERT_TRUE (waitFor ([&] { return count.load() >= 5; }));
        worker.stop();
        EXPECT_FALSE (worker.isRunning());
        const int stopped = count.load();
        std::this_thread::sleep_for (20ms);
        EXPECT_EQ (count.load(), stopped);

        // The destructor stops a running worker just the same.
        worker.start ([&] { ++count; }, 1ms);
        ASSERT_TRUE (waitFor ([&] { return count.load() > stopped; }));
    }
    const int afterDestruction = count.load();
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (count.load(), afterDestruction);
}

// Starting again replaces the running thread: the old function is never called afterwards.
TEST (PeriodicWorker, StartReplacesARunningThread)
{
    std::atomic<int> first { 0 }, second { 0 };
    PeriodicWorker worker;
    worker.start ([&] { ++first; }, 1ms);
    ASSERT_TRUE (waitFor ([&] { return first.load() > 0; }));
    worker.start ([&] { ++second; }, 1ms);
    const int firstAtRestart = first.load();
    ASSERT_TRUE (waitFor ([&] { return second.load() >= 3; }));
    EXPECT_EQ (first.load(), firstAtRestart);
}

// Its own thread cannot join itself: stop from inside the function reports a resource deadlock
// and ends the loop after that call; the owner's stop then joins as usual.
TEST (PeriodicWorker, StopFromItsOwnThreadReportsDeadlockWithoutJoining)
{
    PeriodicWorker worker;
    std::atomic<int> calls { 0 };
    std::atomic<bool> reported { false };
    worker.start ([&] {
        ++calls;
        try
        {
            worker.stop();
        }
        catch (const std::system_error& e)
        {
            reported = e.code() == std::errc::resource_deadlock_would_occur;
        }
    }, 1ms);
    ASSERT_TRUE (waitFor ([&] { return calls.load() > 0; }));
    // The report comes from the call in flight, however slow the machine; a further call would
    // have had many periods to happen by then.
    EXPECT_TRUE (waitFor ([&] { return reported.load(); }));
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (calls.load(), 1);
    worker.stop();
}
