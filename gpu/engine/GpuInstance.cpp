/*
 * Moves one client's audio blocks between the audio thread and the GPU scheduler, and keeps the
 * network state after recent blocks so another thread can copy it out. `process` copies out the
 * result for an earlier block, then `submit` writes the new block into one of two input slots and
 * publishes it in `stateWord`. The scheduler claims it with `tryClaim` and clears it with
 * `releaseClaim`. Reset/restore requests and staged weights each travel through their own atomic
 * word with two host buffers, so neither side writes a buffer the other is reading.
 * `snapshotState` fills a ring of four snapshots, which `copyStateAfter` searches; `allocate` must
 * succeed before any of this runs.
 */
#include "gpu/engine/GpuInstance.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "gpu/backend/Backend.h"
#include "gpu/engine/GatherRules.h"
#include "gpu/engine/GpuEngine.h"

namespace quillfen::gpu
{
namespace
{
    double elapsedMicros (uint64_t from, uint64_t to)
    {
        // Clock values are nanoseconds, so 2,500,000 ns apart gives 2500.0 µs; a clock that did
        // not advance gives zero.
        return to > from ? (double) (to - from) / 1000.0 : 0.0;
    }
}

GpuInstance::GpuInstance (GpuEngine& owner, int32_t id, int32_t modelIndex, int32_t channelCount, int32_t largestBlock,
                          int32_t smallestBlock, int32_t streamCount, int64_t stateFloatsPerStream, int64_t perCallWeights)
    : engine (owner), backendId (id), model (modelIndex), channels (channelCount), maxBlock (largestBlock),
      minBlock (smallestBlock), streams (streamCount), stateFloats (stateFloatsPerStream), weightFloats (perCallWeights)
{
}

bool GpuInstance::allocate()
{
    Backend& backend = *engine.backend;
    // Each slot holds one plane of maxBlock floats per channel, back to back: 2 channels with
    // maxBlock 512 take 1024 floats, channel 1 starting at 512.
    const uint64_t slotFloats = (uint64_t) channels * (uint64_t) maxBlock;
    for (int i = 0; i < 2; ++i)
    {
        inputSlot[i] = backend.allocHost (slotFloats);
        outputSlot[i] = backend.allocHost (slotFloats);
        // On failure the buffers already obtained stay in the arrays, where the destructor passes
        // them to freeHost.
        if (inputSlot[i] == nullptr || outputSlot[i] == nullptr)
            return false;
    }
    // Without these buffers `hostSnapshot[0]` stays null, which `copyStateAfter` and
    // `snapshotState` test, and `requestResetFromState` falls back to a plain reset.
    if (stateFloats > 0 && backend.stateHistoryDepth() >= 0)
    {
        // Each snapshot or restore buffer holds the state of every stream: stateFloats times
        // streams floats.
        const uint64_t stateTotal = (uint64_t) stateFloats * (uint64_t) streams;
        for (auto& snapshot : hostSnapshot)
            if ((snapshot = backend.allocHost (stateTotal)) == nullptr)
                return false;
        for (auto& buffer : restoreBuffer)
            if ((buffer = backend.allocHost (stateTotal)) == nullptr)
                return false;
    }
    if (weightFloats > 0)
        for (auto& buffer : weightStaging)
            if ((buffer = backend.allocHost ((uint64_t) weightFloats)) == nullptr)
                return false;
    return true;
}

GpuInstance::~GpuInstance()
{
    engine.unregisterInstance (this);
    Backend& backend = *engine.backend;
    // Only a non-negative id is handed to destroyInstance.
    if (backendId >= 0)
        backend.destroyInstance (backendId);
    for (float* p : inputSlot)
        backend.freeHost (p);
    for (float* p : outputSlot)
        backend.freeHost (p);
    for (float* p : hostSnapshot)
        backend.freeHost (p);
    for (float* p : restoreBuffer)
        backend.freeHost (p);
    for (float* p : weightStaging)
        backend.freeHost (p);
}

// ---- configuring thread ---------------------------------------------------------------------

void GpuInstance::setDepth (int32_t d) noexcept
{
    // A request of 0 gives depth 1; a request of 5 gives depth 2.
    depth.store (std::clamp (d, 1, 2));
}

void GpuInstance::setSynchronous (bool on, double waitLimitMs) noexcept
{
    // The limit is stored before the flag, so a thread that sees synchronous on also sees this
    // limit.
    syncWaitLimitMs.store (waitLimitMs);
    synchronous.store (on);
}

bool GpuInstance::updateWeights (const float* const* tensors, const uint64_t* floatCounts, int count) noexcept
{
    if (weightStaging[0] == nullptr || tensors == nullptr || floatCounts == nullptr || count < 0)
        return false;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
    {
        // A null tensor is accepted only with zero floats, which the copy loop skips.
        if (tensors[i] == nullptr && floatCounts[i] != 0)
            return false;
        total += floatCounts[i];
    }
    // The counts must add up exactly: tensors of 100 and 28 floats fit a model of 128 weight
    // floats; 100 and 27 stage nothing.
    if (total != (uint64_t) weightFloats)
        return false;

    // Withdraw weights staged and not yet taken, so that the scheduler cannot start reading a
    // buffer while it is rewritten; then write one that no upload reads, and publish it.
    uint32_t w = weightWord.load();
    while (! weightWord.compare_exchange_weak (w, w & kWeightReadMask))
    {
    }
    // With the staged bits cleared, the scheduler can start no new read. So the buffer is buffer 1
    // while buffer 0 is being read, and buffer 0 otherwise.
    const int buffer = (weightWord.load() & kReadingWeights0) != 0 ? 1 : 0;
    float* staging = weightStaging[buffer];
    for (int i = 0; i < count; ++i)
    {
        if (floatCounts[i] == 0)
            continue;
        std::memcpy (staging, tensors[i], sizeof (float) * (size_t) floatCounts[i]);
        // Tensors are packed back to back in the order given.
        staging += floatCounts[i];
    }
    w = weightWord.load();
    const uint32_t staged = kWeightsStaged | (buffer == 1 ? kStagedBufferBit : 0u);
    // The loop keeps any reading bit the scheduler set or cleared in the meantime.
    while (! weightWord.compare_exchange_weak (w, (w & kWeightReadMask) | staged))
    {
    }
    stagings.fetch_add (1, std::memory_order_relaxed);
    return true;
}

void GpuInstance::requestReset() noexcept
{
    // Blocks up to the boundary belong to the ended timeline: `process` does not wait for them,
    // and `copyStateAfter` refuses them. With 40 blocks submitted, the boundary is 40 and block 41
    // is the first after the discontinuity.
    const uint64_t boundary = submitted.load();
    resetBoundary.store (boundary);
    discontinuity.store (boundary + 1);
    // The newest request wins: a plain reset replaces a restore that was not yet taken.
    uint32_t w = requestWord.load();
    while (! requestWord.compare_exchange_weak (w, (w & kUploadMask) | kResetRequest))
    {
    }
    // Both output slots are dropped so that no result computed before the reset is handed out.
    outputValid[0].store (false);
    outputValid[1].store (false);
}

void GpuInstance::requestResetFromState (const float* state) noexcept
{
    if (state == nullptr || restoreBuffer[0] == nullptr)
    {
        requestReset();
        return;
    }

    // Withdraw any request not yet taken, so that the scheduler cannot start uploading a buffer
    // while it is rewritten; then write a buffer that no upload still reads, and publish.
    uint32_t w = requestWord.load();
    while (! requestWord.compare_exchange_weak (w, w & kUploadMask))
    {
    }
    // While buffer 0 is still being uploaded, the state goes into buffer 1; otherwise it goes into
    // buffer 0.
    const int buffer = (requestWord.load() & kUploadingBuffer0) != 0 ? 1 : 0;
    std::memcpy (restoreBuffer[buffer], state, sizeof (float) * (size_t) stateFloats * (size_t) streams);

    const uint64_t boundary = submitted.load();
    resetBoundary.store (boundary);
    discontinuity.store (boundary + 1);
    w = requestWord.load();
    const uint32_t request = kResetRequest | kRestoreRequest | (buffer == 1 ? kRestoreBufferBit : 0u);
    while (! requestWord.compare_exchange_weak (w, (w & kUploadMask) | request))
    {
    }
    outputValid[0].store (false);
    outputValid[1].store (false);
}

// ---- audio thread ---------------------------------------------------------------------------

void GpuInstance::writeZeros (float* const* outputs, int32_t length) const noexcept
{
    if (outputs == nullptr || length <= 0)
        return;
    for (int32_t c = 0; c < channels; ++c)
        if (outputs[c] != nullptr)
            std::fill (outputs[c], outputs[c] + length, 0.0f);
}

bool GpuInstance::process (const float* const* inputs, float* const* outputs, int32_t length) noexcept
{
    // With minBlock 64 and maxBlock 512, a length of 192 is accepted; 100 and 576 give zeros and
    // submit nothing.
    if (inputs == nullptr || outputs == nullptr || length < 1 || length > maxBlock || length % minBlock != 0)
    {
        writeZeros (outputs, length);
        return false;
    }

    const uint64_t count = submitted.load (std::memory_order_relaxed); // this thread is its only writer
    const uint64_t d = (uint64_t) depth.load();
    // The new block will be number count+1. With 5 blocks submitted, depth 1 asks for block 5 and
    // depth 2 for block 4. At the start (count 0) both ask for 0, which means zeros.
    const uint64_t wanted = count + 1 >= d ? count + 1 - d : 0;
    requested.store (wanted);

    // Blocks dropped because the back end refused the instance's weights never come: no wait.
    if (synchronous.load() && wanted != 0 && wanted > resetBoundary.load() && wanted > droppedThrough.load()
        && ! hasResult (wanted, length))
        waitSynchronously ([this, wanted, length] { return hasResult (wanted, length) || wanted <= droppedThrough.load(); });

    bool result = false;
    if (wanted != 0)
        result = copyOut (outputs, length, wanted);
    else
        writeZeros (outputs, length);

    // The new block is submitted after the result is taken, whichever branch ran.
    submit (inputs, length);
    return result;
}

bool GpuInstance::hasResult (uint64_t seq, int32_t length) const noexcept
{
    for (int i = 0; i < 2; ++i)
    {
        // A result computed for another length is skipped, so a change of block length shows up as
        // a miss.
        if (! outputValid[i].load() || outputLength[i].load() != length)
            continue;
        const uint64_t first = outputFirstSeq[i].load();
        // A slot covers a merged run: first 7 with 3 blocks serves blocks 7, 8 and 9.
        if (first <= seq && seq < first + (uint64_t) outputBlocks[i].load())
            return true;
    }
    return false;
}

bool GpuInstance::copyOut (float* const* outputs, int32_t length, uint64_t seq) noexcept
{
    for (int i = 0; i < 2; ++i)
    {
        if (! outputValid[i].load() || outputLength[i].load() != length)
            continue;
        const uint64_t first = outputFirstSeq[i].load();
        const uint64_t blocks = (uint64_t) outputBlocks[i].load();
        if (seq < first || seq >= first + blocks)
            continue;
        // Block seq-first within the run: length 128, first 7 and seq 9 give offset 256 in each
        // channel's plane.
        const size_t offset = (size_t) length * (size_t) (seq - first);
        for (int32_t c = 0; c < channels; ++c)
            std::memcpy (outputs[c], outputSlot[i] + (size_t) c * (size_t) maxBlock + offset, sizeof (float) * (size_t) length);
        // The slot stays valid until the last block of its run has been copied out.
        if (seq + 1 == first + blocks)
            outputValid[i].store (false);
        return true;
    }
    writeZeros (outputs, length);
    // A miss is counted only once some block has been submitted.
    if (lastLength.load (std::memory_order_relaxed) != 0)
        misses.fetch_add (1);
    return false;
}

void GpuInstance::fillSlot (int slot, int32_t offset, const float* const* inputs, int32_t length) noexcept
{
    // Slot numbers are 1 and 2; the array is indexed from 0.
    float* base = inputSlot[slot - 1];
    for (int32_t c = 0; c < channels; ++c)
        std::memcpy (base + (size_t) c * (size_t) maxBlock + (size_t) offset, inputs[c], sizeof (float) * (size_t) length);
}

void GpuInstance::submit (const float* const* inputs, int32_t length) noexcept
{
    const uint64_t count = submitted.load (std::memory_order_relaxed);
    uint32_t a = stateWord.load();

    if (StateWord (a).isPending())
    {
        const StateWord pending (a);
        const int slot = pending.inputSlot();
        const uint32_t n = (uint32_t) pending.blocks();
        const uint32_t total = (uint32_t) pending.length();
        // Append: the new samples go beyond the pending length, which a claim never reads.
        if (n < (uint32_t) StateWord::kMaxBlocks && n > 0 && total / n == (uint32_t) length
            && total + (uint32_t) length <= (uint32_t) maxBlock)
        {
            fillSlot (slot, (int32_t) total, inputs, length);
            const uint32_t appended = StateWord::pending ((int32_t) (total + (uint32_t) length), (int32_t) (n + 1), slot).bits;
            // If the scheduler claimed the word meanwhile, the exchange fails and control falls
            // through to the new-slot path below.
            if (stateWord.compare_exchange_strong (a, appended))
            {
                submitted.store (count + 1);
                lastLength.store (length);
                stampSubmit (length);
                return;
            }
        }
        else
        {
            // In synchronous mode the thread waits for the scheduler to take the pending blocks
            // rather than replace them.
            if (synchronous.load())
                waitSynchronously ([this] { return ! StateWord (stateWord.load()).isPending(); });

            // Replace: take the pending blocks back first; only a slot that no claim can reach
            // any more is rewritten.
            uint32_t d = stateWord.load();
            // If the scheduler claims first, the exchange fails and the new-slot path below is
            // used.
            if (StateWord (d).isPending() && stateWord.compare_exchange_strong (d, 0u))
            {
                const int s = StateWord (d).inputSlot();
                // The replaced blocks never run, so the new block is marked as following a gap.
                engine.overwrittenSubmits.fetch_add (1);
                discontinuity.store (count + 1);
                fillSlot (s, 0, inputs, length);
                slotFirstSeq[s - 1].store (count + 1);
                const uint64_t now = engine.now();
                slotSubmitNs[s - 1].store (now);
                stateWord.store (StateWord::pending (length, 1, s).bits);
                submitted.store (count + 1);
                lastLength.store (length);
                // The next fresh slot will be the other one.
                inputToggle = s - 1;
                stampSubmit (length);
                return;
            }
        }
    }

    // A new slot: the one the scheduler does not hold.
    inputToggle ^= 1;
    const int s = inputToggle + 1;
    fillSlot (s, 0, inputs, length);
    submitted.store (count + 1);
    lastLength.store (length);
    slotFirstSeq[s - 1].store (count + 1);
    slotSubmitNs[s - 1].store (engine.now());
    // An exchange: a taken value is replaced too, while the scheduler works on the other slot.
    stateWord.exchange (StateWord::pending (length, 1, s).bits);
    stampSubmit (length);
}

void GpuInstance::stampSubmit (int32_t length) noexcept
{
    const uint64_t now = engine.now();
    engine.lastSubmitAnyNs.store (now);
    // The nominal block period in nanoseconds: 480 samples at 48000 Hz give 10,000,000 ns. The
    // sample rate is floored at 1.
    const uint64_t nominal = (uint64_t) ((double) length * 1.0e9 / std::max (engine.sampleRate.load(), 1.0));
    periodNs.store (nextPeriodEstimate (periodNs.load(), lastSubmitNs.load(), now, nominal));
    lastSubmitNs.store (now);
    engine.submitCounter.fetch_add (1);
    engine.wakeWorker (synchronous.load());
}

template <typename Goal>
void GpuInstance::waitSynchronously (Goal goal) noexcept
{
    try
    {
        std::unique_lock<std::mutex> lock (engine.resultMutex);
        uint64_t p0 = engine.passCounter.load();
        uint64_t t0 = engine.now();
        while (! goal() && engine.running.load())
        {
            // Waiting in 50 ms steps lets progress and the time limit be checked even without a
            // notification.
            engine.resultCondition.wait_for (lock, std::chrono::milliseconds (50),
                                             [&] { return goal() || ! engine.running.load(); });
            const uint64_t p = engine.passCounter.load();
            const uint64_t t = engine.now();
            // Any engine pass restarts the clock, so the limit measures time without progress:
            // with 30000 ms, the wait gives up only after 30 s with passCounter unchanged.
            if (p != p0)
            {
                p0 = p;
                t0 = t;
            }
            else if (t > t0 && (double) (t - t0) / 1.0e6 > syncWaitLimitMs.load() && ! goal())
            {
                engine.syncTimeouts.fetch_add (1);
                return;
            }
        }
    }
    catch (...)
    {
        // A lock that cannot be taken ends the wait; the caller re-tests what it waited for.
    }
}

// ---- state after a block ----------------------------------------------------------------------

bool GpuInstance::searchSnapshot (uint64_t seq, uint64_t count, int& entry, int& age) const noexcept
{
    // Only the newest min(historyDepth+1, 3) entries are searched, and no more than have been
    // recorded. With depth 1 and count 10, entries 1 then 0 are searched, at ages 0 and 1.
    const uint64_t searched = std::min<uint64_t> ((uint64_t) std::min (engine.backend->stateHistoryDepth() + 1, 3), count);
    for (uint64_t i = 0; i < searched; ++i)
    {
        const int e = (int) ((count - 1 - i) % 4);
        if (snapshotSeq[e].load() == (int64_t) seq)
        {
            entry = e;
            age = (int) i;
            return true;
        }
    }
    return false;
}

bool GpuInstance::copyStateAfter (uint64_t seq, float* dst, WaitLimit wait, double* micros) noexcept
{
    const uint64_t start = engine.now();
    auto finish = [&] (bool result)
    {
        if (micros != nullptr)
            *micros = elapsedMicros (start, engine.now());
        return result;
    };

    // Block numbers start at 1, so seq 0 names no block.
    if (stateFloats == 0 || hostSnapshot[0] == nullptr || dst == nullptr || seq == 0)
        return finish (false);
    // A reset or restore ends the timeline those blocks belong to: until the scheduler takes the
    // request their snapshots are still there, but the instance no longer goes on from them.
    if (seq <= resetBoundary.load())
        return finish (false);

    Backend& backend = *engine.backend;
    const size_t floats = (size_t) stateFloats * (size_t) streams;
    const int32_t historyDepth = backend.stateHistoryDepth();

    if (engine.hostCopyMode())
    {
        const uint64_t c = snapshotCount.load();
        int entry = 0, age = 0;
        if (c == 0 || ! searchSnapshot (seq, c, entry, age))
            return finish (false);
        std::memcpy (dst, hostSnapshot[entry], sizeof (float) * floats);
        // The copy counts only if the entry was not rewritten meanwhile. The next entry
        // `snapshotState` writes sits at age 3 in the ring of 4, so age plus the snapshots taken
        // since must stay below 3.
        return finish (snapshotCount.load() - c + (uint64_t) age < 3 && snapshotSeq[entry].load() == (int64_t) seq);
    }

    // Device copy: the back end serves its newest states at once, also while a batch of this
    // instance runs, by their age in its own count of batches. The snapshot recorded that count
    // after its batch; a read counts only when the count did not move during it (so the age
    // named the snapshot's state) and no reset or restore overlapped it. A batch that completes
    // during the read costs one more read, never a wait.
    const uint64_t deadline = start + (uint64_t) wait.milliseconds() * 1000000u;
    for (int attempt = 1;; ++attempt)
    {
        const uint64_t epoch = resetEpoch.load();
        // An odd epoch means a reset is under way; the attempt is skipped and only the wait below
        // runs.
        if ((epoch & 1) == 0)
        {
            const uint64_t c = snapshotCount.load();
            int entry = 0, age = 0;
            if (c == 0 || ! searchSnapshot (seq, c, entry, age))
                return finish (false);
            const uint64_t batch = snapshotBatch[entry].load();
            const uint64_t done = backend.completedBatches (backendId);
            // The back end serves ages 0..historyDepth. With batch 12 and depth 2, done 14 reads
            // age 2 and done 15 is refused; a batch count ahead of done is refused too.
            if (batch > done || done - batch > (uint64_t) historyDepth)
                return finish (false);
            // In device-copy mode, `hostSnapshot[0]` serves as the scratch buffer.
            const bool read = backend.readState (backendId, hostSnapshot[0], (int32_t) (done - batch), wait, nullptr);
            const bool settled = backend.completedBatches (backendId) == done && resetEpoch.load() == epoch;
            if (read && settled)
            {
                std::memcpy (dst, hostSnapshot[0], sizeof (float) * floats);
                return finish (snapshotCount.load() - c + (uint64_t) age <= (uint64_t) historyDepth
                               && snapshotSeq[entry].load() == (int64_t) seq);
            }
            if (! read && settled)
                return finish (false); // the back end has nothing for this age
        }
        // Before the deadline the thread yields between attempts. After it, a read that keeps
        // overlapping a batch or a reset gives up from the third attempt on.
        const bool mayWait = wait.isUnlimited() || engine.now() < deadline;
        if (! mayWait && attempt >= 3)
            return finish (false);
        if (mayWait)
            std::this_thread::yield();
    }
}

// ---- scheduler side ---------------------------------------------------------------------------

bool GpuInstance::tryClaim (int tries) noexcept
{
    uint32_t b = stateWord.load();
    bool won = false;
    // A failed exchange reloads b, so the loop stops as soon as the word is no longer pending.
    for (int t = 0; t < tries && StateWord (b).isPending(); ++t)
    {
        if (stateWord.compare_exchange_strong (b, StateWord (b).taken().bits))
        {
            won = true;
            break;
        }
    }
    if (! won)
        return false;

    const StateWord claim = StateWord (b).taken();
    // The exact claimed value is kept so that `releaseClaim` clears only this claim.
    claimedState = claim.bits;
    claimedFirstSeq = slotFirstSeq[claim.inputSlot() - 1].load();
    // A zero block count in the word still counts as one block.
    claimedBlocks = std::max<int32_t> (1, claim.blocks());
    return true;
}

void GpuInstance::releaseClaim() noexcept
{
    uint32_t expected = claimedState;
    // If the submitter has since exchanged in a new pending value, this fails and that value
    // stays.
    stateWord.compare_exchange_strong (expected, 0u);
}

void GpuInstance::takeRequests (Backend& backend) noexcept
{
    uint32_t w = requestWord.load();
    uint32_t taken = 0;
    for (;;)
    {
        // With nothing requested, neither the epoch nor the back end is touched.
        if ((w & (kResetRequest | kRestoreRequest)) == 0)
            return;
        const bool restore = (w & kRestoreRequest) != 0;
        // For a restore, the chosen buffer is marked as uploading, so `requestResetFromState`
        // writes the other one.
        const uint32_t uploading = restore ? ((w & kRestoreBufferBit) != 0 ? kUploadingBuffer1 : kUploadingBuffer0) : 0u;
        if (requestWord.compare_exchange_weak (w, (w & kUploadMask) | uploading))
        {
            taken = w;
            break;
        }
    }

    // The states the snapshots name are overwritten: a read that overlaps this is refused.
    resetEpoch.fetch_add (1);
    backend.resetInstance (backendId);
    // All snapshots are forgotten, and clearing pendingSnapshot keeps a read-back that lands later
    // from being published.
    for (auto& s : snapshotSeq)
        s.store (-1);
    pendingSnapshot = -1;
    if ((taken & kRestoreRequest) != 0)
    {
        const int buffer = (taken & kRestoreBufferBit) != 0 ? 1 : 0;
        if (restoreBuffer[buffer] != nullptr)
            backend.restoreState (backendId, restoreBuffer[buffer]);
        // The buffer is released only after restoreState has returned.
        requestWord.fetch_and (~(buffer == 1 ? kUploadingBuffer1 : kUploadingBuffer0));
    }
    resetEpoch.fetch_add (1);
}

bool GpuInstance::takeWeights (Backend& backend) noexcept
{
    uint32_t w = weightWord.load();
    int buffer = 0;
    for (;;)
    {
        // With nothing new staged, the last outcome stands: a refusal keeps blocking batches until
        // new weights are taken.
        if ((w & kWeightsStaged) == 0)
            return ! refusedWeights.load();
        buffer = (w & kStagedBufferBit) != 0 ? 1 : 0;
        const uint32_t reading = buffer == 1 ? kReadingWeights1 : kReadingWeights0;
        if (weightWord.compare_exchange_weak (w, (w & kWeightReadMask) | reading))
            break;
    }
    const bool taken = backend.updateWeights (backendId, weightStaging[buffer], (uint64_t) weightFloats);
    // The reading bit covered the buffer for the whole upload; clearing it lets the stager write
    // that buffer again.
    weightWord.fetch_and (~(buffer == 1 ? kReadingWeights1 : kReadingWeights0));
    refusedWeights.store (! taken);
    return taken;
}

void GpuInstance::snapshotState (uint64_t seq, bool hostCopy, Backend& backend) noexcept
{
    if (stateFloats == 0 || hostSnapshot[0] == nullptr)
        return;
    const uint64_t k = snapshotCount.load();
    // Entry k % 4 overwrites the snapshot four back.
    const int e = (int) (k % 4);
    if (hostCopy)
    {
        // Not searchable until its read-back has landed (publishSnapshot).
        snapshotSeq[e].store (-1);
        // pendingSnapshot stays -1 when the back end did not accept the asynchronous read.
        pendingSnapshot = backend.readState (backendId, hostSnapshot[e], 0, WaitLimit::asynchronous(), nullptr) ? e : -1;
        pendingSnapshotSeq = seq;
    }
    else
    {
        // The batch count is recorded after the snapshot's batch, so a later read turns it into an
        // age.
        snapshotBatch[e].store (backend.completedBatches (backendId));
        snapshotSeq[e].store ((int64_t) seq);
    }
    // The count advances in both modes; a host-copy entry becomes searchable only through
    // `publishSnapshot`.
    snapshotCount.store (k + 1);
}

void GpuInstance::publishSnapshot (bool readBackLanded) noexcept
{
    // A read-back that did not land leaves the entry at -1, so it is never found.
    if (pendingSnapshot >= 0 && readBackLanded)
        snapshotSeq[pendingSnapshot].store ((int64_t) pendingSnapshotSeq);
    pendingSnapshot = -1;
}

} // namespace quillfen::gpu
