// Engine benchmark: CPU cost of AurelineCompressor per host block against the block's deadline.
//
//   aureline_engine_bench [--bundle PATH] [--seconds S] [--quick] [--filter TEXT] [--pace sleep|none]
//
// Each case runs S seconds of audio (default 10) through one engine (or several, for the
// multi-instance case) on one pinned core and reports, per host block: p50 / p99 / p99.9 / max
// in microseconds, the same as a share of the block's deadline, and the real-time factor
// (seconds of audio per second of CPU time) at the median and at p99. A second table sets host
// blocks in which new weights arrive (the block runs the network twice and cross-fades) against
// the blocks around them. A third sets small host blocks at high rates, paced like a host's
// audio callbacks, against their short deadline: every block, the blocks that complete a model
// block (and so run the network), and the runtime's run alone. A fourth plays in real time
// while quality and dual-mono changes make the housekeeping thread build new sessions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "bench/BenchSupport.h"
#include "bench/BlockTimingStats.h"
#include "core/engine/AurelineCompressor.h"
#include "core/base/ModuleContext.h"
#include "tests/support/EngineTestView.h"

using aureline::AurelineCompressor;

namespace
{
    struct Options
    {
        std::string bundle;
        double seconds = 10.0;
        bool quick = false;
        std::string filter;
        // Small-block table: how the thread waits for the next block. "sleep" as a host's audio
        // thread does; "none" runs the blocks back to back, so the runtime's code and data stay
        // in the caches (the best case).
        std::string pace = "sleep";
    };

    using aureline::bench::residentKiB;

    // Real-time factors are per core: a host runs each insert's audio on one thread.
    void pinToOneCore() { aureline::bench::pinToLastAllowedCore(); }

    std::unique_ptr<AurelineCompressor> makeEngine (const std::string& moduleFolder, int quality, bool dualMono, double rate, int block)
    {
        auto engine = std::make_unique<AurelineCompressor>();
        engine->setModuleFolder (moduleFolder);
        engine->setQuality ((float) quality);
        engine->setDualMono (dualMono);
        engine->setGain (0.7f);
        engine->startHousekeeping();
        engine->resetPipelineDepth();
        engine->prepare (rate, block, 2);

        // The engine learns the channel use from the blocks it is given and re-primes its network
        // in the background; keep feeding it until it has settled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        juce::AudioBuffer<float> warm (2, block);
        int settledBlocks = 0;
        while (settledBlocks < 8 && std::chrono::steady_clock::now() < deadline)
        {
            warm.clear();
            if (engine->isResampling())
                engine->processResampled (warm, rate);
            else
                engine->process (warm, rate);
            const bool settled = engine->isReady() && ! engine->isWeightsUpdatePending();
            settledBlocks = settled ? settledBlocks + 1 : 0;
            std::this_thread::sleep_for (std::chrono::milliseconds (settled ? 1 : 20));
        }
        return engine->isReady() ? std::move (engine) : nullptr;
    }

