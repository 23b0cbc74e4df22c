#include "core/inference/ModelPairCheck.h"

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline
{

std::string findModelPairMismatch (const HypernetSession& hypernet, const AudioNetSession& audioNet)
{
    if (audioNet.getStateCount() != audioNetStateCount)
        return "the audio network carries " + std::to_string (audioNet.getStateCount()) + " state tensors, expected "
             + std::to_string (audioNetStateCount);

    if (hypernet.getInputCount() != 1)
        return "the hypernetwork has " + std::to_string (hypernet.getInputCount()) + " inputs, expected 1";
    const auto inputSize = hypernet.getInputElementCount (0);
    if (inputSize < 1 || inputSize > hypernetInputCapacity)
        return "the hypernetwork input \"" + hypernet.getInput (0).name + "\" holds " + std::to_string (inputSize)
             + " values, expected 1 to " + std::to_string (hypernetInputCapacity);

    if (hypernet.getOutputCount() != audioNet.getWeightCount())
        return "the hypernetwork has " + std::to_string (hypernet.getOutputCount()) + " outputs, the audio network takes "
             + std::to_string (audioNet.getWeightCount()) + " weight tensors";

    for (size_t i = 0; i < audioNet.getWeightCount(); ++i)
    {
        const size_t input = (size_t) audioNet.getStateCount() + i;
        const auto produced = hypernet.getOutputElementCount (i);
        const auto expected = audioNet.getInputElementCount (input);
        if (produced != expected)
            return "weight tensor " + std::to_string (i) + ": the hypernetwork output \"" + hypernet.getOutput (i).name
                 + "\" holds " + std::to_string (produced) + " values, the audio network input \""
                 + audioNet.getInput (input).name + "\" takes " + std::to_string (expected);
    }
    return {};
}

void checkModelPair (const HypernetSession& hypernet, const AudioNetSession& audioNet)
{
    auto reason = findModelPairMismatch (hypernet, audioNet);
    if (! reason.empty())
        throw Ort::Exception ("model pair refused: " + reason, ORT_INVALID_GRAPH);
}

} // namespace aureline
