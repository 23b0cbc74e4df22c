#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/inference/SessionSupport.h"

namespace aureline
{

/** The hypernetwork of a model pair in one ONNX Runtime session: a small input vector in (the
    gain), the audio network's weight tensors out. Every dimension must be fixed, so the weight
    buffers can be sized once.

    Housekeeping thread only (creation, runs); the engine's mutex guards writes to the output
    buffers, which the audio thread reads as weights. Runtime failures raise Ort::Exception. */
class HypernetSession : private sessionsupport::RuntimeSession
{
public:
    /** The outputs of one run; owns the runtime's tensors, so `data` stays valid while this lives. */
    class Result
    {
    public:
        size_t size() const noexcept { return values.size(); }
        const float* data (size_t i) const { return pointers.at (i); }
        const std::vector<int64_t>& shape (size_t i) const { return shapes.at (i); }
        int64_t elementCount (size_t i) const { return counts.at (i); }

    private:
        friend class HypernetSession;
        std::vector<Ort::Value> values;
        std::vector<std::vector<int64_t>> shapes;
        std::vector<int64_t> counts;
        std::vector<const float*> pointers;
    };

    /** Builds the session from model bytes in memory. Throws Ort::Exception when the runtime is
        unavailable, refuses the model, or the graph has open dimensions or non-float tensors. */
    static std::unique_ptr<HypernetSession> create (const uint8_t* modelBytes, size_t length);

    ~HypernetSession();
    HypernetSession (const HypernetSession&) = delete;
    HypernetSession& operator= (const HypernetSession&) = delete;

    /** One run over the caller's memory (not copied), one pointer per graph input, each holding
        that input's element count of floats. */
    Result run (const std::vector<const float*>& inputs);

    /** Copies a run's outputs into the output buffers. Copies nothing and returns false when an
        output's size differs from its buffer's, so the weights are never half old, half new. */
    bool copyOutputs (const Result& result) noexcept;

    /** The output buffers, in output order: the audio network's weights. */
    const std::vector<float*>& getOutputs() const noexcept { return outputPointers; }

    size_t getInputCount() const noexcept { return inputs.size(); }
    size_t getOutputCount() const noexcept { return outputs.size(); }
    const TensorInfo& getInput (size_t i) const { return inputs.at (i); }
    const TensorInfo& getOutput (size_t i) const { return outputs.at (i); }
    int64_t getInputElementCount (size_t i) const { return inputCounts.at (i); }
    int64_t getOutputElementCount (size_t i) const { return outputCounts.at (i); }

private:
    HypernetSession (const uint8_t* modelBytes, size_t length);
    void queryModelIo();

    std::vector<int64_t> inputCounts, outputCounts;
    std::vector<const char*> inputNames, outputNames;
    std::vector<std::unique_ptr<float[]>> outputBuffers;
    std::vector<float*> outputPointers;
};

} // namespace aureline
