// Heap-call benchmark: what allocates on the audio thread, per host block, and whose code it is.
//
//   aureline_heap_bench [--bundle PATH] [--quick]
//
// Plays program material (stereo, dual mono, PRO, "gain" at its default) through the plug-in
// two ways and counts every heap call (allocation or free) made on the audio thread while a
// host block is processed:
//   - "processor": AurelineProcessor::processBlock in this process, as the tests drive it;
//   - "VST3": the built bundle, loaded by JUCE's VST3 hosting as a host loads it, so the block
//     goes through JUCE's VST3 wrapper in the plug-in's module before it reaches our code.
// Each heap call is attributed by the call stack it was made from (glibc's backtrace, taken
// inside the counter's malloc/free; none of that is counted itself):
//   - runtime's: a frame lies in the ONNX Runtime library (its run of the audio network);
//   - ours: otherwise, a frame lies in AurelineProcessor::processBlock;
//   - wrapper's: otherwise, a frame lies in the plug-in's module (JUCE's VST3 wrapper around
//     our processBlock; only on the VST3 path);
//   - host's: none of these (JUCE's hosting code of this benchmark: not the plug-in's).
// The function's address range comes from the module's symbol table through `nm` (binutils);
// without it the "ours" and "wrapper's" columns cannot be told apart and say so.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <link.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "core/AurelineProcessor.h"
#include "core/base/ModuleContext.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestView.h"

