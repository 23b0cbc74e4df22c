#include "core/engine/WeightExchange.h"

#include <algorithm>

namespace aureline
{
namespace
{
    // The word that says who holds which set (see WeightExchange::holders).
    constexpr uint32_t heldMask = 0xFu;
    constexpr uint32_t publishedShift = 4;
    constexpr uint32_t noPublishedSet = 7u;
    uint32_t heldSets (uint32_t word) { return word & heldMask; }
    uint32_t publishedSet (uint32_t word) { return (word >> publishedShift) & 7u; }
    uint32_t holdersWord (uint32_t held, uint32_t published) { return (held & heldMask) | (published << publishedShift); }

    bool fillSet (WeightExchange::Set& set, const HypernetSession::Result& result) noexcept
    {
        auto& data = set.data;
        if (result.size() != data.size())
            return false;
        for (size_t i = 0; i < data.size(); ++i)
            if (result.elementCount (i) != (int64_t) data[i].size())
                return false;
        for (size_t i = 0; i < data.size(); ++i)
            std::copy (result.data (i), result.data (i) + data[i].size(), data[i].begin());
        return true;
    }
} // namespace

bool WeightExchange::makeSets (Sets& made, const HypernetSession& hypernet, const HypernetSession::Result& result)
{
    // One buffer per hypernetwork output, of its element count.
    auto& first = made[0];
    first.data.resize (hypernet.getOutputCount());
    first.pointers.resize (first.data.size());
    for (size_t i = 0; i < first.data.size(); ++i)
    {
        first.data[i].assign ((size_t) hypernet.getOutputElementCount (i), 0.0f);
        first.pointers[i] = first.data[i].data();
    }
    if (! fillSet (first, result))
        return false;
    for (size_t s = 1; s < made.size(); ++s)
    {
        made[s].data = first.data;
        made[s].pointers.clear();
        for (auto& tensor : made[s].data)
            made[s].pointers.push_back (tensor.data());
    }
    return true;
}

// ---- a whole network -----------------------------------------------------------------------------

void WeightExchange::replaceLocked (Sets& newSets) noexcept
{
    std::swap (sets, newSets);
    present = true;
    playing = fadingFrom = 0;
    waiting = -1;
    fading = false;
    heard = false;
    resetHoldersLocked();
    ++generation;
}

void WeightExchange::restartLocked (int set) noexcept
{
    playing = set;
    waiting = -1;
    fading = false;
    heard = false;
    resetHoldersLocked();
    ++generation;
}

void WeightExchange::clearLocked() noexcept
{
    present = false;
    waiting = -1;
    fading = false;
    heard = false;
    resetHoldersLocked();
}

int WeightExchange::newestSetLocked() const noexcept
{
    const uint32_t published = publishedSet (holders.load (std::memory_order_acquire));
    return published != noPublishedSet ? (int) published : waiting >= 0 ? waiting : playing;
}

// ---- housekeeping thread -------------------------------------------------------------------------

int WeightExchange::takeSpare() noexcept
{
    uint32_t word = holders.load (std::memory_order_acquire);
    for (;;)
    {
        // A set that is neither held nor published can only become held through publication,
        // which is this thread's own doing.
        uint32_t busy = heldSets (word);
        if (publishedSet (word) != noPublishedSet)
            busy |= 1u << publishedSet (word);
        for (int set = 0; set < setCount; ++set)
            if ((busy & (1u << set)) == 0)
                return set;
        // All in use (playing, faded from, waiting, published): the published set was not
        // adopted yet. Take it back to fill anew (its weights are out of date by now anyway).
        if (holders.compare_exchange_weak (word, holdersWord (heldSets (word), noPublishedSet), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return (int) publishedSet (word);
    }
}

bool WeightExchange::fill (int set, const HypernetSession::Result& result) noexcept
{
    return fillSet (sets[(size_t) set], result);
}

void WeightExchange::publish (int set) noexcept
{
    // Release: the set's floats are visible to whoever adopts it. A set published before and not
    // adopted yet is replaced; it becomes a spare again.
    uint32_t word = holders.load (std::memory_order_relaxed);
    while (! holders.compare_exchange_weak (word, holdersWord (heldSets (word), (uint32_t) set), std::memory_order_release,
                                            std::memory_order_relaxed))
    {
    }
}

bool WeightExchange::replaceUnheardLocked (int set) noexcept
{
    if (heard || fading || waiting >= 0)
        return false;
    playing = set;
    resetHoldersLocked();
    ++generation;
    return true;
}

// ---- with the mutex held -------------------------------------------------------------------------

bool WeightExchange::adoptPublishedLocked() noexcept
{
    // Acquire: the published set's floats were written before it was published.
    uint32_t word = holders.load (std::memory_order_acquire);
    for (;;)
    {
        const uint32_t published = publishedSet (word);
        if (published == noPublishedSet)
            return false;
        // The published weights wait for the next played block to fade to them; weights that
        // were waiting unheard are dropped for them (the fade goes from what was heard to the
        // latest), and a fade in progress runs to its end first.
        uint32_t held = (1u << playing) | (1u << published);
        if (fading)
            held |= 1u << fadingFrom;
        if (holders.compare_exchange_weak (word, holdersWord (held, noPublishedSet), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        {
            waiting = (int) published;
            ++generation;
            return true;
        }
    }
}

const std::vector<float*>& WeightExchange::newestLocked() const noexcept
{
    static const std::vector<float*> none;
    if (! present)
        return none;
    return waiting >= 0 ? sets[(size_t) waiting].pointers : playingLocked();
}

void WeightExchange::startFadeLocked() noexcept
{
    fadingFrom = playing;
    playing = waiting;
    waiting = -1;
    fading = true;
    publishReferencedSetsLocked();
}

void WeightExchange::endFadeLocked() noexcept
{
    if (! fading)
        return;
    fading = false;
    publishReferencedSetsLocked();
}

void WeightExchange::settleLocked() noexcept
{
    adoptPublishedLocked();
    if (waiting >= 0)
        playing = waiting;
    waiting = -1;
    fading = false;
    heard = true;
    publishReferencedSetsLocked();
}

std::vector<uint64_t> WeightExchange::floatCountsLocked() const
{
    std::vector<uint64_t> counts;
    if (present)
        for (const auto& tensor : sets[(size_t) playing].data)
            counts.push_back ((uint64_t) tensor.size());
    return counts;
}

void WeightExchange::publishReferencedSetsLocked() noexcept
{
    uint32_t held = 1u << playing;
    if (fading)
        held |= 1u << fadingFrom;
    if (waiting >= 0)
        held |= 1u << waiting;
    // Release: a set the housekeeping thread finds free is one no run reads any more. The
    // published field is the housekeeping thread's; it may change it meanwhile.
    uint32_t word = holders.load (std::memory_order_relaxed);
    while (! holders.compare_exchange_weak (word, holdersWord (held, publishedSet (word)), std::memory_order_release,
                                            std::memory_order_relaxed))
    {
    }
}

void WeightExchange::resetHoldersLocked() noexcept
{
    // Weights published and not adopted are dropped with the rest (the caller has played or
    // settled what it wanted of them).
    holders.store (holdersWord (1u << playing, noPublishedSet), std::memory_order_release);
}

} // namespace aureline
