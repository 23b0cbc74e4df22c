// The scheduler thread of the GPU engine: it gathers the blocks that the instances submit,
// runs them grouped by model and block length through the back end, and publishes the results.

#include <algorithm>
#include <chrono>

#include "gpu/engine/GpuEngine.h"
#include "gpu/engine/GpuInstance.h"
#include "gpu/engine/GpuLog.h"
#include "platform/ThreadPriority.h"

namespace quillfen::gpu
{
namespace
{
    constexpr uint64_t kIdleAfterNs = 1000000000ull;   // no submit for this long: the process is idle
    constexpr uint64_t kIdleSleepNs = 100000000ull;    // the longest sleep while idle
    constexpr uint64_t kShortestSleepNs = 250000ull;
    constexpr uint64_t kLongestActiveSleepNs = 2000000ull;
    constexpr int kClaimTries = 4;

    double millis (uint64_t from, uint64_t to)
    {
        return to > from ? (double) (to - from) / 1.0e6 : 0.0;
    }

    std::chrono::nanoseconds untilTarget (uint64_t now, uint64_t target)
    {
        return std::chrono::nanoseconds (target > now ? (int64_t) (target - now) : 0);
    }
}

void GpuEngine::workerLoop()
{
    aureline::platform::raiseCurrentThreadToTimeCritical();
    uint64_t lastSeen = 0;
    while (running.load())
    {
        if (! sleepUntilSubmit (lastSeen))
            return;

        const bool logOn = GpuLog::isEnabled();
        const uint64_t passStart = now();
        const uint64_t submitAtStart = lastSubmitAnyNs.load();
        const char* why = "deadline";
        int notDue = 0;
        if (! gather (why, notDue, logOn))
            return;
        runPass (why, notDue, passStart, submitAtStart, logOn, lastSeen);
    }
}

bool GpuEngine::sleepUntilSubmit (uint64_t lastSeen)
{
    // Real-time submitters notify without a lock, so a notification can fall between the test
    // and the wait: the wait is bounded, short while instances are submitting.
    std::unique_lock<std::mutex> lock (wakeMutex);
    while (running.load() && submitCounter.load() == lastSeen)
    {
        const uint64_t t = now();
        const uint64_t last = lastSubmitAnyNs.load();
        const bool idle = last == 0 || t < last || t - last > kIdleAfterNs;
        workCondition.wait_for (lock, std::chrono::nanoseconds (idle ? kIdleSleepNs : activeSleepNs));
    }
    return running.load();
}

int32_t GpuEngine::shortestPendingLength()
{
    const std::lock_guard<std::mutex> guard (mutex);
    int32_t shortest = 0;
    for (const GpuInstance* i : instances)
    {
        const GpuInstance::StateWord word = i->stateWordValue();
        if (word.isEmpty())
            continue;
        const int32_t total = word.length();
        const int32_t blocks = std::max<int32_t> (1, word.blocks());
        const int32_t perBlock = total / blocks;
        if (shortest == 0 || perBlock < shortest)
            shortest = perBlock;
    }
    return shortest;
}

bool GpuEngine::gather (const char*& why, int& notDue, bool logOn)
{
    const uint64_t windowNs = gatherWindowMicros (shortestPendingLength(), sampleRate.load(), gatherFraction) * 1000;
    activeSleepNs = std::clamp (windowNs, kShortestSleepNs, kLongestActiveSleepNs);
    const uint64_t gatherDeadline = now() + windowNs;

    for (;;)
    {
        const uint64_t t = now();
        GatherScan scan;
        {
            const std::lock_guard<std::mutex> guard (mutex);
            views.clear();
            for (const GpuInstance* i : instances)
            {
                GatherView v;
                v.pending = ! i->stateWordValue().isEmpty();
                v.synchronous = i->synchronous.load();
                v.periodNs = i->periodNs.load();
                v.lastSubmitNs = i->lastSubmitNs.load();
                v.claimedLastPass = i->claimedLastPass;
                views.push_back (v);
            }
            scan = scanForGather (views.data(), views.size(), t, gatherDeadline);
        }
        notDue = scan.notDue;

        const uint64_t t2 = now();
        const GatherStep step = decideGather (scan, t2, lastSubmitAnyNs.load(), quietTimeUs);
        switch (step.decision)
        {
            case GatherDecision::claimSync:
                why = "sync";
                return true;
            case GatherDecision::claimAllIn:
                why = "allIn";
                return true;
            case GatherDecision::claimDeadline:
                why = "deadline";
                if (logOn)
                    logDeadline (t2);
                return true;
            case GatherDecision::wait:
                break;
        }

        std::unique_lock<std::mutex> lock (wakeMutex);
        const uint64_t seen = submitCounter.load();
        workCondition.wait_for (lock, untilTarget (now(), step.waitTarget),
                                [&] { return ! running.load() || submitCounter.load() != seen; });
        if (! running.load())
            return false;
    }
}

void GpuEngine::logDeadline (uint64_t t)
{
    const std::lock_guard<std::mutex> guard (mutex);
    for (const GpuInstance* i : instances)
    {
        const uint64_t period = i->periodNs.load();
        const uint64_t last = i->lastSubmitNs.load();
        if (! i->stateWordValue().isEmpty() || period == 0 || last == 0 || t < last || (double) (t - last) >= 2.5 * (double) period)
            continue;
        GpuLog::write ("  deadline: slot %d L=%d period %.2f ms, predicted %+.2f ms from now (last %.2f ms ago)",
                       i->backendId, i->lastLength.load(), (double) period / 1.0e6,
                       ((double) (last + period) - (double) t) / 1.0e6, millis (last, t));
    }
}

void GpuEngine::claimPending (uint64_t& firstLength, int& firstBlocks)
{
    claimed.clear();
    const uint64_t t = now();
    for (GpuInstance* i : instances)
    {
        const bool won = i->tryClaim (kClaimTries);
        i->claimedLastPass = won;
        if (! won)
            continue;

        const int slot = i->claimedWord().inputSlot();
        if (claimed.empty())
        {
            firstLength = (uint64_t) i->claimedWord().length();
            firstBlocks = i->claimedBlocks;
        }
        claimed.push_back (i);

        const uint64_t since = std::max (i->slotSubmitNs[slot - 1].load(), lastPassEndNs);
        if (t > since && t - since > longestGatherWait.load())
            longestGatherWait.store (t - since);
    }
}

bool GpuEngine::takeRequestsAndWeights()
{
    // Resets, restores and new weights reach the back end here, between batches and on this
    // thread only, so a client never waits for a batch to hand them over.
    size_t kept = 0;
    for (GpuInstance* i : claimed)
    {
        // A reset or restore guards its own change of the back end's states; new weights change
        // none.
        i->takeRequests (*backend);
        if (i->takeWeights (*backend))
        {
            claimed[kept++] = i;
            continue;
        }
        // The back end has not got the weights the client gave: the blocks are not run with the
        // ones before, they become misses (as those of a failed batch).
        i->droppedThrough.store (i->claimedFirstSeq + (uint64_t) i->claimedBlocks - 1);
        i->releaseClaim();
    }
    const bool dropped = kept != claimed.size();
    claimed.resize (kept);
    return dropped;
}

void GpuEngine::buildJobs()
{
    std::sort (claimed.begin(), claimed.end(), [] (const GpuInstance* x, const GpuInstance* y)
    {
        const int32_t lx = x->claimedWord().length(), ly = y->claimedWord().length();
        return x->model != y->model ? x->model < y->model : lx < ly;
    });

    groups.clear();
    for (size_t k = 0; k < claimed.size(); ++k)
    {
        const int32_t length = claimed[k]->claimedWord().length();
        if (groups.empty() || claimed[groups.back().first]->model != claimed[k]->model || groups.back().length != length)
            groups.push_back (BatchGroup { k, k, length });
        groups.back().end = k + 1;
    }

    inputPointers.clear();
    outputPointers.clear();
    for (GpuInstance* i : claimed)
    {
        i->outputToggle ^= 1;
        i->outputValid[i->outputToggle].store (false);
        float* input = i->inputOfClaim();
        float* output = i->outputSlot[i->outputToggle];
        for (int32_t c = 0; c < i->channels; ++c)
        {
            inputPointers.push_back (input + (size_t) c * (size_t) i->maxBlock);
            outputPointers.push_back (output + (size_t) c * (size_t) i->maxBlock);
        }
    }

    items.clear();
    size_t channel = 0;
    for (GpuInstance* i : claimed)
    {
        items.push_back (BatchItem { i->backendId, inputPointers.data() + channel, outputPointers.data() + channel });
        channel += (size_t) i->channels;
    }
    jobs.clear();
    for (const BatchGroup& g : groups)
        jobs.push_back (BatchJob { items.data() + g.first, (int32_t) (g.end - g.first), g.length, false });
}

void GpuEngine::publish (bool hostCopy)
{
    for (size_t g = 0; g < groups.size(); ++g)
    {
        const bool ok = jobs[g].ok;
        const int32_t length = groups[g].length;
        for (size_t k = groups[g].first; k < groups[g].end; ++k)
        {
            GpuInstance* i = claimed[k];
            if (ok)
            {
                const int t = i->outputToggle;
                i->outputLength[t].store (length / i->claimedBlocks);
                i->outputBlocks[t].store (i->claimedBlocks);
                i->outputFirstSeq[t].store (i->claimedFirstSeq);
                i->outputValid[t].store (true);
            }
            // Fails harmlessly when the submitter has published a new pending value meanwhile.
            i->releaseClaim();
        }
        notifyResults();

        if (ok)
        {
            for (size_t k = groups[g].first; k < groups[g].end; ++k)
                claimed[k]->snapshotState (claimed[k]->claimedFirstSeq + (uint64_t) claimed[k]->claimedBlocks - 1, hostCopy, *backend);
            const bool landed = backend->finishPendingRead (WaitLimit::unlimited());
            for (size_t k = groups[g].first; k < groups[g].end; ++k)
                claimed[k]->publishSnapshot (landed);
        }
    }
}

void GpuEngine::runPass (const char* why, int notDue, uint64_t passStart, uint64_t submitAtStart, bool logOn, uint64_t& lastSeen)
{
    lastSeen = submitCounter.load();
    const std::lock_guard<std::mutex> guard (mutex);

    uint64_t firstLength = 0;
    int firstBlocks = 1;
    claimPending (firstLength, firstBlocks);
    notifyResults();
    if (claimed.empty())
    {
        lastPassEndNs = now();
        return;
    }

    const uint64_t claimTime = now();
    if (takeRequestsAndWeights())
        notifyResults(); // a synchronous submitter waiting for a dropped block gives up
    buildJobs();
    if (! jobs.empty())
        backend->runJobs (jobs.data(), (int32_t) jobs.size());
    // Counted before its results are out: whoever sees a block delivered sees its pass counted.
    const uint64_t pass = passCounter.fetch_add (1) + 1;
    publish (copyMode.load() == 1);

    const uint64_t end = now();
    lastRunMs.store (millis (claimTime, end));
    totalRunNs.fetch_add (end > claimTime ? end - claimTime : 0);
    lastPassEndNs = end;

    if (logOn)
    {
        int streams = 0;
        for (const GpuInstance* i : claimed)
            streams += i->channels;
        GpuLog::write ("pass #%llu L=%d x%d inst=%d streams=%d groups=%d wait=%.2f gather=%.2f run=%.2f why=%s notdue=%d",
                       (unsigned long long) pass, (int) (firstLength / (uint64_t) std::max (firstBlocks, 1)), firstBlocks,
                       (int) claimed.size(), streams, (int) jobs.size(), submitAtStart == 0 ? 0.0 : millis (submitAtStart, passStart),
                       millis (passStart, claimTime), lastRunMs.load(), why, notDue);
    }
}

} // namespace quillfen::gpu
