#include "core/inference/HypernetSession.h"

#include <algorithm>
#include <cstring>

namespace aureline
{
using namespace sessionsupport;

std::unique_ptr<HypernetSession> HypernetSession::create (const uint8_t* modelBytes, size_t length)
{
    std::unique_ptr<HypernetSession> created (new HypernetSession (modelBytes, length));
    created->queryModelIo();
    return created;
}

HypernetSession::HypernetSession (const uint8_t* modelBytes, size_t length)
    : RuntimeSession (modelBytes, length, "hypernetwork")
{
}

HypernetSession::~HypernetSession() = default;

void HypernetSession::queryModelIo()
{
    auto checked = [] (const TensorInfo& t, const char* kind) {
        const std::string what = std::string ("hypernetwork ") + kind + " \"" + t.name + "\"";
        if (! t.isFloatTensor)
            fail (what + " is not a float tensor");
        const int64_t count = elementCount (t.shape, what);
        if (count < 0)
            fail (what + " " + describeShape (t.shape) + " has an open dimension; the weights need fixed sizes");
        return count;
    };

    for (const auto& t : inputs)
    {
        inputCounts.push_back (checked (t, "input"));
        inputNames.push_back (t.name.c_str());
    }
    for (const auto& t : outputs)
    {
        const int64_t count = checked (t, "output");
        outputCounts.push_back (count);
        outputNames.push_back (t.name.c_str());
        // Zero-filled so weights read before the first copy are silence rather than garbage.
        outputBuffers.emplace_back (new float[(size_t) count]());
        outputPointers.push_back (outputBuffers.back().get());
    }
}

HypernetSession::Result HypernetSession::run (const std::vector<const float*>& inputPointers)
{
    if (inputPointers.size() != inputs.size())
        fail ("hypernetwork run: " + std::to_string (inputPointers.size()) + " inputs given, the graph has "
                  + std::to_string (inputs.size()),
              ORT_INVALID_ARGUMENT);

    std::vector<Ort::Value> inputValues;
    inputValues.reserve (inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        if (inputPointers[i] == nullptr && inputCounts[i] > 0)
            fail ("hypernetwork run: input " + std::to_string (i) + " is null", ORT_INVALID_ARGUMENT);
        // The runtime only reads inputs; its API is not const-correct.
        inputValues.push_back (Ort::Value::CreateTensor<float> (memoryInfo, const_cast<float*> (inputPointers[i]),
                                                                (size_t) inputCounts[i], inputs[i].shape.data(),
                                                                inputs[i].shape.size()));
    }

    Result result;
    result.values = session.Run (Ort::RunOptions { nullptr }, inputNames.data(), inputValues.data(), inputValues.size(),
                                 outputNames.data(), outputNames.size());
    for (auto& value : result.values)
    {
        if (! value.IsTensor())
            fail ("hypernetwork run: an output is not a tensor");
        const auto info = value.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            fail ("hypernetwork run: an output is not a float tensor");
        result.shapes.push_back (info.GetShape());
        result.counts.push_back ((int64_t) info.GetElementCount());
        result.pointers.push_back (value.GetTensorData<float>());
    }
    return result;
}

bool HypernetSession::copyOutputs (const Result& result) noexcept
{
    if (result.size() != outputBuffers.size())
        return false;
    for (size_t i = 0; i < outputBuffers.size(); ++i)
        if (result.counts[i] != outputCounts[i])
            return false;

    for (size_t i = 0; i < outputBuffers.size(); ++i)
        if (outputCounts[i] > 0)
            std::memcpy (outputBuffers[i].get(), result.pointers[i], (size_t) outputCounts[i] * sizeof (float));
    return true;
}

} // namespace aureline
