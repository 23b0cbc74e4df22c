#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/inference/SessionSupport.h"

namespace aureline
{

/** The audio network of a model pair in one ONNX Runtime session. A block of audio goes in and
    out; the weights are fed per call; the recurrent state tensors stay inside the session from
    one call to the next.

    Graph layout: inputs are the S state tensors, then the weight tensors, then the signal;
    outputs are the S next-state tensors (state output i has the shape of state input i), then
    the signal. Dimension 0 of every state and of both signals is the stream count, dimension 2
    of the signals the time length; every other dimension is fixed, and a signal holds one
    value per stream and frame ([streams, 1, frames]). Creation refuses any other layout.

    The state lives in two sets of session-owned buffers wrapped as runtime tensors: a run reads
    one set and writes the other, and only a successful run makes the written set current. So a
    failed run leaves the state exactly as it was, and nothing is copied per call.

    One thread at a time (the engine's mutex). Runtime failures raise Ort::Exception. */
class AudioNetSession : private sessionsupport::RuntimeSession
{
public:
    static constexpr int initialFrames = 256;

    /** Builds the session from model bytes in memory with `stateInputCount` state tensors, one
        stream and silent state. Throws Ort::Exception when the runtime is unavailable, refuses
        the model, or the graph does not have the layout above. Housekeeping thread. */
    static std::unique_ptr<AudioNetSession> create (const uint8_t* modelBytes, size_t length, int stateInputCount);

    ~AudioNetSession();
    AudioNetSession (const AudioNetSession&) = delete;
    AudioNetSession& operator= (const AudioNetSession&) = delete;

    /** Sets the batch size (1 or 2 in the engine) and returns it. When the state size changes the
        state becomes silence; otherwise it is kept. Throws for n < 1 or when the graph fixes
        its stream dimension to another value. Housekeeping thread: allocates. */
    int setStreamCount (int n);

    /** Silences the state; returns the number of state tensors. No allocation, no lock. */
    int resetState() noexcept;

    /** Makes runs of each of `frameCounts` frames over `signal` (the buffer the audio thread
        will pass, streams x frames floats; null for none) ready ahead of time: the signal
        shapes, the signal tensors and room for the longest output. A run may then switch among
        these lengths without allocating. Lengths made ready before stay ready; a new stream
        count (setStreamCount) drops them all. Housekeeping thread: allocates; throws for a
        length below 1 or too long for the stream count. */
    void prepareFrameCounts (const std::vector<int>& frameCounts, const float* signal);

    /** Runs one block: `signal` holds streams x frames floats (stream 0's block, then stream 1's),
        `weights` one pointer per weight input, each with that input's element count of floats.
        Neither is copied. Returns the signal output (streams x frames floats), valid until the
        next run, resetState, setStreamCount or destruction.

        Audio thread: takes no lock and does not wait. With a frame count made ready by
        prepareFrameCounts over the same signal pointer, or the same frames and signal pointer as
        the previous run of that length, and weight pointers that equal one of the last four
        distinct sets given (the engine rotates four while weight changes fade), this code
        allocates nothing; anything else wraps the tensors it lacks once. The runtime's own run
        still does small allocations of its own for each call. On failure it throws and the
        state is unchanged. */
    const float* run (const float* signal, const float* const* weights, size_t givenWeightCount, int frameCount);
    const float* run (const float* signal, const std::vector<float*>& weights, int frameCount)
    {
        return run (signal, weights.data(), weights.size(), frameCount);
    }

    /** Makes the state from before the last run current again, so the next run starts where
        that one did (the last run's output stays readable). Only once per run: false, and
        nothing changed, when there was no run since the state was last set, reset or rewound.
        No allocation, no copy: a run writes the other of the two state sets. */
    bool rewindLastRun() noexcept;

    /** Copy one state tensor (its element count of floats) in or out. False, and nothing
        changed, for a null pointer or an index outside 0..S-1. No allocation. */
    bool setStateInput (int i, const float* source) noexcept;
    bool getStateOutput (int i, float* destination) const noexcept;

