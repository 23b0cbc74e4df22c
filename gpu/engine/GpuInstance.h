#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/backend/Backend.h"

namespace quillfen::gpu
{

class GpuEngine;

/** One client's stream of blocks through the GPU engine.

    `process` (audio thread) returns the network's output for the block submitted `depth` calls
    earlier and hands the new block to the scheduler through one atomic state word, two input
    slots and two output slots. The instance also keeps the newest state snapshots, so that the
    network state after a given block can be taken over to the CPU, and carries reset and
    restore requests to the scheduler.

    The state word is the one place where the submitter and the scheduler meet: the submitter
    publishes pending blocks in it, the scheduler claims them by marking the word taken and
    releases the claim when the blocks have run. Only the instance reads or writes it; the
    scheduler goes through `tryClaim`, `claimedWord`, `inputOfClaim` and `releaseClaim`. */
class GpuInstance
{
public:
    /** One value of the state word: the input slot (1 or 2) that holds the pending blocks, their
        total length, their number (1..15), and whether the scheduler has taken them. The empty
        value means nothing pending and nothing held. */
    class StateWord
    {
    public:
        constexpr StateWord() noexcept = default;

        /** `blocks` blocks of `length` samples in all (at most kMaxLength), waiting in `slot`. */
        static constexpr StateWord pending (int32_t length, int32_t blocks, int slot) noexcept
        {
            return StateWord (((uint32_t) length << kLengthShift) | ((uint32_t) blocks << kBlocksShift) | (uint32_t) slot);
        }
        /** The same blocks, claimed by the scheduler. */
        constexpr StateWord taken() const noexcept { return StateWord (bits | kTakenBit); }

        constexpr bool isEmpty() const noexcept { return bits == 0; }
        constexpr bool isTaken() const noexcept { return (bits & kTakenBit) != 0; }
        /** Blocks wait and no claim holds them. */
        constexpr bool isPending() const noexcept { return bits != 0 && ! isTaken(); }
        constexpr int32_t length() const noexcept { return (int32_t) ((bits >> kLengthShift) & kLengthMask); }
        constexpr int32_t blocks() const noexcept { return (int32_t) ((bits >> kBlocksShift) & kBlocksMask); }
        constexpr int inputSlot() const noexcept { return (int) (bits & kSlotMask); }

        static constexpr int32_t kMaxLength = 16383;
        static constexpr int32_t kMaxBlocks = 15;

    private:
        friend class GpuInstance;
        constexpr explicit StateWord (uint32_t value) noexcept : bits (value) {}

        // Bits 0-1 the input slot, bits 2-15 the total length, bits 16-19 the block count, bit 30
        // taken by the scheduler.
        static constexpr uint32_t kSlotMask = 3u;
        static constexpr uint32_t kLengthShift = 2, kLengthMask = 0x3FFFu;
        static constexpr uint32_t kBlocksShift = 16, kBlocksMask = 15u;
        static constexpr uint32_t kTakenBit = 0x40000000u;
        static_assert ((uint32_t) kMaxLength == kLengthMask && (uint32_t) kMaxBlocks == kBlocksMask);

        uint32_t bits = 0;
    };

    ~GpuInstance();

    GpuInstance (const GpuInstance&) = delete;
    GpuInstance& operator= (const GpuInstance&) = delete;

    /** Audio thread. Outside synchronous mode: no lock, no allocation, no wait. True when the
        outputs hold the output of block `requestedSeq`; false when they were set to zeros. */
    bool process (const float* const* inputs, float* const* outputs, int32_t length) noexcept;

    /** The network state after block `seq` into dst (streams x stateFloatsPerStream floats).
        With `WaitLimit::noWait` (the audio thread) only what is at hand: a host snapshot, or a
        state the back end serves at once. A block submitted before the latest reset or restore
        has no state to hand out. micros (may be null) receives the time taken on every path. */
    bool copyStateAfter (uint64_t seq, float* dst, WaitLimit wait, double* micros) noexcept;

    /** The back-end state restarts from zero before the next run; results computed before are
        no longer handed out. */
    void requestReset() noexcept;
    /** The same, then the given state (streams x stateFloatsPerStream floats) is uploaded.
        Null: a plain reset. */
    void requestResetFromState (const float* state) noexcept;

