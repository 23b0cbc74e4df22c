#pragma once

#include <atomic>

namespace aureline
{

class Housekeeping;

namespace test
{
    struct EngineTestView;
}

/** Whether a host block runs through the network, and the switches held until the processor's
    output is dry.

    A quality, dual-mono or GPU switch the user made is *held* while the processor's output is
    wet (`holdSwitchesUntilReleased`, the processor's choice): the old network and path keep
    playing, `isSwitchPending` says so, and the processor fades to its dry signal and calls
    `releaseSwitch`; the next block serves the switch. A new channel count (the network does not
    play that layout yet) is served at once, and so is any switch made while the streams have
    played nothing since they last started afresh (a host restoring a session before its first
    block): there is no sound yet to fade from. Served means asked of the housekeeping thread (a
    load or re-prime; the engine adopts the GPU switch itself).

    The verdict: *admitted* (the block runs), *deferred* (a load or re-prime must finish first,
    or the block's chunk fell between two streams; it passes untouched and the engine is not
    ready), *refused* (nothing to run it on: a rate no family serves, no usable pair, an empty
    block; it passes untouched).

    Threads: the switch requests and queries from any thread, lock-free; `admit`,
    `refuseUnsupportedRate`, `streamsStarted` and `blockPlayed` on the audio thread (and
    `streamsStarted` on the host thread that prepares, which never runs beside it). */
class BlockAdmission
{
public:
    enum class Verdict
    {
        admitted,
        deferred,
        refused
    };

    /** What the engine found about a block at a supported rate, before admitting it. */
    struct Block
    {
        int channels = 0;
        int samples = 0;
        /** A pair is loaded and no runtime error has spoilt it. */
        bool pairUsable = false;
        /** The CPU session's stream count is not the one the block's channels need. */
        bool streamsDiffer = false;
        /** The quality asked for is not the loaded pair's. */
        bool qualityDiffers = false;
        /** The user's GPU switch waits for the audio path to follow it. */
        bool gpuSwitchPending = false;
        /** The weights were computed for another gain than the one set now. */
        bool gainChanged = false;
        /** The streams started afresh between the halves of this resampled chunk. */
        bool chunkLost = false;
    };

    struct Result
    {
        Verdict verdict = Verdict::refused;
        /** Nothing is held: what differed is asked for, and the GPU switch is to be adopted. */
        bool switchesServed = false;
    };

    // ---- any thread, lock-free -------------------------------------------------------------------
    void holdSwitchesUntilReleased (bool on) noexcept { holdSwitches.store (on); }
    bool isHoldingSwitches() const noexcept { return holdSwitches.load (std::memory_order_relaxed); }
    /** A quality or dual-mono switch the user made. True: it waits for the next block's
        admission. False (not holding): the caller asks for its load or re-prime at once. */
    bool holdSwitch() noexcept;
    /** The processor's output is dry: a held switch may go. */
    void releaseSwitch() noexcept { switchReleased.store (true); }
    /** A held switch waits for `releaseSwitch`. */
    bool isSwitchPending() const noexcept { return switchWaiting.load (std::memory_order_relaxed); }
    /** The latest block came at a rate no family serves. */
    bool isRateUnsupported() const noexcept { return rateUnsupported.load (std::memory_order_relaxed); }

    // ---- audio thread: no allocation, no lock ----------------------------------------------------
    /** The streams start afresh: until they play a block, no switch is held. */
    void streamsStarted() noexcept { nothingPlayed = true; }
    /** An admitted block plays through the streams. */
    void blockPlayed() noexcept { nothingPlayed = false; }
    /** The host runs at a rate no family serves: the block passes untouched, undelayed, and the
        engine must not count as ready, or the processor would fade from its delayed dry signal
        to this one. */
    Verdict refuseUnsupportedRate() noexcept;
    /** Holds or serves the switches that differ (asking `requests` for the load or re-prime a
        served one needs, and for new weights when the gain changed), then decides. */
    Result admit (const Block& block, Housekeeping& requests) noexcept;

private:
    friend struct test::EngineTestView;

    std::atomic<bool> holdSwitches { false };
    std::atomic<bool> switchRequested { false };
    std::atomic<bool> switchReleased { false };
    std::atomic<bool> switchWaiting { false };
    // The streams have not played a block since they last started afresh (audio thread, and
    // the host thread that prepares, which the host never runs beside it).
    bool nothingPlayed = true;
    // Written by the audio thread, read by any (relaxed: it stands alone).
    std::atomic<bool> rateUnsupported { false };
};

} // namespace aureline
