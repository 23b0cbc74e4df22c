#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gpu/model/ModelConfig.h"

namespace quillfen::gpu
{

/** One instance's share of a batch. */
struct BatchItem
{
    int32_t instanceId;
    const float* const* inputs; // one pointer per stream, each at `length` input samples
    float* const* outputs;      // one pointer per stream, each receives `length` output samples
};

/** How long a state read may wait for its copy. One value per meaning: "do not wait" is never
    spelt as a number that another call would read as "no limit", so a caller on the audio thread
    says what it means and a back end cannot make it wait by accident. */
class WaitLimit
{
public:
    /** Only what is at hand at once; a copy that would have to be waited for fails instead. */
    static constexpr WaitLimit noWait() noexcept { return WaitLimit (Kind::noWait, 0); }
    /** Queue the copies and return; `finishPendingRead` completes them. */
    static constexpr WaitLimit asynchronous() noexcept { return WaitLimit (Kind::asynchronous, 0); }
    /** Wait up to `ms` milliseconds; 0 or less is `noWait`. */
    static constexpr WaitLimit upTo (int32_t ms) noexcept { return ms > 0 ? WaitLimit (Kind::bounded, ms) : noWait(); }
    /** Wait as long as the copy takes. Never from the audio thread. */
    static constexpr WaitLimit unlimited() noexcept { return WaitLimit (Kind::unlimited, 0); }

    constexpr bool isNoWait() const noexcept { return kind == Kind::noWait; }
    constexpr bool isAsynchronous() const noexcept { return kind == Kind::asynchronous; }
    constexpr bool isUnlimited() const noexcept { return kind == Kind::unlimited; }
    /** The bound of a bounded wait; 0 for the others. */
    constexpr int32_t milliseconds() const noexcept { return kind == Kind::bounded ? ms : 0; }

private:
    enum class Kind
    {
        noWait,
        asynchronous,
        bounded,
        unlimited
    };
    constexpr WaitLimit (Kind k, int32_t limit) noexcept : kind (k), ms (limit) {}
    Kind kind;
    int32_t ms;
};

/** Where the engine takes an instance's network state from after a block. */
enum class StateCopyMode
{
    /** The back end's `readState` serves the states of ages 0 to 2 at once from host memory
        (`WaitLimit::noWait` succeeds), also while a batch of the instance runs. The engine records
        each snapshot's batch number and reads the state by it when asked. */
    device,
    /** The state can only be read by a copy that takes time: after every batch the scheduler
        queues a copy of the new state into a host snapshot and completes it, and a request copies
        the snapshot. */
    host
};

/** One group of items sharing a model and a block length. */
struct BatchJob
{
    const BatchItem* items;
    int32_t count;
    int32_t length;
    bool ok; // set by `Backend::runJobs`: the result of the group's batch
};

/** The abstract GPU back end that the process-wide GPU engine drives.

    A back end owns one device, the audio-network models loaded on it and one network instance
    per engine instance; it runs batches (one model over the blocks of several instances).

    Handles. A model index and an instance id are int32 positions in the back end's own tables,
    0 or more; -1 reports failure. A released index or destroyed id is free and is handed out
    again: the lowest free position first, else a new one at the end. An invalid handle is never
    an error beyond the result: operations without a result ignore it. Tables that `readState`
    reads without the back end's mutex never move their entries (see HandleTable.h).

    State. For each instance and stream the back end keeps a ring of 4 state buffers of
    `stateFloatsPerStream` floats (the packed layer histories) and n, the instance's completed
    batches (0 at creation). A batch reads entry n mod 4 and writes entry (n + 1) mod 4; n grows
    by one only when the batch succeeds. The state of age a is entry (n - a) mod 4; ages 0 to 2
    stay intact while one more batch runs (`stateHistoryDepth` 2). A host state buffer holds the
    streams one after another. `resetInstance` and `restoreState` overwrite state, never n.

    Weights. Every instance holds two per-call weight buffers of the model's layer-weight float
    count; one is in use, the other receives the next `updateWeights`, and the instance switches
    at the start of its own next successful batch (under the back end's mutex): a batch of other
    instances does not use the upload up, nor does a refused batch lose it. The engine stages new
    weights in host memory and makes `updateWeights` on its scheduler thread at the start of a pass, so
    no client ever waits for a batch in flight to hand weights over.

    Failures. No exception crosses this interface: every operation is noexcept and every
    override wraps its body (`guardedCall`); failures are false, -1 or null, and leave the back
    end usable with no half-made model or instance behind.

    Threads. Every operation that creates, frees, resets, restores, uploads to or runs models and
    instances holds the back end's own mutex for its whole duration. `readState` and
    `finishPendingRead` never wait for a lock: they only try one, or read a host mirror without. */
class Backend
{
public:
    virtual ~Backend();

    /** "CUDA" or "Vulkan": for people (logs, descriptions); nothing decides by it. */
    virtual std::string name() const noexcept = 0;

    /** How the engine reaches the network state after a block (see StateCopyMode). Every back
        end declares it; a back end that cannot serve `readState` without waiting says `host`. */
    virtual StateCopyMode stateCopyMode() const noexcept = 0;

    /** Loads the model that the checker accepted from these bytes: fixed tensors by name, and a
        static model's weights as its instances' defaults. -1 for ioChannels other than 1, a
        missing tensor, a tensor of the wrong size, a failed allocation or upload. */
    virtual int32_t loadModel (const ModelConfig& config, const uint8_t* onnxBytes, size_t length) noexcept = 0;