namespace
{
using aureline::test::AllocationCounter;

struct Range
{
    uintptr_t begin = 0, end = 0;
    bool contains (uintptr_t a) const noexcept { return a >= begin && a < end; }
    bool known() const noexcept { return end > begin; }
};

// ---- attribution -------------------------------------------------------------------------------

enum Owner
{
    runtimeOwner,
    oursOwner,
    wrapperOwner,
    hostOwner,
    ownerCount
};

struct Tally
{
    long allocations[ownerCount] {};
    long frees[ownerCount] {};
    long calls (Owner o) const noexcept { return allocations[o] + frees[o]; }
    long total() const noexcept
    {
        long sum = 0;
        for (int o = 0; o < ownerCount; ++o)
            sum += calls ((Owner) o);
        return sum;
    }
};

// Set before counting starts; read only by the audio thread's observer.
Range runtimeCode, pluginCode, processBlockCode;
Tally tally;

void attribute (bool isFree)
{
    void* frames[128];
    const int depth = backtrace (frames, 128);
    bool runtime = false, ours = false, plugin = false;
    for (int i = 1; i < depth; ++i)
    {
        const auto a = reinterpret_cast<uintptr_t> (frames[i]);
        runtime = runtime || runtimeCode.contains (a);
        ours = ours || processBlockCode.contains (a);
        plugin = plugin || pluginCode.contains (a);
    }
    const Owner owner = runtime ? runtimeOwner : ours ? oursOwner : plugin ? wrapperOwner : hostOwner;
    (isFree ? tally.frees : tally.allocations)[owner]++;
}

// The executable segments of the loaded object whose path ends in `suffix` ("" for the
// program itself).
Range codeOf (const std::string& suffix)
{
    struct Search
    {
        std::string suffix;
        Range range;
        uintptr_t base = 0;
    } search { suffix, {}, 0 };
    dl_iterate_phdr (
        [] (dl_phdr_info* info, size_t, void* data) -> int
        {
            auto& s = *static_cast<Search*> (data);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const bool wanted = s.suffix.empty() ? name.empty()
                                                 : name.size() >= s.suffix.size()
                                                       && name.compare (name.size() - s.suffix.size(), s.suffix.size(), s.suffix) == 0;
            if (! wanted || s.range.known())
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
            {
                const auto& h = info->dlpi_phdr[i];
                if (h.p_type != PT_LOAD || (h.p_flags & PF_X) == 0)
                    continue;
                const uintptr_t begin = info->dlpi_addr + h.p_vaddr;
                const uintptr_t end = begin + h.p_memsz;
                s.range.begin = s.range.known() ? std::min (s.range.begin, begin) : begin;
                s.range.end = std::max (s.range.end, end);
            }
            s.base = info->dlpi_addr;
            return 0;
        },
        &search);
    return search.range;
}

uintptr_t loadBaseOf (const std::string& suffix)
{
    struct Search
    {
        std::string suffix;
        uintptr_t base = 0;
        bool found = false;
    } search { suffix };
    dl_iterate_phdr (
        [] (dl_phdr_info* info, size_t, void* data) -> int
        {
            auto& s = *static_cast<Search*> (data);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const bool wanted = s.suffix.empty() ? name.empty()
                                                 : name.size() >= s.suffix.size()
                                                       && name.compare (name.size() - s.suffix.size(), s.suffix.size(), s.suffix) == 0;
            if (wanted && ! s.found)
            {
                s.base = info->dlpi_addr;
                s.found = true;
            }
            return 0;
        },
        &search);
    return search.base;
}

// The address range of AurelineProcessor::processBlock in a module, from its symbol table.
Range processBlockIn (const std::string& file, uintptr_t loadBase)
{
    Range range;
    const std::string command = "nm -C -S --defined-only '" + file + "' 2>/dev/null";
    FILE* pipe = popen (command.c_str(), "r");
    if (pipe == nullptr)
        return range;
    char line[4096];
    while (std::fgets (line, sizeof (line), pipe) != nullptr)
    {
        if (std::strstr (line, "aureline::AurelineProcessor::processBlock(juce::AudioBuffer<float>&") == nullptr)
            continue;
        unsigned long long address = 0, size = 0;
        char kind = 0;
        if (std::sscanf (line, "%llx %llx %c", &address, &size, &kind) == 3 && (kind == 't' || kind == 'T'))
        {
            range.begin = loadBase + (uintptr_t) address;
            range.end = range.begin + (uintptr_t) size;
        }
    }
    pclose (pipe);
    return range;
}

// ---- playing -----------------------------------------------------------------------------------

struct Case
{
    double rate;
    int block;
};

struct Result
{
    long blocks = 0, runs = -1;
    Tally all, withoutRuns;
    long blocksWithoutRuns = 0;
};

void fill (juce::AudioBuffer<float>& buffer, std::mt19937& random)
{
    std::normal_distribution<float> noise (0.0f, 0.1f);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            buffer.setSample (c, k, noise (random));
}

// Plays `blocks` counted host blocks after `warm` uncounted ones; `process` is one host block.
Result play (const std::function<void (juce::AudioBuffer<float>&)>& process, const Case& c, int warm, int blocks,
             const std::function<long()>& runCount)
{
    juce::AudioBuffer<float> buffer (2, c.block);
    std::mt19937 random (7);
    for (int b = 0; b < warm; ++b)
    {
        fill (buffer, random);
        process (buffer);
    }

    Result result;
    const long runsBefore = runCount ? runCount() : 0;
    for (int b = 0; b < blocks; ++b)
    {
        fill (buffer, random);
        const Tally before = tally;
        {
            AllocationCounter counter;
            AllocationCounter::observeThisThread (attribute);
            process (buffer);
            AllocationCounter::observeThisThread (nullptr);
        }
        ++result.blocks;
        if (tally.calls (runtimeOwner) == before.calls (runtimeOwner))
        {
            ++result.blocksWithoutRuns;
            for (int o = 0; o < ownerCount; ++o)
            {
                result.withoutRuns.allocations[o] += tally.allocations[o] - before.allocations[o];
                result.withoutRuns.frees[o] += tally.frees[o] - before.frees[o];
            }
        }
    }
    result.all = tally;
    if (runCount)
        result.runs = runCount() - runsBefore;
    return result;
}

std::string perBlock (long count, long blocks)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.1f", blocks > 0 ? (double) count / (double) blocks : 0.0);
    return text;
}

