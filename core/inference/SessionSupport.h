#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace aureline
{

/** What the two session classes know of one graph input or output. */
struct TensorInfo
{
    std::string name;
    bool isFloatTensor = false;
    std::vector<int64_t> shape; // as the graph declares it: -1 for a dimension left open
};

namespace sessionsupport
{
    /** Throws an Ort::Exception when the runtime library or its API table is missing. Must run
        before any Ort object is made: even an empty one calls through the table when destroyed. */
    void requireRuntime();

    /** Environment (warning log level, log identifier "AURELINE", the runtime's telemetry off) and
        the session built from model bytes in memory with one intra-op thread and every graph
        optimisation. */
    Ort::Env makeEnvironment();
    Ort::Session makeSession (const Ort::Env& environment, const uint8_t* modelBytes, size_t length, const char* what);

    std::vector<TensorInfo> queryInputs (const Ort::Session& session);
    std::vector<TensorInfo> queryOutputs (const Ort::Session& session);

    /** Product of the dimensions; -1 when one is open. Throws when it does not fit 32 bits,
        which the state packing and the GPU path rely on. */
    int64_t elementCount (const std::vector<int64_t>& shape, const std::string& what);

    /** What both session classes are built on: the runtime environment, the CPU memory
        description, the session made from model bytes in memory, and its graph's inputs and
        outputs. Throws an Ort::Exception (before any runtime object is made when the runtime
        itself is missing). */
    struct RuntimeSession
    {
        RuntimeSession (const uint8_t* modelBytes, size_t length, const char* what);

        // Declared in this order so the session is released before the environment.
        Ort::Env environment;
        Ort::MemoryInfo memoryInfo;
        Ort::Session session;
        std::vector<TensorInfo> inputs, outputs;
    };

    [[noreturn]] void fail (const std::string& message, OrtErrorCode code = ORT_INVALID_GRAPH);

    std::string describeShape (const std::vector<int64_t>& shape);
}

} // namespace aureline