    int getStreamCount() const noexcept { return streams; }
    int getStateCount() const noexcept { return stateCount; }
    /** Dimension 0 of input 0 as the session currently runs it; 0 when the graph has no inputs. */
    int64_t getBatchSize() const noexcept;
    int getFrames() const noexcept { return (int) frames; }
    size_t getWeightCount() const noexcept { return weightCount; }

    /** The graph's inputs and outputs as declared, and their shapes and element counts as the
        session runs them now (stream count and frames filled in). */
    size_t getInputCount() const noexcept { return inputs.size(); }
    size_t getOutputCount() const noexcept { return outputs.size(); }
    const TensorInfo& getInput (size_t i) const { return inputs.at (i); }
    const TensorInfo& getOutput (size_t i) const { return outputs.at (i); }
    const std::vector<int64_t>& getInputShape (size_t i) const { return inputShapes.at (i); }
    const std::vector<int64_t>& getOutputShape (size_t i) const { return outputShapes.at (i); }
    int64_t getInputElementCount (size_t i) const { return inputCounts.at (i); }
    int64_t getOutputElementCount (size_t i) const { return outputCounts.at (i); }

private:
    AudioNetSession (const uint8_t* modelBytes, size_t length);
    void checkLayout (int stateInputCount);
    // Shapes and element counts with the stream count and frames filled in.
    struct Layout
    {
        std::vector<std::vector<int64_t>> inputShapes, outputShapes;
        std::vector<int64_t> inputCounts, outputCounts;
        int streams = 1;
        int64_t frames = initialFrames;
    };
    struct StateSets
    {
        std::vector<std::vector<float>> data[2];
        std::vector<Ort::Value> values[2];
    };
    Layout computeLayout (int streamCount, int64_t frameCount) const;
    void commitLayout (Layout& layout) noexcept;
    void checkFrameCount (int64_t frameCount) const;
    StateSets makeState (const Layout& layout);
    void commitState (StateSets& sets) noexcept;
    Ort::Value wrap (const float* data, int64_t count, const std::vector<int64_t>& shape);

    std::vector<std::vector<int64_t>> inputShapes, outputShapes;
    std::vector<int64_t> inputCounts, outputCounts;
    std::vector<const char*> inputNames, outputNames;

    int stateCount = 0;
    size_t weightCount = 0;
    int streams = 1;
    int64_t frames = initialFrames;

    // Two state sets; `current` is the one the next run reads.
    std::vector<std::vector<float>> stateData[2];
    std::vector<Ort::Value> stateValues[2];
    int current = 0;

    // The tensors over the last distinct sets of weight pointers; a set not found is wrapped in
    // place of the one used longest ago.
    struct WeightSet
    {
        std::vector<Ort::Value> values;
        std::vector<const float*> pointers;
        uint64_t lastUse = 0;
    };
    static constexpr int weightSetSlots = 4;
    WeightSet weightSets[weightSetSlots];
    uint64_t runCount = 0;
    // A run since the state was last set, reset or rewound: the other state set holds its start.
    bool rewindable = false;

    // The signal tensors of one frame count. Hosts whose blocks are not multiples of the model
    // block make the engine alternate between lengths, so each length keeps its own tensors: a
    // change of length is a switch of slot. `prepared` wraps the buffer prepareFrameCounts was
    // given, `other` whatever else a run passes (warm-up input, the GPU path's history), so those
    // never displace the audio thread's own.
    struct FrameSlot
    {
        int64_t frames = 0;
        Ort::Value output { nullptr };
        Ort::Value prepared { nullptr };
        const float* preparedPointer = nullptr;
        Ort::Value other { nullptr };
        const float* otherPointer = nullptr;
        uint64_t lastUse = 0;
    };
    // Enough for every model-block length the engine uses (multiples of 256 up to 4096) and a
    // few more; beyond that the slot used longest ago is reused.
    static constexpr size_t frameSlotCapacity = 24;
    std::vector<FrameSlot> frameSlots;
    FrameSlot* currentSlot = nullptr;
    FrameSlot& slotFor (int64_t frameCount);
    void switchFrames (int64_t frameCount);
    void reserveOutput (size_t floats);

    std::vector<float> outputData;

    // The raw argument arrays of one run, sized once.
    std::vector<const OrtValue*> runInputs;
    std::vector<OrtValue*> runOutputs;
};

} // namespace aureline