void printRow (const std::string& label, const Result& r, bool attributedOursAndWrapper)
{
    const auto& t = r.all;
    const auto& quiet = r.withoutRuns;
    const long runs = r.runs;
    std::string perRun = "-";
    if (runs > 0)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.1f (%.1f + %.1f)", (double) t.calls (runtimeOwner) / (double) runs,
                       (double) t.allocations[runtimeOwner] / (double) runs, (double) t.frees[runtimeOwner] / (double) runs);
        perRun = text;
    }
    const std::string ours = attributedOursAndWrapper ? perBlock (t.calls (oursOwner), r.blocks) : "?";
    const std::string wrapper = attributedOursAndWrapper ? perBlock (t.calls (wrapperOwner), r.blocks) : "?";
    char wrapperSplit[64];
    std::snprintf (wrapperSplit, sizeof (wrapperSplit), "%ld + %ld", t.allocations[wrapperOwner], t.frees[wrapperOwner]);
    std::printf ("| %s | %ld | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", label.c_str(), r.blocks,
                 r.runs >= 0 ? std::to_string (r.runs).c_str() : "-", perBlock (t.total() - t.calls (hostOwner), r.blocks).c_str(),
                 perBlock (t.calls (runtimeOwner), r.blocks).c_str(), ours.c_str(), wrapper.c_str(), wrapperSplit,
                 perRun.c_str(),
                 r.blocksWithoutRuns > 0 ? perBlock (quiet.total() - quiet.calls (hostOwner), r.blocksWithoutRuns).c_str() : "-",
                 perBlock (t.calls (hostOwner), r.blocks).c_str());
    std::fflush (stdout);
}

int blocksFor (const Case& c, bool quick)
{
    // At least 200 network runs (one per 256 model samples), and 200 host blocks.
    const double modelSamplesPerBlock = c.rate > 100000.0 ? c.block / 2.0 : c.block;
    const int forRuns = (int) std::ceil (200.0 * 256.0 / modelSamplesPerBlock);
    return quick ? 40 : std::max (200, forRuns);
}

// ---- the processor in this process -------------------------------------------------------------

bool settle (aureline::AurelineProcessor& processor, int block)
{
    juce::AudioBuffer<float> buffer (2, block);
    buffer.clear();
    juce::MidiBuffer midi;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    int settled = 0;
    while (settled < 8 && std::chrono::steady_clock::now() < deadline)
    {
        processor.processBlock (buffer, midi);
        const bool ready = processor.getEngine().isReady() && ! processor.getEngine().isWeightsUpdatePending();
        settled = ready ? settled + 1 : 0;
        std::this_thread::sleep_for (std::chrono::milliseconds (ready ? 1 : 20));
    }
    return settled >= 8;
}

void runProcessorCase (const Case& c, bool quick, const Range& processBlockOfProgram)
{
    char label[96];
    std::snprintf (label, sizeof (label), "processor, %.0f Hz, block %d", c.rate, c.block);
    aureline::AurelineProcessor processor;
    processor.setPlayConfigDetails (2, 2, c.rate, c.block);
    processor.prepareToPlay (c.rate, c.block);
    if (! settle (processor, c.block))
    {
        std::printf ("| %s | engine not ready (model files missing?) |\n", label);
        return;
    }
    processBlockCode = processBlockOfProgram;
    tally = {};
    juce::MidiBuffer midi;
    const auto result = play ([&] (juce::AudioBuffer<float>& b) { processor.processBlock (b, midi); }, c, 400, blocksFor (c, quick),
                              [&] { return (long) aureline::test::EngineTestView::cpuBlockRuns (aureline::test::EngineTestView::engine (processor)); });
    printRow (label, result, processBlockOfProgram.known());
}

// ---- the bundle through JUCE's VST3 wrapper ------------------------------------------------------

void* callTrampoline (void* work)
{
    (*static_cast<std::function<void()>*> (work))();
    return nullptr;
}

void onMessageThread (std::function<void()> work)
{
    juce::MessageManager::getInstance()->callFunctionOnMessageThread (callTrampoline, &work);
}

