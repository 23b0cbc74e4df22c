#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "core/engine/WeightExchange.h"
#include "core/engine/models/WeightFade.h"
#include "core/inference/HypernetSession.h"
#include "core/resources/ModelPairFiles.h"
#include "core/resources/ResourceFile.h"

namespace aureline
{

class AudioNetSession;

namespace test
{
    struct EngineTestView;
}

/** Everything slow about a model pair, done on objects no other thread sees yet: reading and
    deciphering its files, building the two ONNX Runtime sessions and checking that they fit
    together, the hypernetwork's runs, and settling a network on silence (warm-up). The
    model-pair host swaps what it builds into place under the engine mutex.

    Threads: the housekeeping thread; the static helpers also under the engine mutex on the
    host thread that prepares (`prepareRuns`, `runOnSilence`). Everything here allocates. */
class ModelPairLoader
{
public:
    /** The model-block lengths the audio thread may run and the input buffers it passes (one
        stream: `monoInput`; two: `planarInput`). Sessions make runs of these lengths over
        these buffers ready before the audio thread sees them, so that switching among the
        lengths costs no allocation. */
    struct RunPlan
    {
        std::vector<int> lengths;
        const float* monoInput = nullptr;
        const float* planarInput = nullptr;
    };

    /** A pair's two files, deciphered. */
    struct Files
    {
        ResourceBytes hypernet, audioNet;
    };

    /** A pair built, checked and settled, with its first weights in four sets and its fade's
        state buffers: ready to be swapped in. */
    struct Built
    {
        std::unique_ptr<HypernetSession> hypernet;
        std::unique_ptr<AudioNetSession> audioNet;
        Files files;
        WeightExchange::Sets weights;
        WeightFade::States fadeStates;
    };

    /** A CPU network rebuilt with another stream count, settled, with its fade's state buffers. */
    struct Rebuilt
    {
        std::unique_ptr<AudioNetSession> audioNet;
        WeightFade::States fadeStates;
    };

    ModelPairLoader();
    ~ModelPairLoader();

    /** The model files are looked for in <moduleFolder>/../Resources (message thread, before
        the housekeeping thread starts). */
    void setModuleFolder (const std::string& moduleFolder);

    /** Reads and deciphers both files of `pair` (the key material is wiped after each);
        nothing when either is missing or cannot be read. */
    std::optional<Files> read (const ModelPairFiles& pair) const;
    /** Builds both sessions from `files` (one stream), checks that they fit, computes the
        weights of `gain` and settles the audio network on them for `plan` and blocks of
        `warmupBlock`. Nothing (and a log line saying why) when any of it fails. */
    std::optional<Built> build (Files files, float gain, const RunPlan& plan, int warmupBlock);
    /** A new audio-network session from the pair's bytes with `streams` streams, settled on set
        `newest` of `weights` for `plan` and blocks of `warmupBlock`. Nothing (and a log line)
        when it fails. */
    std::optional<Rebuilt> rebuild (const uint8_t* audioNetBytes, size_t length, int streams, const RunPlan& plan,
                                    const WeightExchange::Sets& weights, int newest, int warmupBlock);
    /** The hypernetwork's run for `gain`: the audio network's weights. Throws what the
        runtime throws. */
    HypernetSession::Result runHypernetwork (HypernetSession& hypernet, float gain);

    // ---- sessions and warm-up ----------------------------------------------------------------------
    /** Settles a network's state on silence with the weights that will play (set `current` of
        `sets`), so the first audible block starts calm and from the same state however the
        network got its weights. Every other weight set runs once first, so the session has
        wrapped each of them before the audio thread first switches between them, and every
        other planned length runs twice: the runtime's first two runs of a length allocate more
        than the runs after them. */
    static void warmUp (AudioNetSession& session, const WeightExchange::Sets& sets, int current, int streams, int block,
                        const std::vector<int>& lengths);
    /** Makes `session` ready for `plan`; with `settle`, also runs each length twice on silence
        with `weights`, rewinding each run (the runtime's own first runs of a length allocate). */
    static void prepareRuns (AudioNetSession& session, const RunPlan& plan, const std::vector<float*>& weights, bool settle);
    /** Runs each of `lengths` `times` times on silence with `weights`, each run rewound, so the
        session's state stays as it was. */
    static void runOnSilence (AudioNetSession& session, const std::vector<int>& lengths, const std::vector<float*>& weights,
                              int times);

    /** A line in the host's log, saying what became of a pair. */
    static void log (const juce::String& text);

private:
    friend struct test::EngineTestView;

    std::array<std::string, resourceFileCount> resourcePaths;
    // The hypernetwork's input: the gain, then zeros.
    std::vector<float> hypernetInput;

    // Diagnostics for tests. Relaxed: a counter with nothing behind it.
    std::atomic<int> hypernetRuns { 0 };
};

} // namespace aureline
