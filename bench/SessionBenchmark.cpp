// Session benchmark: the bare ONNX Runtime run of each shipped audio network per model block,
// with no engine around it, against the block's deadline.
//
//   aureline_session_bench [--bundle PATH] [--seconds S] [--quick] [--filter TEXT]
//
// For every model pair in the bundle's Resources folder (deciphered as the engine does), every
// stream count (1, 2) and model block (256, 512, 1024, 4096 frames), it runs S seconds of audio
// (default 3; at least 500 blocks) after 30 warm-up runs and prints p50 / p99 / p99.9 / max in
// microseconds and as a share of the block's deadline, the real-time factor at the median and
// at p99, the heap calls and mutex locks that one run makes on the calling thread, the network's
// multiply-adds per second of audio and the share of one core's measured FMA peak that the
// median run achieved.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BlockTimingStats.h"
#include "bench/FmaPeak.h"
#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"
#include "core/inference/ModelPairCheck.h"
#include "core/base/ModuleContext.h"
#include "core/resources/ResourceFile.h"
#include "gpu/model/ModelConfig.h"
#include "gpu/model/NetworkCost.h"
#include "gpu/model/OnnxModelChecker.h"
#include "tests/support/AllocationCounter.h"

using namespace aureline;

namespace
{
struct Options
{
    std::string bundle = AURELINE_DEFAULT_BUNDLE;
    double seconds = 3.0;
    bool quick = false;
    std::string filter;
};

struct PairFiles
{
    int rate;
    const char* quality;
    const char* hypernetFile;
    const char* audioNetFile;
    const char* hypernetKey;
    const char* audioNetKey;
};

// Which files hold which pair; a PRO file is deciphered with its family's LITE key names.
constexpr PairFiles pairs[] = {
    { 44100, "LITE", "common1.rsc", "table.rsc", "common1", "table" },
    { 44100, "PRO", "common3.rsc", "tableL.rsc", "common1", "table" },
    { 48000, "LITE", "common2.rsc", "style.rsc", "common2", "style" },
    { 48000, "PRO", "common4.rsc", "styleL.rsc", "common2", "style" },
    { 88200, "LITE", "sec1.rsc", "paramAtt.rsc", "sec1", "paramAtt" },
    { 88200, "PRO", "sec3.rsc", "paramIn.rsc", "sec1", "paramAtt" },
    { 96000, "LITE", "sec2.rsc", "paramRel.rsc", "sec2", "paramRel" },
    { 96000, "PRO", "sec4.rsc", "paramOut.rsc", "sec2", "paramRel" },
};

ResourceBytes readModel (const std::string& folder, const char* file, const char* keyName)
{
    char key[resourceKeyBufferSize] = {};
    lookupResourceKey (keyName, key);
    auto bytes = readResourceFile ((folder + "/" + file).c_str(), key);
    std::memset (key, 0, sizeof (key));
    return bytes;
}

bool parse (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--bundle" && hasValue)
            o.bundle = argv[++i];
        else if (a == "--seconds" && hasValue)
            o.seconds = std::atof (argv[++i]);
        else if (a == "--filter" && hasValue)
            o.filter = argv[++i];
        else if (a == "--quick")
            o.quick = true;
        else
        {
            std::fprintf (stderr, "usage: %s [--bundle PATH] [--seconds S] [--quick] [--filter TEXT]\n", argv[0]);
            return false;
        }
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
        return 2;

    const std::string contents = options.bundle + "/Contents";
    ModuleContext::useModuleDirectory (contents + "/x86_64-linux");
    if (! ModuleContext::isRuntimeAvailable())
    {
        std::fprintf (stderr, "no ONNX Runtime: %s\n", ModuleContext::runtimeError().c_str());
        return 1;
    }
    const std::string resources = contents + "/Resources";

    std::printf ("Bare ONNX Runtime run of the audio network per model block (one intra-op thread)\n\n");
    // Measured before any session exists, on the thread that then runs them, so the peak is
    // that of the core the runs get.
    const bench::FmaPeak peak = bench::measureFmaPeak (options.quick ? 0.2 : 0.5);
    std::printf ("One-core FMA peak (%s): %.0f MMAC/s\n\n", peak.kind, peak.multiplyAddsPerSecond / 1e6);
    bench::printTimingHeader ("pair, streams, block",
                              { "heap calls / run", "locks / run", "MMAC/s of audio", "% of FMA peak" });

    int failures = 0;
    for (const auto& pair : pairs)
    {
        const std::string pairLabel = std::to_string (pair.rate) + " " + pair.quality;
        if (options.quick && pairLabel != "48000 PRO")
            continue;

        const auto hyperBytes = readModel (resources, pair.hypernetFile, pair.hypernetKey);
        const auto audioBytes = readModel (resources, pair.audioNetFile, pair.audioNetKey);
        if (! hyperBytes || ! audioBytes)
        {
            std::fprintf (stderr, "%s: cannot read %s / %s in %s\n", pairLabel.c_str(), pair.hypernetFile, pair.audioNetFile,
                          resources.c_str());
            ++failures;
            continue;
        }

        // The network's shape, for its multiply-add count; without it the two cost columns say n/a.
        quillfen::gpu::ModelConfig config;
        std::string checkError;
        const bool hasConfig = quillfen::gpu::checkEffectModel (audioBytes.data.get(), audioBytes.length, config, &checkError);
        if (! hasConfig)
            std::fprintf (stderr, "%s: no multiply-add count, the network check refused it (%s)\n", pairLabel.c_str(),
                          checkError.c_str());

        std::unique_ptr<HypernetSession> hypernet;
        std::unique_ptr<AudioNetSession> audioNet;
        try
        {
            hypernet = HypernetSession::create (hyperBytes.data.get(), hyperBytes.length);
            audioNet = AudioNetSession::create (audioBytes.data.get(), audioBytes.length, audioNetStateCount);
            checkModelPair (*hypernet, *audioNet);
            std::vector<float> input ((size_t) hypernet->getInputElementCount (0), 0.0f);
            input[0] = 0.7f;
            if (! hypernet->copyOutputs (hypernet->run ({ input.data() })))
                throw std::runtime_error ("hypernetwork outputs do not fit their buffers");
        }
        catch (const std::exception& e)
        {
            std::fprintf (stderr, "%s: %s\n", pairLabel.c_str(), e.what());
            ++failures;
            continue;
        }

        for (const int streams : { 1, 2 })
        {
            for (const int block : { 256, 512, 1024, 4096 })
            {
                if (options.quick && (streams != 1 || block != 256))
                    continue;
                const std::string label = pairLabel + ", " + std::to_string (streams) + ", " + std::to_string (block);
                if (! options.filter.empty() && label.find (options.filter) == std::string::npos)
                    continue;

                audioNet->setStreamCount (streams);
                audioNet->resetState();
                std::vector<float> signal ((size_t) (streams * block));
                for (size_t i = 0; i < signal.size(); ++i)
                    signal[i] = 0.3f * (float) std::sin (0.01 * (double) i);

                const auto& weights = hypernet->getOutputs();
                for (int i = 0; i < 30; ++i)
                    audioNet->run (signal.data(), weights, block);

                const double deadline = (double) block / pair.rate;
                const auto blocks = (size_t) std::max (500.0, std::ceil (options.seconds / deadline));
                bench::BlockTimingStats stats;
                stats.reserve (blocks);
                long heapCalls = 0, locks = 0;
                {
                    test::AllocationCounter counter;
                    for (size_t b = 0; b < blocks; ++b)
                    {
                        const auto start = std::chrono::steady_clock::now();
                        audioNet->run (signal.data(), weights, block);
                        const auto end = std::chrono::steady_clock::now();
                        stats.add (std::chrono::duration_cast<std::chrono::nanoseconds> (end - start).count());
                    }
                    heapCalls = counter.heapCalls();
                    locks = counter.locks();
                }
                auto perRun = [&] (long count) {
                    char text[32];
                    std::snprintf (text, sizeof (text), "%.1f", (double) count / (double) blocks);
                    return test::AllocationCounter::isAvailable() ? std::string (text) : std::string ("n/a");
                };
                const auto summary = stats.summarise (deadline);
                const int64_t macsPerStream = hasConfig ? quillfen::gpu::countMultiplyAdds (config, block) : 0;
                std::string macsPerAudioSecond = "n/a", peakShare = "n/a";
                if (macsPerStream > 0)
                {
                    const double macsPerBlock = (double) macsPerStream * streams;
                    char text[32];
                    std::snprintf (text, sizeof (text), "%.1f", macsPerBlock / deadline / 1e6);
                    macsPerAudioSecond = text;
                    if (summary.p50Us > 0 && peak.multiplyAddsPerSecond > 0)
                    {
                        const double achieved = macsPerBlock / (summary.p50Us * 1e-6);
                        std::snprintf (text, sizeof (text), "%.1f", 100.0 * achieved / peak.multiplyAddsPerSecond);
                        peakShare = text;
                    }
                }
                bench::printTimingRow (label, summary, { perRun (heapCalls), perRun (locks), macsPerAudioSecond, peakShare });
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
