#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/inference/HypernetSession.h"

namespace aureline
{

namespace test
{
    struct EngineTestView;
}

/** The audio network's weights, handed from the housekeeping thread to the blocks without the
    engine mutex.

    Four sets, so that new weights never touch a set a block may read: the set that plays, the one
    a fade in progress comes from, the one waiting for the next played block to fade to it, and
    one the housekeeping thread fills and publishes. Who holds which is one atomic word: a mask of
    the sets the three indices refer to (written by holders of the engine mutex) and the set
    published and not yet adopted. The housekeeping thread fills only a set that is neither held
    nor published (`takeSpare`, taking back a published set nobody adopted when all four are in
    use) and publishes it (`publish`); the next block adopts it under the mutex it holds anyway
    (`adoptPublishedLocked`), which makes it the waiting set. So a weight update never takes the
    mutex, and a block never finds it taken because of new weights. The indices change only under
    the mutex, and a block only moves them among the sets already referred to or the one
    published (a published set starts waiting, a waiting set starts playing, a fade ends).

    Threads: methods named ...Locked need the engine mutex (the audio thread's blocks, and the
    housekeeping thread's swaps of a whole network); `takeSpare`, `fill`, `publish`, `isHeard`
    and `allSets` are the housekeeping thread's, without it. The engine owns the exchange and
    hands it to the model-pair host (which fills it) and the GPU arbiter (which stages its
    weights in the GPU instance). */
class WeightExchange
{
public:
    /** One set of the audio network's weight tensors, in the hypernetwork's output order. */
    struct Set
    {
        std::vector<std::vector<float>> data;
        std::vector<float*> pointers;
    };
    static constexpr int setCount = 4;
    using Sets = std::array<Set, setCount>;

    /** Four sets shaped for the hypernetwork's outputs, each holding the weights of `result`.
        False when the result does not match the shapes the hypernetwork declares. Allocates. */
    static bool makeSets (Sets& sets, const HypernetSession& hypernet, const HypernetSession::Result& result);

    // ---- a whole network, housekeeping thread under the mutex --------------------------------------
    /** The sets of a newly built pair replace these (which go to `sets`, to be freed outside the
        lock): the first plays, nothing waits or fades, no block has heard it yet, and weights
        published for the previous network are not adopted. */
    void replaceLocked (Sets& sets) noexcept;
    /** A network rebuilt and settled on `set` (`newestSetLocked`): it plays, nothing waits or
        fades, and no block has heard it yet. */
    void restartLocked (int set) noexcept;
    /** The pair is gone: there are no weights until the next `replaceLocked`. */
    void clearLocked() noexcept;
    /** The set a network settled now should start on: the published one, else the waiting one,
        else the one playing. (Blocks never change which set this is; only publishing does.) */
    int newestSetLocked() const noexcept;

    // ---- housekeeping thread, without the mutex -----------------------------------------------------
    /** A set that no block holds or can adopt. */
    int takeSpare() noexcept;
    /** Copies a hypernetwork run into `set`; nothing when any size differs, so a set is never
        half one gain, half another. */
    bool fill (int set, const HypernetSession::Result& result) noexcept;
    /** Offers a filled set for adoption (replacing one not yet adopted, which becomes spare). */
    void publish (int set) noexcept;
    /** A block has played the weights that play now since the network was built; weights nobody
        heard are not faded from (`replaceUnheardLocked`). */
    bool isHeard() const noexcept { return heard.load (std::memory_order_acquire); }
    /** Every set, for warm-up runs over all of them (only this thread writes them). */
    const Sets& allSets() const noexcept { return sets; }
    /** Weights no block played since the network was built are replaced by the filled `set`
        (the caller settles the network on them again). False when the playing weights were
        heard, or a fade or waiting set stands in the way: the set is to be published instead. */
    bool replaceUnheardLocked (int set) noexcept;

    // ---- with the mutex held, no allocation, no wait ------------------------------------------------
    /** Takes the published set as the waiting one (replacing one that waited unheard: the fade
        goes from what was heard to the latest); false when none was published. Every block that
        runs calls it first. */
    bool adoptPublishedLocked() noexcept;
    /** The newest weights (waiting, else playing): what a network that takes new weights at once
        plays. Empty without a pair. */
    const std::vector<float*>& newestLocked() const noexcept;
    const std::vector<float*>& playingLocked() const noexcept { return sets[(size_t) playing].pointers; }
    /** The weights the latest fade came from. */
    const std::vector<float*>& fadingFromLocked() const noexcept { return sets[(size_t) fadingFrom].pointers; }
    int playingSetLocked() const noexcept { return playing; }
    bool hasWaitingLocked() const noexcept { return waiting >= 0; }
    bool isFadingLocked() const noexcept { return fading; }
    /** The waiting set starts playing; the one that played is faded from until `endFadeLocked`. */
    void startFadeLocked() noexcept;
    /** A fade in progress ends (nothing when none runs): its old set is free again. */
    void endFadeLocked() noexcept;
    /** A block was played from elsewhere (the GPU) with the newest weights: they play now, and
        there is nothing left to fade from. */
    void settleLocked() noexcept;
    void markHeardLocked() noexcept { heard = true; }
    /** Grows by one whenever the newest weights change, so a holder of a copy (the GPU) can tell
        whether it still has them. */
    uint64_t generationLocked() const noexcept { return generation; }
    /** The float count of each weight tensor (empty without a pair). Allocates. */
    std::vector<uint64_t> floatCountsLocked() const;

private:
    friend struct test::EngineTestView;

    // The sets some index refers to, for the housekeeping thread to pick a free one.
    void publishReferencedSetsLocked() noexcept;
    // Only the playing set is held and nothing is published.
    void resetHoldersLocked() noexcept;

    Sets sets;
    // Written under the mutex.
    bool present = false;
    int playing = 0;
    int fadingFrom = 0;
    bool fading = false;
    // Waits for the next played block to fade to it; -1: none.
    int waiting = -1;
    // Bits 0-3: set i is referred to by an index above (written by holders of the mutex); bits
    // 4-6: the set published and not yet adopted (7: none), which the housekeeping thread
    // publishes or takes back, and a block adopts.
    std::atomic<uint32_t> holders { 1u | (7u << 4) };
    uint64_t generation = 0;
    // Written under the mutex; the housekeeping thread reads it without the lock (only that
    // thread makes it false again, by a new network).
    std::atomic<bool> heard { false };
};

} // namespace aureline
