#pragma once

// Holds a GPU back end's batches on the test's word, so that a test decides which blocks come
// back late however slowly it runs. The back end calls `waitAt` at both points of each batch;
// the batch waits at the point the hold names until the hold is lifted.

#include <condition_variable>
#include <mutex>

namespace aureline::test
{

class BatchHold
{
public:
    /** Where a held batch waits: before it computes, or once it has computed (its instances'
        states written and their batch counts advanced) before it returns to the scheduler. */
    enum class Point
    {
        beforeComputing,
        afterComputing
    };

    /** While on, every batch waits at `point`. Lift every hold before the engine is destroyed. */
    void set (bool on, Point where = Point::beforeComputing)
    {
        {
            const std::lock_guard<std::mutex> guard (mutex);
            holding = on;
            point = where;
        }
        if (! on)
            released.notify_all();
    }

    /** Batches waiting in the hold now. */
    int held() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return waiting;
    }

    /** Called by the batch at `where`. */
    void waitAt (Point where)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! holding || point != where)
            return;
        ++waiting;
        released.wait (lock, [this] { return ! holding; });
        --waiting;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    Point point = Point::beforeComputing;
    int waiting = 0;
};

} // namespace aureline::test
