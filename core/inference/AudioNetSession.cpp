#include "core/inference/AudioNetSession.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace aureline
{
using namespace sessionsupport;

namespace
{
    // Stands in for the data pointer of a tensor with no elements, which the runtime wants non-null.
    float emptyTensorData = 0.0f;

    std::string quoted (const TensorInfo& t) { return "\"" + t.name + "\""; }
}

std::unique_ptr<AudioNetSession> AudioNetSession::create (const uint8_t* modelBytes, size_t length, int stateInputCount)
{
    std::unique_ptr<AudioNetSession> created (new AudioNetSession (modelBytes, length));
    created->checkLayout (stateInputCount);
    created->setStreamCount (1);
    created->resetState();
    return created;
}

AudioNetSession::AudioNetSession (const uint8_t* modelBytes, size_t length)
    : RuntimeSession (modelBytes, length, "audio network")
{
}

AudioNetSession::~AudioNetSession() = default;

void AudioNetSession::checkLayout (int stateInputCount)
{
    if (stateInputCount < 0)
        fail ("audio network: negative state count", ORT_INVALID_ARGUMENT);
    const size_t s = (size_t) stateInputCount;
    if (outputs.size() != s + 1)
        fail ("audio network: " + std::to_string (outputs.size()) + " outputs, expected " + std::to_string (s)
              + " state outputs and the signal");
    if (inputs.size() < s + 1)
        fail ("audio network: " + std::to_string (inputs.size()) + " inputs, expected " + std::to_string (s)
              + " state inputs, the weights and the signal");

    stateCount = stateInputCount;
    weightCount = inputs.size() - s - 1;
    const size_t signalIn = inputs.size() - 1;
    const size_t signalOut = outputs.size() - 1;

    for (const auto* list : { &inputs, &outputs })
        for (const auto& t : *list)
            if (! t.isFloatTensor)
                fail ("audio network: " + quoted (t) + " is not a float tensor");

    // Dimensions the session fills in itself may be open; every other one must be fixed.
    auto requireFixed = [] (const TensorInfo& t, size_t from, size_t except) {
        for (size_t d = from; d < t.shape.size(); ++d)
            if (d != except && t.shape[d] < 0)
                fail ("audio network: " + quoted (t) + " " + describeShape (t.shape) + " has an open dimension "
                      + std::to_string (d) + "; only the stream and time dimensions may be open");
        elementCount (t.shape, "audio network: " + quoted (t));
    };

    for (size_t i = 0; i < s; ++i)
    {
        const auto& in = inputs[i];
        const auto& out = outputs[i];
        if (in.shape.empty())
            fail ("audio network: state input " + quoted (in) + " has no stream dimension");
        requireFixed (in, 1, SIZE_MAX);
        if (out.shape.size() != in.shape.size() || ! std::equal (in.shape.begin() + 1, in.shape.end(), out.shape.begin() + 1))
            fail ("audio network: state output " + quoted (out) + " " + describeShape (out.shape)
                  + " does not match state input " + quoted (in) + " " + describeShape (in.shape));
    }

    for (size_t i = s; i < signalIn; ++i)
        requireFixed (inputs[i], 0, SIZE_MAX);

    for (const auto* t : { &inputs[signalIn], &outputs[signalOut] })
    {
        if (t->shape.size() != 3 || t->shape[1] != 1)
            fail ("audio network: signal " + quoted (*t) + " " + describeShape (t->shape)
                  + " is not [streams, 1, frames]");
        requireFixed (*t, 1, 2);
    }

    for (const auto& t : inputs)
        inputNames.push_back (t.name.c_str());
    for (const auto& t : outputs)
        outputNames.push_back (t.name.c_str());

    for (auto& set : weightSets)
    {
        set.values.resize (weightCount);
        set.pointers.assign (weightCount, nullptr);
    }
    runInputs.assign (inputs.size(), nullptr);
    runOutputs.assign (outputs.size(), nullptr);
    // Reserved once, so a slot never moves and `currentSlot` stays valid.
    frameSlots.reserve (frameSlotCapacity);
}

AudioNetSession::Layout AudioNetSession::computeLayout (int streamCount, int64_t frameCount) const
{
    auto adjust = [&] (const std::vector<TensorInfo>& list, std::vector<std::vector<int64_t>>& shapes, std::vector<int64_t>& counts) {
        const size_t last = list.size() - 1;
        shapes.resize (list.size());
        counts.resize (list.size());
        for (size_t i = 0; i < list.size(); ++i)
        {
            auto shape = list[i].shape;
            if (i < (size_t) stateCount || i == last)
            {
                if (shape[0] >= 0 && shape[0] != streamCount)
                    fail ("audio network: " + quoted (list[i]) + " " + describeShape (list[i].shape) + " is fixed to "
                              + std::to_string (shape[0]) + " streams, " + std::to_string (streamCount) + " asked",
                          ORT_INVALID_ARGUMENT);
                shape[0] = streamCount;
            }
            if (i == last)
                shape[2] = frameCount;
            counts[i] = elementCount (shape, "audio network: " + quoted (list[i]));
            shapes[i] = std::move (shape);
        }
    };

    Layout layout;
    layout.streams = streamCount;
    layout.frames = frameCount;
    adjust (inputs, layout.inputShapes, layout.inputCounts);
    adjust (outputs, layout.outputShapes, layout.outputCounts);
    return layout;
}

void AudioNetSession::commitLayout (Layout& layout) noexcept
{
    // Every signal tensor has the stream count in its shape.
    if (layout.streams != streams)
        frameSlots.clear();
    inputShapes.swap (layout.inputShapes);
    inputCounts.swap (layout.inputCounts);
    outputShapes.swap (layout.outputShapes);
    outputCounts.swap (layout.outputCounts);
    streams = layout.streams;
    frames = layout.frames;
    currentSlot = nullptr;
}

AudioNetSession::StateSets AudioNetSession::makeState (const Layout& layout)
{
    StateSets sets;
    for (int set = 0; set < 2; ++set)
    {
        sets.data[set].resize ((size_t) stateCount);
        sets.values[set].reserve ((size_t) stateCount);
        for (size_t i = 0; i < (size_t) stateCount; ++i)
        {
            sets.data[set][i].assign ((size_t) layout.inputCounts[i], 0.0f);
            sets.values[set].push_back (wrap (sets.data[set][i].data(), layout.inputCounts[i], layout.inputShapes[i]));
        }
    }
    return sets;
}

void AudioNetSession::commitState (StateSets& sets) noexcept
{
    for (int set = 0; set < 2; ++set)
    {
        stateData[set].swap (sets.data[set]);
        stateValues[set].swap (sets.values[set]);
    }
    current = 0;
    rewindable = false;
}

// Everything is built before anything is replaced, so a failure (a fixed stream dimension, no
// memory) leaves the session as it was.
int AudioNetSession::setStreamCount (int n)
{
    if (n < 1)
        fail ("audio network: stream count " + std::to_string (n), ORT_INVALID_ARGUMENT);
    if ((int64_t) n * frames > INT32_MAX)
        fail ("audio network: " + std::to_string (n) + " streams of " + std::to_string (frames) + " frames is too large",
              ORT_INVALID_ARGUMENT);

    auto layout = computeLayout (n, frames);
    bool stateSizeChanged = stateData[0].size() != (size_t) stateCount;
    for (size_t i = 0; i < (size_t) stateCount && ! stateSizeChanged; ++i)
        stateSizeChanged = stateData[0][i].size() != (size_t) layout.inputCounts[i];

    if (stateSizeChanged)
    {
        auto sets = makeState (layout);
        commitLayout (layout);
        commitState (sets);
    }
    else
    {
        commitLayout (layout);
    }
    return n;
}

int AudioNetSession::resetState() noexcept
{
    // The buffers always have the current sizes (setStreamCount keeps them so), and the
    // tensors wrap them, so silencing them in place is all it takes.
    for (auto& set : stateData)
        for (auto& buffer : set)
            std::fill (buffer.begin(), buffer.end(), 0.0f);
    current = 0;
    rewindable = false;
    return (int) outputs.size() - 1;
}

Ort::Value AudioNetSession::wrap (const float* data, int64_t count, const std::vector<int64_t>& shape)
{
    // The runtime reads inputs only; the float* it wants is an artefact of its C API.
    float* p = count > 0 ? const_cast<float*> (data) : &emptyTensorData;
    return Ort::Value::CreateTensor<float> (memoryInfo, p, (size_t) count, shape.data(), shape.size());
}

void AudioNetSession::checkFrameCount (int64_t frameCount) const
{
    if (frameCount < 1 || frameCount * streams > INT32_MAX)
        fail ("audio network run: " + std::to_string (frameCount) + " frames", ORT_INVALID_ARGUMENT);
}

void AudioNetSession::reserveOutput (size_t floats)
{
    if (outputData.size() >= floats)
        return;
    outputData.resize (floats);
    // The output tensors wrapped the storage that has just been replaced.
    for (auto& slot : frameSlots)
        slot.output = Ort::Value { nullptr };
}

AudioNetSession::FrameSlot& AudioNetSession::slotFor (int64_t frameCount)
{
    for (auto& slot : frameSlots)
        if (slot.frames == frameCount)
            return slot;
    if (frameSlots.size() < frameSlotCapacity)
    {
        frameSlots.emplace_back();
        frameSlots.back().frames = frameCount;
        return frameSlots.back();
    }
    FrameSlot* oldest = nullptr;
    for (auto& slot : frameSlots)
        if (&slot != currentSlot && (oldest == nullptr || slot.lastUse < oldest->lastUse))
            oldest = &slot;
    *oldest = FrameSlot {};
    oldest->frames = frameCount;
    return *oldest;
}

// The signal tensors are [streams, 1, frames]: a new length changes their last dimension and
// their element count, in place.
void AudioNetSession::switchFrames (int64_t frameCount)
{
    auto& slot = slotFor (frameCount);
    const size_t signalIn = inputs.size() - 1;
    const size_t signalOut = outputs.size() - 1;
    frames = frameCount;
    inputShapes[signalIn][2] = frameCount;
    outputShapes[signalOut][2] = frameCount;
    inputCounts[signalIn] = outputCounts[signalOut] = streams * frameCount;
    currentSlot = &slot;
}

void AudioNetSession::prepareFrameCounts (const std::vector<int>& frameCounts, const float* signal)
{
    size_t longest = 0;
    for (const int n : frameCounts)
    {
        checkFrameCount (n);
        longest = std::max (longest, (size_t) streams * (size_t) n);
    }
    reserveOutput (longest);

    auto inShape = inputShapes.back();
    auto outShape = outputShapes.back();
    for (const int n : frameCounts)
    {
        auto& slot = slotFor (n);
        inShape[2] = outShape[2] = n;
        const int64_t count = streams * (int64_t) n;
        if (static_cast<OrtValue*> (slot.output) == nullptr)
            slot.output = wrap (outputData.data(), count, outShape);
        if (signal != nullptr)
        {
            slot.prepared = wrap (signal, count, inShape);
            slot.preparedPointer = signal;
        }
    }
}

const float* AudioNetSession::run (const float* signal, const float* const* weights, size_t givenWeightCount, int n)
{
    if (signal == nullptr)
        fail ("audio network run: no signal", ORT_INVALID_ARGUMENT);
    if (givenWeightCount != weightCount || (weightCount > 0 && weights == nullptr))
        fail ("audio network run: " + std::to_string (givenWeightCount) + " weight tensors given, the graph takes "
                  + std::to_string (weightCount),
              ORT_INVALID_ARGUMENT);
    checkFrameCount (n);

    if (currentSlot == nullptr || n != frames)
        switchFrames (n);
    auto& slot = *currentSlot;

    const size_t signalIn = inputs.size() - 1;
    const size_t signalOut = outputs.size() - 1;

    if (static_cast<OrtValue*> (slot.output) == nullptr)
    {
        reserveOutput ((size_t) outputCounts[signalOut]);
        slot.output = wrap (outputData.data(), outputCounts[signalOut], outputShapes[signalOut]);
    }
    const bool prepared = static_cast<OrtValue*> (slot.prepared) != nullptr && signal == slot.preparedPointer;
    if (! prepared && (static_cast<OrtValue*> (slot.other) == nullptr || signal != slot.otherPointer))
    {
        slot.other = wrap (signal, inputCounts[signalIn], inputShapes[signalIn]);
        slot.otherPointer = signal;
    }
    for (size_t i = 0; i < weightCount; ++i)
        if (weights[i] == nullptr && inputCounts[(size_t) stateCount + i] > 0)
            fail ("audio network run: weight tensor " + std::to_string (i) + " is null", ORT_INVALID_ARGUMENT);
    auto matches = [&] (WeightSet& set) {
        for (size_t i = 0; i < weightCount; ++i)
            if (set.pointers[i] != weights[i] || static_cast<OrtValue*> (set.values[i]) == nullptr)
                return false;
        return true;
    };
    WeightSet* use = nullptr;
    for (auto& set : weightSets)
        if (matches (set))
            use = &set;
    if (use == nullptr)
    {
        use = &weightSets[0];
        for (auto& set : weightSets)
            if (set.lastUse < use->lastUse)
                use = &set;
        for (size_t i = 0; i < weightCount; ++i)
        {
            const size_t input = (size_t) stateCount + i;
            if (weights[i] != use->pointers[i] || static_cast<OrtValue*> (use->values[i]) == nullptr)
            {
                use->values[i] = wrap (weights[i], inputCounts[input], inputShapes[input]);
                use->pointers[i] = weights[i];
            }
        }
    }
    use->lastUse = ++runCount;
    slot.lastUse = runCount;

    const int next = 1 - current;
    for (size_t i = 0; i < (size_t) stateCount; ++i)
    {
        runInputs[i] = stateValues[current][i];
        runOutputs[i] = stateValues[next][i];
    }
    for (size_t i = 0; i < weightCount; ++i)
        runInputs[(size_t) stateCount + i] = use->values[i];
    runInputs[signalIn] = prepared ? slot.prepared : slot.other;
    runOutputs[signalOut] = slot.output;

    // A failed run may have written part of the other set, which then holds no start to go back to.
    rewindable = false;
    Ort::ThrowOnError (Ort::GetApi().Run (session, nullptr, inputNames.data(), runInputs.data(), runInputs.size(),
                                          outputNames.data(), outputNames.size(), runOutputs.data()));
    current = next;
    rewindable = true;
    return outputData.data();
}

bool AudioNetSession::rewindLastRun() noexcept
{
    if (! rewindable)
        return false;
    current = 1 - current;
    rewindable = false;
    return true;
}

bool AudioNetSession::setStateInput (int i, const float* source) noexcept
{
    if (source == nullptr || i < 0 || i >= stateCount || (size_t) i >= stateData[current].size())
        return false;
    auto& target = stateData[current][(size_t) i];
    std::copy (source, source + target.size(), target.begin());
    rewindable = false;
    return true;
}

bool AudioNetSession::getStateOutput (int i, float* destination) const noexcept
{
    if (destination == nullptr || i < 0 || i >= stateCount || (size_t) i >= stateData[current].size())
        return false;
    const auto& held = stateData[current][(size_t) i];
    std::copy (held.begin(), held.end(), destination);
    return true;
}

int64_t AudioNetSession::getBatchSize() const noexcept
{
    return inputShapes.empty() || inputShapes[0].empty() ? 0 : inputShapes[0][0];
}

} // namespace aureline