    /** The per-call weights for this instance's next batch: `count` tensors of `floatCounts`
        floats each, in the model's order, together the model's weight count. They are copied
        into a staging buffer that the scheduler is not reading and taken by the back end at the
        instance's next batch, so this never waits for a batch in flight, takes no lock and
        allocates nothing (callable on the audio thread). A later call before that batch
        replaces them. False (nothing staged) when the counts do not add up. */
    bool updateWeights (const float* const* tensors, const uint64_t* floatCounts, int count) noexcept;
    /** The back end refused the weights staged last: from then on the instance's blocks are not
        run (they come back as misses) until weights are staged and taken. Any thread. */
    bool weightsRefused() const noexcept { return refusedWeights.load(); }

    /** Pipeline depth 1 or 2 (clamped). */
    void setDepth (int32_t depth) noexcept;
    /** Offline mode: the audio thread waits for its results, up to waitLimitMs without progress. */
    void setSynchronous (bool on, double waitLimitMs) noexcept;

    uint64_t requestedSeq() const noexcept { return requested.load(); }
    uint64_t discontinuitySeq() const noexcept { return discontinuity.load(); }
    uint64_t submittedCount() const noexcept { return submitted.load(); }
    uint64_t missCount() const noexcept { return misses.load(); }
    /** Weight sets staged so far: each is a copy of the whole set on the staging thread. */
    uint64_t weightStagings() const noexcept { return stagings.load (std::memory_order_relaxed); }
    int32_t streamCount() const noexcept { return streams; }
    int32_t channelCount() const noexcept { return channels; }
    int64_t stateFloatsPerStream() const noexcept { return stateFloats; }
    int32_t backendInstanceId() const noexcept { return backendId; }
    int32_t modelIndex() const noexcept { return model; }
    uint64_t periodEstimateNs() const noexcept { return periodNs.load(); }
    StateWord stateWordValue() const noexcept { return StateWord (stateWord.load()); }

    // A block, and so the blocks merged into one pending value, must fit the word's length.
    static constexpr int32_t kMaxBlockLimit = StateWord::kMaxLength;

private:
    friend class GpuEngine;

    GpuInstance (GpuEngine& engine, int32_t backendId, int32_t modelIndex, int32_t channels, int32_t maxBlock,
                 int32_t minBlock, int32_t streams, int64_t stateFloats, int64_t weightFloats);
    bool allocate();

    bool hasResult (uint64_t seq, int32_t length) const noexcept;
    bool copyOut (float* const* outputs, int32_t length, uint64_t seq) noexcept;
    void writeZeros (float* const* outputs, int32_t length) const noexcept;
    void submit (const float* const* inputs, int32_t length) noexcept;
    void fillSlot (int slot, int32_t offset, const float* const* inputs, int32_t length) noexcept;
    void stampSubmit (int32_t length) noexcept;
    template <typename Goal>
    void waitSynchronously (Goal goal) noexcept;

    // Scheduler thread, under the engine's mutex.
    /** Marks pending blocks taken, trying the compare-and-swap up to `tries` times while the
        submitter changes the word, and records the claim. False when nothing pending was
        claimed. */
    bool tryClaim (int tries) noexcept;
    /** The value the last won claim left in the word. */
    StateWord claimedWord() const noexcept { return StateWord (claimedState); }
    /** The input slot of the last won claim (channels maxBlock floats apart). */
    float* inputOfClaim() const noexcept { return inputSlot[claimedWord().inputSlot() - 1]; }
    /** Clears the word when it still holds the claim; a value the submitter has published since
        stays. */
    void releaseClaim() noexcept;

    void takeRequests (Backend& backend) noexcept;
    /** Hands staged weights to the back end before the instance's batch. False while the back
        end refuses them: the batch must not run with the weights it had. */
    bool takeWeights (Backend& backend) noexcept;
    void snapshotState (uint64_t seq, bool hostCopy, Backend& backend) noexcept;
    void publishSnapshot (bool readBackLanded) noexcept;
    bool searchSnapshot (uint64_t seq, uint64_t count, int& entry, int& age) const noexcept;