void runVst3Case (const std::string& bundle, const Case& c, bool quick)
{
    char label[96];
    std::snprintf (label, sizeof (label), "VST3, %.0f Hz, block %d", c.rate, c.block);

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    std::unique_ptr<juce::AudioPluginInstance> instance;
    onMessageThread ([&]
    {
        juce::OwnedArray<juce::PluginDescription> types;
        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (types, bundle);
        juce::String error;
        if (! types.isEmpty())
            instance = formats.createPluginInstance (*types.getFirst(), c.rate, c.block, error);
        if (instance == nullptr)
            return;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        instance->setBusesLayout (layout);
        instance->setNonRealtime (false);
        instance->setRateAndBufferSizeDetails (c.rate, c.block);
        instance->prepareToPlay (c.rate, c.block);
    });
    if (instance == nullptr)
    {
        std::printf ("| %s | the bundle did not load |\n", label);
        return;
    }

    // The plug-in loads its networks on its own thread while the host plays; give it time in
    // real time, as a host would.
    juce::MidiBuffer midi;
    {
        juce::AudioBuffer<float> silence (2, c.block);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (quick ? 2 : 4);
        while (std::chrono::steady_clock::now() < until)
        {
            silence.clear();
            instance->processBlock (silence, midi);
            std::this_thread::sleep_for (std::chrono::microseconds ((int) (1e6 * c.block / c.rate)));
        }
    }

    const std::string module = "/AURELINE.so";
    pluginCode = codeOf (module);
    const std::string moduleFile = bundle + "/Contents/x86_64-linux/AURELINE.so";
    processBlockCode = processBlockIn (moduleFile, loadBaseOf (module));
    tally = {};
    const auto result = play ([&] (juce::AudioBuffer<float>& b) { instance->processBlock (b, midi); }, c, 400, blocksFor (c, quick), {});
    pluginCode = {};
    if (result.all.calls (runtimeOwner) == 0)
        std::printf ("| %s | the plug-in never ran its network (not ready?) |\n", label);
    else
        printRow (label, result, processBlockCode.known());

    onMessageThread ([&]
    {
        instance->releaseResources();
        instance.reset();
    });
}
} // namespace

int main (int argc, char** argv)
{
    std::string bundle = AURELINE_DEFAULT_BUNDLE;
    bool quick = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--bundle" && i + 1 < argc)
            bundle = argv[++i];
        else if (a == "--quick")
            quick = true;
        else
        {
            std::fprintf (stderr, "usage: %s [--bundle AURELINE.vst3] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (! AllocationCounter::isAvailable())
    {
        std::fprintf (stderr, "heap calls cannot be counted in this build (sanitizer)\n");
        return 77; // CTest: skipped
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    int exitCode = 0;
    std::thread audio ([&]
    {
        aureline::ModuleContext::useModuleDirectory (bundle + "/Contents/x86_64-linux");
        if (! aureline::ModuleContext::isRuntimeAvailable())
        {
            std::fprintf (stderr, "ONNX Runtime unavailable: %s\n", aureline::ModuleContext::runtimeError().c_str());
            exitCode = 1;
        }
        else
        {
            // backtrace loads its unwinder on first use: not inside a counted block.
            void* frame[4];
            backtrace (frame, 4);
            runtimeCode = codeOf ("/libnncore_RX.so");

            char programPath[4096] = {};
            const auto length = readlink ("/proc/self/exe", programPath, sizeof (programPath) - 1);
            const Range processBlockOfProgram = length > 0 ? processBlockIn (programPath, loadBaseOf ("")) : Range {};

            std::vector<Case> cases { { 48000.0, 512 }, { 48000.0, 600 }, { 48000.0, 700 }, { 48000.0, 1000 },
                                      { 48000.0, 1500 }, { 96000.0, 32 }, { 192000.0, 64 } };
            if (quick)
                cases = { { 48000.0, 600 } };

            std::printf ("Heap calls on the audio thread per host block (stereo, dual mono, PRO), by whose code made them\n\n");
            std::printf ("| path, rate, host block | host blocks | network runs | plug-in's per block | runtime's | ours | "
                         "wrapper's | wrapper's allocations + frees (all blocks) | runtime's per run (allocations + frees) | "
                         "plug-in's per block without a run | host's own per block |\n");
            std::printf ("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
            for (const auto& c : cases)
                runProcessorCase (c, quick, processBlockOfProgram);
            // The plug-in's runs are not visible from outside: the VST3 rows have no run count.
            for (const auto& c : cases)
                runVst3Case (bundle, c, quick);
        }
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    audio.join();
    return exitCode;
}