    void fillProgram (juce::AudioBuffer<float>& buffer, std::mt19937& random, bool silent)
    {
        std::normal_distribution<float> noise (0.0f, 0.1f);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int k = 0; k < buffer.getNumSamples(); ++k)
                buffer.setSample (c, k, silent ? 0.0f : noise (random));
    }

    /** The dual-mono engine of one case of a table named `table` (`--filter "<table>"` picks that
        table alone), and the case's name: null when the filter leaves the case out, or (said in
        the table) when the engine does not get ready. */
    std::unique_ptr<AurelineCompressor> dualMonoCase (const Options& options, const std::string& moduleFolder, int quality,
                                                      double rate, int block, const char* table, std::string& name)
    {
        char text[160];
        std::snprintf (text, sizeof (text), "%s %6.0f Hz block %4d dual-mono", quality == 0 ? "LITE" : "PRO ", rate, block);
        name = text;
        if (! options.filter.empty() && (name + " " + table).find (options.filter) == std::string::npos)
            return nullptr;
        auto engine = makeEngine (moduleFolder, quality, true, rate, block);
        if (engine == nullptr)
            std::printf ("| %s | engine not ready (model files missing?) |\n", text);
        return engine;
    }

    void runCase (const Options& options, const std::string& moduleFolder, int quality, double rate, int block,
                  bool dualMono, int instances, bool silent)
    {
        char name[160];
        std::snprintf (name, sizeof (name), "%s %6.0f Hz block %4d %-9s x%d%s", quality == 0 ? "LITE" : "PRO ", rate, block,
                       dualMono ? "dual-mono" : "summed", instances, silent ? " silent" : "");
        if (! options.filter.empty() && std::string (name).find (options.filter) == std::string::npos)
            return;

        const long rssBefore = residentKiB();
        std::vector<std::unique_ptr<AurelineCompressor>> engines;
        for (int i = 0; i < instances; ++i)
        {
            auto engine = makeEngine (moduleFolder, quality, dualMono, rate, block);
            if (engine == nullptr)
            {
                std::printf ("| %s | engine not ready (model files missing?) |\n", name);
                return;
            }
            engines.push_back (std::move (engine));
        }
        const long rssAfter = residentKiB();
        // Pinned only now, so the engines' housekeeping threads stay free to run elsewhere, as
        // they do in a host.
        pinToOneCore();

        std::mt19937 random (1);
        juce::AudioBuffer<float> buffer (2, block);
        const int blocks = std::max (1, (int) (options.seconds * rate / block));
        aureline::bench::BlockTimingStats stats;
        stats.reserve ((size_t) blocks);
        int64_t totalNs = 0;

        for (int b = 0; b < blocks; ++b)
        {
            fillProgram (buffer, random, silent);
            const auto start = std::chrono::steady_clock::now();
            for (auto& engine : engines)
            {
                if (engine->isResampling())
                    engine->processResampled (buffer, rate);
                else
                    engine->process (buffer, rate);
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
            stats.add (ns);
            totalNs += ns;
        }

        const auto summary = stats.summarise (block / rate);
        const double meanFactor = totalNs > 0 ? (double) blocks * block / rate / ((double) totalNs * 1e-9) : 0.0;
        char mean[32], rss[32];
        std::snprintf (mean, sizeof (mean), "%.1f", meanFactor);
        std::snprintf (rss, sizeof (rss), "%ld", (rssAfter - rssBefore) / 1024);
        aureline::bench::printTimingRow (name, summary, { mean, rss });
    }

    int64_t threadCpuNanos()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    void waitUntil (std::chrono::steady_clock::time_point due, const std::string& pace)
    {
        if (pace == "sleep")
            std::this_thread::sleep_until (due);
    }

    // Small host blocks at high rates. A model block of 256 samples spans 8 host blocks of 32 at
    // 96 kHz, and the one that completes it runs the whole network within its 0.33 ms. Paced like
    // a host's audio callbacks (--pace sleep: the thread sleeps until the next block is due), so
    // the core and its caches are shared with whatever else runs between blocks, as in a host;
    // --pace none runs the blocks back to back instead. Each block is
    // timed in wall time and in the thread's own CPU time (which leaves out the time other
    // threads had the core); the blocks that ran the network are also shown alone, next to the
    // bare run of the same network on the same buffers (the runtime's own cost, nothing of ours).
    void runSmallBlockCase (const Options& options, const std::string& moduleFolder, int quality, double rate, int block)
    {
        using View = aureline::test::EngineTestView;
        std::string name;
        auto engine = dualMonoCase (options, moduleFolder, quality, rate, block, "small blocks", name);
        if (engine == nullptr)
            return;
        pinToOneCore();

        std::mt19937 random (1);
        juce::AudioBuffer<float> buffer (2, block);
        const int blocks = std::max (64, (int) (options.seconds * rate / block));
        aureline::bench::BlockTimingStats wall, cpu, runWall, runCpu, bare;
        for (auto* stats : { &wall, &cpu, &runWall, &runCpu })
            stats->reserve ((size_t) blocks);

        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds ((int64_t) (1e9 * block / rate));
        auto due = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            fillProgram (buffer, random, false);
            const auto runsBefore = View::cpuBlockRuns (*engine);
            const auto start = Clock::now();
            const auto cpuStart = threadCpuNanos();
            {
                // As the processor does around the engine.
                const juce::ScopedNoDenormals noDenormals;
                if (engine->isResampling())
                    engine->processResampled (buffer, rate);
                else
                    engine->process (buffer, rate);
            }
            const auto cpuNs = threadCpuNanos() - cpuStart;
            const auto wallNs = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
            wall.add (wallNs);
            cpu.add (cpuNs);
            if (View::cpuBlockRuns (*engine) != runsBefore)
            {
                runWall.add (wallNs);
                runCpu.add (cpuNs);
            }
            due += period;
            waitUntil (due, options.pace);
        }

        // The runtime's own run, paced the same way: one per model block.
        {
            const std::lock_guard<std::mutex> lock (View::mutex (*engine));
            const juce::ScopedNoDenormals noDenormals;
            const int modelBlock = 256;
            const auto modelPeriod = period * (int64_t) std::max<size_t> (1, (size_t) blocks / std::max<size_t> (1, runCpu.size()));
            due = Clock::now();
            for (size_t i = 0; i < runCpu.size(); ++i)
            {
                const auto cpuStart = threadCpuNanos();
                View::runNetworkOnceLocked (*engine, modelBlock);
                bare.add (threadCpuNanos() - cpuStart);
                due += modelPeriod;
                waitUntil (due, options.pace);
            }
        }

        const double deadline = block / rate;
        aureline::bench::printTimingRow (name + ", every block, wall", wall.summarise (deadline));
        aureline::bench::printTimingRow (name + ", every block, CPU", cpu.summarise (deadline));
        aureline::bench::printTimingRow (name + ", blocks that run the network, wall", runWall.summarise (deadline));
        aureline::bench::printTimingRow (name + ", blocks that run the network, CPU", runCpu.summarise (deadline));
        aureline::bench::printTimingRow (name + ", the runtime's run alone, CPU", bare.summarise (deadline));
    }

    // Host blocks with and without a weight change. The housekeeping thread is stopped once the
    // engine has settled; before every eighth block the gain moves and the hypernetwork runs here,
    // untimed, so the blocks from that one (host block = model block) until the fade of about
    // 10.7 ms has ended cross-fade: each runs the network twice. The other blocks are the steady
    // cost next to them, under the same conditions.
    void runWeightChangeCase (const Options& options, const std::string& moduleFolder, int quality, double rate, int block)
    {
        std::string name;
        auto engine = dualMonoCase (options, moduleFolder, quality, rate, block, "weight change", name);
        if (engine == nullptr)
            return;
        engine->stopHousekeeping();
        pinToOneCore();

        std::mt19937 random (1);
        juce::AudioBuffer<float> buffer (2, block);
        const int blocks = std::max (16, (int) (options.seconds * rate / block));
        aureline::bench::BlockTimingStats steady, changed;
        steady.reserve ((size_t) blocks);
        changed.reserve ((size_t) blocks / 8 + 1);
        int changes = 0;
        // The engine's fade lasts 512 samples at 48 kHz, as long at other rates.
        const int fadeBlocks = std::max (1, (int) std::ceil (512.0 / 48000.0 * rate / block - 1e-9));
        for (int b = 0; b < blocks; ++b)
        {
            fillProgram (buffer, random, false);
            const bool change = b % 8 == 4;
            const bool fading = b % 8 >= 4 && b % 8 < 4 + fadeBlocks;
            if (change)
            {
                engine->setGain (++changes % 2 == 0 ? 0.7f : 0.3f);
                engine->serviceTick();
            }
            const auto start = std::chrono::steady_clock::now();
            engine->process (buffer, rate);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
            (fading ? changed : steady).add (ns);
        }
        aureline::bench::printTimingRow (name + ", no change", steady.summarise (block / rate));
        aureline::bench::printTimingRow (name + ", fading (" + std::to_string (fadeBlocks) + " per change)",
                                         changed.summarise (block / rate));
    }

    // Quality and dual-mono changes during playback. The housekeeping thread builds the new
    // sessions (another model pair, or the network for another stream count) while this thread
    // plays on at the pace of real time, as a host's audio thread does; it never waits for that
    // work, so no block should stand far above the others. The last columns: the changes made,
    // how far the longest block stood above the median (target: under 2 ms), and the blocks the
    // engine answered as not ready (passed through while a load or re-prime was pending).
    void runSwitchCase (const Options& options, const std::string& moduleFolder, int quality, double rate, int block)
    {
        std::string name;
        auto engine = dualMonoCase (options, moduleFolder, quality, rate, block, "switches", name);
        if (engine == nullptr)
            return;
        pinToOneCore();

        std::mt19937 random (1);
        juce::AudioBuffer<float> buffer (2, block);
        const int blocks = std::max (64, (int) (options.seconds * rate / block));
        // Six changes, each followed by as much playing as the time allows.
        const int changeEvery = std::max (8, blocks / 7);
        aureline::bench::BlockTimingStats wall, cpu;
        wall.reserve ((size_t) blocks);
        cpu.reserve ((size_t) blocks);
        int changes = 0, notReady = 0;
        int currentQuality = quality;
        bool dualMono = true;
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds ((int64_t) (1e9 * block / rate));
        auto due = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            if (b > 0 && b % changeEvery == 0 && changes < 6)
            {
                if (changes++ % 2 == 0)
                    engine->setQuality ((float) (currentQuality = 1 - currentQuality));
                else
                    engine->setDualMono (dualMono = ! dualMono);
            }
            fillProgram (buffer, random, false);
            const auto start = Clock::now();
            const auto cpuStart = threadCpuNanos();
            engine->process (buffer, rate);
            cpu.add (threadCpuNanos() - cpuStart);
            wall.add (std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count());
            notReady += engine->isReady() ? 0 : 1;
            due += period;
            waitUntil (due, options.pace);
        }
        // Wall time includes the time other threads had the core; the thread's CPU time does not.
        for (const auto& [stats, kind] : { std::pair { &wall, "wall" }, std::pair { &cpu, "CPU" } })
        {
            const auto summary = stats->summarise (block / rate);
            char above[32];
            std::snprintf (above, sizeof (above), "%.3f", (summary.maxUs - summary.p50Us) / 1000.0);
            aureline::bench::printTimingRow (name + ", quality and dual-mono changes, " + kind, summary,
                                             { std::to_string (changes), above, std::to_string (notReady) });
        }
    }

    // The table runSwitchCase's rows go in: its last three cells need their own columns.
    void printSwitchCaseHeader (const Options& options)
    {
        std::printf ("\nQuality and dual-mono changes during playback, paced: %s\n\n", options.pace.c_str());
        aureline::bench::printTimingHeader ("case", { "changes", "max above p50 (ms)", "not ready" });
    }
}