    GpuEngine& engine;
    const int32_t backendId;
    const int32_t model;
    const int32_t channels;
    const int32_t maxBlock;
    const int32_t minBlock;
    const int32_t streams;
    const int64_t stateFloats;
    const int64_t weightFloats;

    float* inputSlot[2] {};  // slots 1 and 2
    float* outputSlot[2] {}; // slots 0 and 1
    std::atomic<uint32_t> stateWord { 0 };
    int32_t inputToggle = 0;
    std::atomic<bool> outputValid[2] { { false }, { false } };
    std::atomic<int32_t> outputLength[2] { { 0 }, { 0 } };
    std::atomic<int32_t> outputBlocks[2] { { 1 }, { 1 } };
    std::atomic<uint64_t> outputFirstSeq[2] { { 0 }, { 0 } };
    std::atomic<int32_t> depth { 1 };
    std::atomic<uint64_t> submitted { 0 };
    std::atomic<uint64_t> slotFirstSeq[2] { { 0 }, { 0 } };
    std::atomic<uint64_t> slotSubmitNs[2] { { 0 }, { 0 } }; // when each slot's first block came
    std::atomic<uint64_t> resetBoundary { 0 };
    std::atomic<uint64_t> misses { 0 };
    std::atomic<bool> synchronous { false };
    std::atomic<double> syncWaitLimitMs { 30000.0 };
    std::atomic<int32_t> lastLength { 0 };
    std::atomic<uint64_t> lastSubmitNs { 0 };
    std::atomic<uint64_t> periodNs { 0 };
    std::atomic<uint64_t> discontinuity { 0 };
    std::atomic<uint64_t> requested { 0 };

    // Worker-only fields.
    uint64_t claimedFirstSeq = 0;
    int32_t claimedBlocks = 1;
    bool claimedLastPass = false;
    int outputToggle = 0;
    uint32_t claimedState = 0;
    int pendingSnapshot = -1; // host copy: the entry whose read-back awaits finishPendingRead
    uint64_t pendingSnapshotSeq = 0;

    // Reset and restore requests: one word, taken by the scheduler in one exchange. Bits: reset
    // requested, restore requested, which restore buffer, and which buffer an upload still reads
    // (the requester never writes that one).
    static constexpr uint32_t kResetRequest = 1u, kRestoreRequest = 2u, kRestoreBufferBit = 4u;
    static constexpr uint32_t kUploadingBuffer0 = 8u, kUploadingBuffer1 = 16u;
    static constexpr uint32_t kUploadMask = kUploadingBuffer0 | kUploadingBuffer1;
    std::atomic<uint32_t> requestWord { 0 };
    float* restoreBuffer[2] {};

    // Staged weights: two host buffers, one word. The stager withdraws what is staged and not
    // taken, writes a buffer no upload reads, and publishes it; the scheduler takes the staged
    // buffer (marking it as read) and uploads it. Bits: staged, which buffer is staged, and
    // which buffer an upload reads.
    static constexpr uint32_t kWeightsStaged = 1u, kStagedBufferBit = 2u;
    static constexpr uint32_t kReadingWeights0 = 4u, kReadingWeights1 = 8u;
    static constexpr uint32_t kWeightReadMask = kReadingWeights0 | kReadingWeights1;
    std::atomic<uint32_t> weightWord { 0 };
    float* weightStaging[2] {};
    std::atomic<bool> refusedWeights { false };
    std::atomic<uint64_t> stagings { 0 }; // read only for accounting: relaxed
    // The newest block dropped for refused weights (written by the scheduler only).
    std::atomic<uint64_t> droppedThrough { 0 };

    // State snapshots: ring of 4. Device copy: the back end's batch count after each snapshot's
    // batch, so a read addresses the state by its batch number whatever the back end has run
    // since. `resetEpoch` is odd while the scheduler resets or restores this instance's back-end
    // state; readers refuse a read that overlapped it.
    float* hostSnapshot[4] {};
    std::atomic<uint64_t> snapshotCount { 0 };
    std::atomic<int64_t> snapshotSeq[4] { { -1 }, { -1 }, { -1 }, { -1 } };
    std::atomic<uint64_t> snapshotBatch[4] { { 0 }, { 0 }, { 0 }, { 0 } };
    std::atomic<uint64_t> resetEpoch { 0 };
};

} // namespace quillfen::gpu
