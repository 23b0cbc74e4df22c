#pragma once

#include <cstdint>
#include <memory>

#include "core/engine/EngineLimits.h"

namespace aureline
{

/** A fixed-capacity ring of floats between the network's output and the host's output.

    Its write index starts `initialWriteIndex` samples ahead of the read index, so a freshly
    reset ring hands out that many zeros before the first pushed value: this gap is the engine's
    base latency in model samples. Every value pushed is popped exactly once, in order.

    Audio thread (push, pop, reset): no allocation, no locks. The storage is made once in the
    constructor. */
class SampleRing
{
public:
    explicit SampleRing (int32_t capacity = ringCapacity, int32_t initialWriteIndex = ringGap);

    /** Empty, with the write index `initialWriteIndex - closerBy` samples ahead of the read index
        (clamped to the ring); the gap before it hands out `gapValue`. */
    void reset (int32_t closerBy = 0, float gapValue = 0.0f) noexcept;

    void push (float value) noexcept
    {
        data[(size_t) writeIndex] = value;
        writeIndex = (writeIndex + 1) % capacity;
    }

    float pop() noexcept
    {
        int32_t index = readIndex;
        while (index < 0)
            index += capacity;
        const float value = data[(size_t) (index % capacity)];
        readIndex = (readIndex + 1) % capacity;
        return value;
    }

    /** Values pushed and not yet popped, counting the initial gap. */
    int32_t available() const noexcept { return ((writeIndex - readIndex) % capacity + capacity) % capacity; }

    int32_t getCapacity() const noexcept { return capacity; }

    int32_t readIndex = 0;
    int32_t writeIndex = 0;

private:
    int32_t capacity;
    int32_t initialWriteIndex;
    std::unique_ptr<float[]> data;
};

} // namespace aureline