int main (int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--bundle" && i + 1 < argc)
            options.bundle = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            options.seconds = std::atof (argv[++i]);
        else if (a == "--quick")
            options.quick = true;
        else if (a == "--filter" && i + 1 < argc)
            options.filter = argv[++i];
        else if (a == "--pace" && i + 1 < argc)
            options.pace = argv[++i];
        else
        {
            std::fprintf (stderr, "usage: %s [--bundle AURELINE.vst3] [--seconds S] [--quick] [--filter TEXT] [--pace sleep|none]\n", argv[0]);
            return 2;
        }
    }
    if (options.bundle.empty())
        options.bundle = AURELINE_DEFAULT_BUNDLE;

    const std::string moduleFolder = options.bundle + "/Contents/x86_64-linux";
    aureline::ModuleContext::useModuleDirectory (moduleFolder);
    if (! aureline::ModuleContext::isRuntimeAvailable())
    {
        std::fprintf (stderr, "ONNX Runtime unavailable: %s\n", aureline::ModuleContext::runtimeError().c_str());
        return 1;
    }

    std::printf ("AURELINE engine benchmark: one pinned core, %.1f s of audio per case\n\n", options.seconds);
    aureline::bench::printTimingHeader ("case", { "RTF mean", "RSS MiB" });

    if (options.quick)
    {
        runCase (options, moduleFolder, 1, 48000.0, 512, true, 1, false);
        runSmallBlockCase (options, moduleFolder, 1, 96000.0, 32);
        runWeightChangeCase (options, moduleFolder, 1, 48000.0, 512);
        printSwitchCaseHeader (options);
        runSwitchCase (options, moduleFolder, 1, 48000.0, 512);
        return 0;
    }

    for (int quality : { 0, 1 })
        for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
            for (int block : { 64, 256, 512, 1024, 4096 })
                for (bool dualMono : { true, false })
                    runCase (options, moduleFolder, quality, rate, block, dualMono, 1, false);

    for (int quality : { 0, 1 })
    {
        runCase (options, moduleFolder, quality, 48000.0, 512, true, 1, true);
        runCase (options, moduleFolder, quality, 48000.0, 512, true, 8, false);
    }

    std::printf ("\nSmall host blocks at high rates, paced: %s (one model block every 8 host blocks)\n\n", options.pace.c_str());
    aureline::bench::printTimingHeader ("case");
    for (int quality : { 0, 1 })
        for (const auto& [rate, block] : { std::pair { 96000.0, 32 }, std::pair { 192000.0, 64 } })
            runSmallBlockCase (options, moduleFolder, quality, rate, block);

    std::printf ("\nHost blocks with and without a weight change (every eighth block)\n\n");
    aureline::bench::printTimingHeader ("case");
    for (int quality : { 0, 1 })
        for (double rate : { 48000.0, 96000.0 })
            for (int block : { 256, 1024, 4096 })
                runWeightChangeCase (options, moduleFolder, quality, rate, block);

    printSwitchCaseHeader (options);
    for (int quality : { 0, 1 })
        runSwitchCase (options, moduleFolder, quality, 48000.0, 512);
    return 0;
}
