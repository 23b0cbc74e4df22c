#include "core/inference/SessionSupport.h"

#include <climits>

#include "core/base/ModuleContext.h"

namespace aureline::sessionsupport
{
namespace
{
    std::vector<TensorInfo> query (const Ort::Session& session, bool inputs)
    {
        Ort::AllocatorWithDefaultOptions allocator;
        const size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
        std::vector<TensorInfo> result (count);
        for (size_t i = 0; i < count; ++i)
        {
            auto& info = result[i];
            info.name = (inputs ? session.GetInputNameAllocated (i, allocator)
                                : session.GetOutputNameAllocated (i, allocator)).get();
            const Ort::TypeInfo type = inputs ? session.GetInputTypeInfo (i) : session.GetOutputTypeInfo (i);
            if (type.GetONNXType() != ONNX_TYPE_TENSOR)
                continue;
            const auto tensor = type.GetTensorTypeAndShapeInfo();
            info.isFloatTensor = tensor.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
            info.shape = tensor.GetShape();
        }
        return result;
    }
}

void fail (const std::string& message, OrtErrorCode code)
{
    throw Ort::Exception (std::string (message), code);
}

void requireRuntime()
{
    if (! ModuleContext::isRuntimeAvailable())
        fail ("ONNX Runtime is unavailable: " + ModuleContext::runtimeError(), ORT_FAIL);
}

Ort::Env makeEnvironment()
{
    Ort::Env environment (ORT_LOGGING_LEVEL_WARNING, "AURELINE");
    // A plug-in must not report on its user's machine. Through the environment rather than the
    // process's environment variables, which belong to the host.
    environment.DisableTelemetryEvents();
    return environment;
}

Ort::Session makeSession (const Ort::Env& environment, const uint8_t* modelBytes, size_t length, const char* what)
{
    if (modelBytes == nullptr || length == 0)
        fail (std::string (what) + ": no model bytes", ORT_INVALID_ARGUMENT);

    Ort::SessionOptions options;
    options.SetIntraOpNumThreads (1);
    options.SetGraphOptimizationLevel (ORT_ENABLE_ALL);
    return Ort::Session (environment, modelBytes, length, options);
}

RuntimeSession::RuntimeSession (const uint8_t* modelBytes, size_t length, const char* what)
    : environment ((requireRuntime(), makeEnvironment())),
      memoryInfo (Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault)),
      session (makeSession (environment, modelBytes, length, what)),
      inputs (queryInputs (session)),
      outputs (queryOutputs (session))
{
}

std::vector<TensorInfo> queryInputs (const Ort::Session& session) { return query (session, true); }
std::vector<TensorInfo> queryOutputs (const Ort::Session& session) { return query (session, false); }

int64_t elementCount (const std::vector<int64_t>& shape, const std::string& what)
{
    int64_t count = 1;
    bool open = false;
    for (const auto d : shape)
    {
        if (d < 0)
        {
            open = true;
            continue;
        }
        if (d != 0 && count > INT32_MAX / d)
            fail (what + " " + describeShape (shape) + " holds more than 2^31 - 1 elements");
        count *= d;
    }
    return open ? -1 : count;
}

std::string describeShape (const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i > 0 ? ", " : "") + (shape[i] < 0 ? std::string ("?") : std::to_string (shape[i]));
    return text + "]";
}

} // namespace aureline::sessionsupport