    /** Frees the model and its index. Called only after its instances were destroyed. */
    virtual void releaseModel (int32_t modelIndex) noexcept = 0;

    /** A new instance of a loaded model with 1 or 2 streams: zero state in all four ring entries,
        both weight buffers at the model's default weights (static) or zeros (hypernet), n = 0. */
    virtual int32_t createInstance (int32_t modelIndex, int32_t streams) noexcept = 0;

    virtual void destroyInstance (int32_t id) noexcept = 0;

    /** Zeroes all four ring entries of every stream, ordered before the next batch; n unchanged. */
    virtual void resetInstance (int32_t id) noexcept = 0;

    /** The state of age 0, 1 or 2 of every stream into dst. False for an invalid id, null dst,
        age outside 0..2 or above n, a read-back lock held elsewhere, a copy that cannot be issued
        or would have to be waited for beyond `wait`, or an entry overwritten meanwhile ((batches
        completed during the call) + age > 2). `WaitLimit::asynchronous`: dst is valid only after
        `finishPendingRead` returned true. micros, when given, receives the call's duration on
        every path. */
    virtual bool readState (int32_t id, float* dst, int32_t age, WaitLimit wait, double* micros) noexcept = 0;

    /** n, the instance's completed batches (0 for an invalid id). Lock-free, like `readState`:
        a reader that sees the same n before and after its `readState` knows which batch's state
        it read. */
    virtual uint64_t completedBatches (int32_t id) const noexcept = 0;

    /** Completes queued asynchronous reads. True when none is pending or all finished; false when
        the read-back lock is held elsewhere, the device failed or `wait` ran out first. */
    virtual bool finishPendingRead (WaitLimit wait) noexcept = 0;

    /** 2: ages 0..2 stay intact while one more batch runs. */
    virtual int32_t stateHistoryDepth() const noexcept;

    /** Uploads src into the entry the next batch reads (n mod 4); returns when the upload is done. */
    virtual bool restoreState (int32_t id, const float* src) noexcept = 0;

    /** The largest block the instance will run. Does nothing here. */
    virtual void setMaxBlock (int32_t id, int32_t maxBlock) noexcept;

    /** Static model: true, no change. Hypernet model: count must equal the model's layer-weight
        float count; uploads into the inactive buffer (returns when done), used from the
        instance's next successful batch. False for an invalid id, a wrong count or a failed
        upload; the instance's next batch then runs with the weights of the latest upload that
        succeeded (or those in use before, when there was none), never with a part-written buffer.

        When it is called: only by the engine's scheduler thread, at the start of a pass before its
        `runJobs` (never while a `runJobs` or `runBatch` of any instance is under way), for an
        instance claimed for that pass, at most once per instance and pass. No client thread calls it, so
        an implementation may take its own mutex and wait for the device without ever making an
        audio thread wait for it. */
    virtual bool updateWeights (int32_t id, const float* floats, uint64_t count) noexcept = 0;

    /** One model over all items as one batch. Needs count >= 1, distinct instances in use of the
        first item's model, length a positive multiple of the model's minBlock. On success every
        output holds `length` floats and every instance advanced n by one; on failure no instance
        advanced and the outputs are undefined. */
    virtual bool runBatch (const BatchItem* items, int32_t count, int32_t length) noexcept = 0;

    /** For each job in order: ok = runBatch (items, count, length). The scheduler's only way to
        run work: one call per pass with all its groups. */
    virtual void runJobs (BatchJob* jobs, int32_t count) noexcept;

    /** Host memory of floatCount floats for slots, snapshots and the restore buffer; null on
        failure. Contents are defined by the back end (page-locked and undefined, or zeroed). */
    virtual float* allocHost (uint64_t floatCount) noexcept = 0;

    /** Frees memory from `allocHost`; null is ignored. */
    virtual void freeHost (float* p) noexcept = 0;

    /** Human-readable device description for the configuration log line. */
    virtual std::string deviceDescription() const noexcept = 0;

protected:
    Backend() = default;
    Backend (const Backend&) = delete;
    Backend& operator= (const Backend&) = delete;
};

/** Runs an override's body and turns any exception into the operation's failure result, so
    that nothing thrown inside a back end (std::bad_alloc, a driver wrapper) reaches the engine. */
template <typename Result, typename Body>
Result guardedCall (Result failure, Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (...)
    {
        return failure;
    }
}

/** The same for operations without a result. */
template <typename Body>
void guardedCall (Body&& body) noexcept
{
    try
    {
        body();
    }
    catch (...)
    {
    }
}

/** Ring arithmetic of the state history: 4 entries per instance and stream. */
constexpr int32_t kStateRingEntries = 4;

/** The entry a batch reads after n completed batches; it writes the next one. */
constexpr int32_t stateRingReadEntry (uint64_t completedBatches) noexcept
{
    return (int32_t) (completedBatches % kStateRingEntries);
}

constexpr int32_t stateRingWriteEntry (uint64_t completedBatches) noexcept
{
    return (int32_t) ((completedBatches + 1) % kStateRingEntries);
}

/** The entry that holds the state of the given age (0 = after the newest completed batch). */
constexpr int32_t stateRingEntryOfAge (uint64_t completedBatches, int32_t age) noexcept
{
    return (int32_t) ((completedBatches + kStateRingEntries * 4 - (uint64_t) age) % kStateRingEntries);
}

} // namespace quillfen::gpu
