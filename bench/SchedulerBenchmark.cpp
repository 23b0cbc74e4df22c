// Scheduler benchmark: what the GPU engine's scheduler costs beyond the back end's own work,
// and how often instances whose hosts run in step share one back-end pass.
//
//   aureline_sched_bench [--seconds S] [--quick]
//
// Each case registers N instances of one model (N = 1, 8, 32) on the CPU test back end, which
// computes the reference network, and drives each from its own thread at the pace of 256-sample
// blocks at 48 kHz, all threads woken at the same moments (hosts in step). It reports:
// - overhead: the scheduler's run phases (claim to publication) minus the time inside the back
//   end's runJobs, as a share of the latter;
// - batched: the share of passes that carried all N instances in one runJobs call;
// - the longest time a pending block waited for its pass while the scheduler was free to run it,
//   against the gather window plus the 2 ms the scheduler may wait past it for a late host.
// Each case ends with one summary line: instances=N overhead_pct=X batched_pct=Y gather_wait_ms=Z.
// A last table times synchronous (offline) calls of one instance that nothing else wakes the
// scheduler for: each call waits for the block before it, so a lost wake-up shows as a long call.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BlockTimingStats.h"
#include "gpu/engine/GpuInstance.h"
#include "tests/support/GpuEngineHarness.h"
#include "tests/support/GpuTestModels.h"

using namespace quillfen::gpu;
using namespace aureline::test;

namespace
{
struct Options
{
    double seconds = 4.0;
};

void runCase (int instanceCount, const Options& options)
{
    auto netOptions = tinyStaticNet();
    netOptions.factors = { 4, 4, 4, 4 };
    const GpuTestModel model = makeGpuTestModel (netOptions);
    constexpr int length = 256;

    TestEngine rig;
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    std::vector<std::unique_ptr<GpuInstance>> instances;
    for (int i = 0; i < instanceCount; ++i)
    {
        instances.push_back (rig.engine->createInstance (index, 1, 4096));
        instances.back()->setDepth (2);
    }

    const auto period = std::chrono::nanoseconds (5333333);
    const int ticks = std::max (10, (int) (options.seconds / 0.005333333));
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds (20);
    std::atomic<uint64_t> delivered { 0 };
    std::vector<std::thread> hosts;
    for (int i = 0; i < instanceCount; ++i)
    {
        hosts.emplace_back ([&, i]
        {
            std::vector<float> in ((size_t) length), out ((size_t) length);
            for (int t = 0; t < length; ++t)
                in[(size_t) t] = 0.3f * std::sin (0.02f * (float) (t + i));
            const float* inputs[] = { in.data() };
            float* outputs[] = { out.data() };
            for (int k = 0; k < ticks; ++k)
            {
                std::this_thread::sleep_until (start + k * period);
                if (instances[(size_t) i]->process (inputs, outputs, length))
                    ++delivered;
            }
        });
    }
    for (auto& h : hosts)
        h.join();
    waitFor ([&] { return rig.engine->passes() > 0 && instances.back()->stateWordValue().isEmpty(); }, std::chrono::seconds (2));

    const double backendNs = (double) rig.backend->runJobsNanos();
    const double runNs = (double) rig.engine->totalRunNanos();
    const double overheadPct = backendNs > 0.0 ? 100.0 * (runNs - backendNs) / backendNs : 0.0;
    const auto histogram = rig.backend->itemsPerCallHistogram();
    uint64_t calls = 0;
    for (uint64_t c : histogram)
        calls += c;
    const uint64_t full = (size_t) instanceCount < histogram.size() ? histogram[(size_t) instanceCount] : 0;
    const double batchedPct = calls > 0 ? 100.0 * (double) full / (double) calls : 0.0;

    const double gatherWaitMs = (double) rig.engine->longestGatherWaitNs() / 1.0e6;
    const double windowMs = (double) gatherWindowMicros (length, 48000.0, 0.35) / 1000.0;
    std::printf ("| %d | %d | %llu | %.1f | %.3f | %.3f | %llu | %.2f | %.2f |\n", instanceCount, ticks, (unsigned long long) calls,
                 backendNs / (double) std::max<uint64_t> (calls, 1) / 1000.0,
                 (runNs - backendNs) / (double) std::max<uint64_t> (calls, 1) / 1000.0, rig.engine->lastRunMillis(),
                 (unsigned long long) delivered.load(), gatherWaitMs, windowMs + 2.0);
    std::printf ("instances=%d overhead_pct=%.2f batched_pct=%.1f gather_wait_ms=%.2f\n", instanceCount, overheadPct, batchedPct,
                 gatherWaitMs);
    std::fflush (stdout);
    instances.clear();
}
void runSynchronousCase (const Options& options)
{
    auto netOptions = tinyStaticNet();
    const GpuTestModel model = makeGpuTestModel (netOptions);
    constexpr int length = 16;

    TestEngine rig;
    const int32_t index = rig.engine->acquireModel (1, model.config, model.bytes.data(), model.bytes.size());
    auto instance = rig.engine->createInstance (index, 1, length);
    instance->setDepth (1);
    instance->setSynchronous (true, 30000.0);

    std::vector<float> in ((size_t) length), out ((size_t) length);
    const float* inputs[] = { in.data() };
    float* outputs[] = { out.data() };
    const int calls = std::max (1000, (int) (options.seconds * 2500.0));
    aureline::bench::BlockTimingStats stats;
    stats.reserve ((size_t) calls);
    int delivered = 0;
    for (int k = 0; k < calls; ++k)
    {
        for (int t = 0; t < length; ++t)
            in[(size_t) t] = 0.3f * std::sin (0.02f * (float) (t + k * length));
        const auto start = std::chrono::steady_clock::now();
        delivered += instance->process (inputs, outputs, length) ? 1 : 0;
        stats.add (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count());
    }
    aureline::bench::printTimingHeader ("synchronous calls, one instance", { "delivered", "sync timeouts" });
    aureline::bench::printTimingRow ("16 samples, depth 1", stats.summarise (length / 48000.0),
                                     { std::to_string (delivered), std::to_string (rig.engine->syncTimeoutCount()) });
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            options.seconds = 0.3;
        else if (std::strcmp (argv[i], "--seconds") == 0 && i + 1 < argc)
            options.seconds = std::atof (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: %s [--seconds S] [--quick]\n", argv[0]);
            return 2;
        }
    }

    std::printf ("| instances | blocks each | passes | back end per pass (us) | scheduler per pass (us) | last run (ms) | delivered "
                 "| longest gather wait (ms) | window + 2 ms |\n");
    std::printf ("|---|---|---|---|---|---|---|---|---|\n");
    for (int n : { 1, 8, 32 })
        runCase (n, options);
    std::printf ("\n");
    runSynchronousCase (options);
    return 0;
}
