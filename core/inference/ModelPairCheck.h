#pragma once

#include <string>

namespace aureline
{

class HypernetSession;
class AudioNetSession;

/** The number of state tensors every audio network carries (one per layer slot). */
constexpr int audioNetStateCount = 14;

/** The most inputs the engine gives the hypernetwork: the gain, then zeros. */
constexpr int hypernetInputCapacity = 6;

/** Why two sessions cannot work as one model pair, or empty when they fit: the audio network
    carries `audioNetStateCount` states; the hypernetwork has one float input of at most
    `hypernetInputCapacity` values and one output per weight input of the audio network, in
    the same order and with the same element count. (Open dimensions other than the stream and
    time ones are refused when the sessions are created.) */
std::string findModelPairMismatch (const HypernetSession& hypernet, const AudioNetSession& audioNet);

/** Throws an Ort::Exception carrying `findModelPairMismatch`'s reason when the pair does not fit,
    so a model loader that catches runtime errors around session creation refuses it too. */
void checkModelPair (const HypernetSession& hypernet, const AudioNetSession& audioNet);

} // namespace aureline
