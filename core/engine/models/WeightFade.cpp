#include "core/engine/models/WeightFade.h"

#include <algorithm>
#include <cmath>

#include <juce_core/juce_core.h>

#include "core/engine/EngineLimits.h"
#include "core/engine/WeightExchange.h"
#include "core/inference/AudioNetSession.h"

namespace aureline
{

WeightFade::WeightFade() : scratch ((size_t) (2 * maxModelBlock), 0.0f) {}

WeightFade::States WeightFade::statesFor (const AudioNetSession& session)
{
    States states;
    size_t total = 0;
    for (int i = 0; i < session.getStateCount(); ++i)
    {
        states.counts.push_back ((size_t) std::max<int64_t> (session.getInputElementCount ((size_t) i), 0));
        total += states.counts.back();
    }
    states.fadeFrom.assign (total, 0.0f);
    states.newChain.assign (total, 0.0f);
    return states;
}

void WeightFade::startLocked (WeightExchange& weights, int blockLength) noexcept
{
    const int configured = configuredLength.load (std::memory_order_relaxed);
    length = std::max (configured > 0 ? configured : blockLength, 1);
    position = 0;
    fromPosition = 0;
    fromWeight = 0.0;
    weights.startFadeLocked();
    fades.fetch_add (1, std::memory_order_relaxed);
}

void WeightFade::endWithinLocked (int n) noexcept
{
    if (position + n >= length)
        return;
    fromWeight = weightAt (position);
    fromPosition = position;
    length = position + n;
}

double WeightFade::weightAt (int at) const noexcept
{
    // A raised cosine: it leaves and reaches each weights' output with zero slope, so the fade
    // adds no kink at either end (a straight line would bend the output at both), and its
    // second difference shrinks with the square of its length.
    if (at >= length)
        return 1.0;
    const double x = (double) (at - fromPosition) / (double) (length - fromPosition);
    return fromWeight + (1.0 - fromWeight) * (0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * x));
}

void WeightFade::saveState (const AudioNetSession& session, std::vector<float>& to) const noexcept
{
    float* p = to.data();
    for (size_t i = 0; i < fadeStates.counts.size(); ++i)
    {
        session.getStateOutput ((int) i, p);
        p += fadeStates.counts[i];
    }
}

void WeightFade::loadState (AudioNetSession& session, const std::vector<float>& from) const noexcept
{
    const float* p = from.data();
    for (size_t i = 0; i < fadeStates.counts.size(); ++i)
    {
        session.setStateInput ((int) i, p);
        p += fadeStates.counts[i];
    }
}

bool WeightFade::runLocked (AudioNetSession& session, WeightExchange& weights, const float* input, int n, int streams,
                            float* outLeft, float* outRight)
{
    const size_t total = (size_t) streams * (size_t) n;
    if (total > scratch.size() || streams > 2)
        return false;

    // Both weights start from the same state at the first block; later blocks run each from
    // its own (the session holds the new weights' state, `fadeFrom` the old weights' own).
    const bool first = position == 0;
    const bool goesOn = position + n < length;
    if (! first)
    {
        saveState (session, fadeStates.newChain);
        loadState (session, fadeStates.fadeFrom);
    }
    const float* old = session.run (input, weights.fadingFromLocked(), n);
    std::copy (old, old + total, scratch.begin());
    if (goesOn)
        saveState (session, fadeStates.fadeFrom);
    if (first)
    {
        if (! session.rewindLastRun())
            return false;
    }
    else
    {
        loadState (session, fadeStates.newChain);
    }
    const float* fresh = session.run (input, weights.playingLocked(), n);
    weights.markHeardLocked();
    fadingBlocks.fetch_add (1, std::memory_order_relaxed);

    // The last sample of the fade is the new weights' own, so what follows has no seam.
    float* outputs[2] = { outLeft, outRight };
    for (int s = 0; s < streams; ++s)
    {
        if (outputs[s] == nullptr)
            continue;
        const float* from = scratch.data() + (size_t) s * (size_t) n;
        const float* to = fresh + (size_t) s * (size_t) n;
        for (int i = 0; i < n; ++i)
        {
            const auto w = (float) weightAt (position + i + 1);
            outputs[s][i] = from[i] + (to[i] - from[i]) * w;
        }
    }
    position += n;
    if (! goesOn)
        weights.endFadeLocked();
    return true;
}

} // namespace aureline
