#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/inference/AudioNetSession.h"
#include "core/inference/HypernetSession.h"

namespace aureline::test
{

/** The folder holding the small networks that tests/support/make_session_models.py writes
    (made once per test process; empty when the script failed). */
const std::string& sessionTestModels();

/** The export tool's networks in the build tree (test networks and the unenciphered shipped ones). */
std::string exportedTestModel (const std::string& name);

std::unique_ptr<HypernetSession> makeHypernet (const std::string& path);
std::unique_ptr<AudioNetSession> makeAudioNet (const std::string& path, int stateCount = 14);

/** A deterministic test signal: a few sines and a little noise, streams x frames floats. */
std::vector<float> testSignal (size_t count, uint32_t seed = 1);

} // namespace aureline::test
