#pragma once

#include <cstdint>

namespace aureline
{

/** Sizes the engine's audio path is built around; every buffer and ring takes them from here. */

/** The longest model block: FIFOs, output buffers and history slots hold one, planar buffers two. */
constexpr int32_t maxModelBlock = 4096;

/** Every model block is a whole number of these, and the networks' decimation divides it: the
    grid of model blocks keeps this phase to the start of the stream. */
constexpr int32_t modelBlockGranule = 256;

/** Model samples between the output rings' write and read index after a reset: the engine's base
    latency at the native rates. */
constexpr int32_t ringGap = 256;

/** Room for one whole model block on top of the gap (and another gap of slack for the early
    256-sample block the framing runs ahead of a long one). */
constexpr int32_t ringCapacity = maxModelBlock + 2 * ringGap;

/** Warm-up and re-prime runs on silence before a network is used for audio. */
constexpr int warmupRuns = 30;

} // namespace aureline
