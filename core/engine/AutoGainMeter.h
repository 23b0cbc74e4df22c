#pragma once

#include <cstdint>
#include <vector>

namespace aureline
{
namespace test
{
    struct EngineTestView;
}

/** Compares the loudness of the engine's input with the loudness of its output and yields the
    gain in dB that would bring the output back to the input's loudness.

    Both signals are K-weighted (ITU-R BS.1770 curve), turned into a smoothed RMS level per
    sample, and summed over a sliding window of a few seconds made of 256-sample blocks. The
    input is delayed by the engine's latency so that each output block is compared with the
    input that produced it. A small gate decides when there is program material worth measuring:
    silence is never added, the window is emptied after a stretch of silence, and collection
    starts only once the output (or failing that the input) has sounded for a while.

    All arithmetic is double precision. Every buffer is sized in the constructor, `prepare` and
    `setInputDelay`; the per-block calls neither allocate nor lock. */
class AutoGainMeter
{
public:
    /** Transposed direct form II biquad, coefficients normalised by a0. The defaults pass the
        signal through unchanged. */
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1 = 0.0, z2 = 0.0;

        double process (double x) noexcept
        {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    /** The two K-weighting stages of one channel: the head's high shelf, then the high pass. */
    struct KWeighting
    {
        Biquad shelf, highPass;

        double process (double x) noexcept { return highPass.process (shelf.process (x)); }
    };

    enum : int32_t
    {
        stateIdle = 0,
        stateCollecting = 1,
        stateReady = 2
    };

    static constexpr int32_t samplesPerBlock = 256;

    /** Coefficients (with zero state) of the K-weighting stages at sample rate fs. */
    static Biquad makeHighShelf (double fs) noexcept;
    static Biquad makeHighPass (double fs) noexcept;

    AutoGainMeter();

    // Host thread, between audio callbacks (these size the buffers).
    void prepare (double sampleRate, double windowSeconds, double outputStartSeconds, double silenceHoldSeconds,
                  double quietDb, double silenceDb, double minimumWindowSeconds, double rmsSeconds);
    /** A negative maximum keeps the line at least as long as the delay. */
    void setInputDelay (int delaySamples, int maximumDelaySamples);

    // Audio thread: no allocation, no locks, no waiting.
    void reset() noexcept;
    void clearWindows() noexcept;
    void pushInput (const float* const* channels, int numChannels, int numSamples) noexcept;
    void pushOutput (const float* const* channels, int numChannels, int numSamples) noexcept;
    /** Correction in dB; 0 while the window is empty. */
    float getGainDb() const noexcept;

    // ---- the recent window: the newest blocks of the same window, for a correction that has to
    // follow changes of level within a second (Track). Cleared with the window.
    /** Host thread: the recent window's length, kept across `prepare`; at least one block and
        at most the whole window. */
    void setRecentWindow (double seconds) noexcept;
    /** The mean input level over the recent window is below the quiet threshold. */
    bool isRecentWindowQuiet() const noexcept;
    /** Correction in dB over the recent window; 0 while it is empty. */
    float getRecentGainDb() const noexcept;

    // ---- what the auto-gain stage asks and tells (audio thread once prepared) --------------
    /** stateIdle, stateCollecting or stateReady. */
    int32_t getState() const noexcept { return state; }
    /** Samples of program in the window, and the same in seconds. */
    int32_t getWindowSamples() const noexcept { return windowSamples; }
    double getWindowSeconds() const noexcept;
    /** Samples the input is delayed by before it is compared with the output. */
    int32_t getInputDelay() const noexcept { return delay; }

    /** A full enough window of sounding program: ready, neither quiet nor silent, sums finite. */
    bool hasResult() const noexcept;
    /** The recent window holds at least `minimumSeconds` of sounding program, collection has
        begun and its sums are finite: what a correction that follows the latest stretch needs. */
    bool hasRecentResult (double minimumSeconds) const noexcept;
    /** Correction in dB over the whole window at full precision; 0 while it is empty. */
    double getPreciseGainDb() const noexcept;

    /** Empties the windows and, from ready, goes back to collecting: what was measured no longer
        describes what comes next. */
    void startCollectingAgain() noexcept;
    /** Keeps the input delay equal to the engine's latency (within the delay line, which is not
        resized here); a changed delay starts collecting again. */
    void followLatency (long latencySamples) noexcept;

private:
    friend struct test::EngineTestView;

    KWeighting inputFilters[2];
    KWeighting outputFilters[2];
    Biquad shelfTemplate, highPassTemplate;

    double sampleRate = 48000.0;
    double rmsCoefficient = 1.0;
    double inputMeanSquare = 0.0, outputMeanSquare = 0.0;

    std::vector<double> delayLine; // 2 x ringSize weighted input samples, left/right interleaved
    int32_t delay = 0;
    int32_t ringSize = 1;
    int32_t delayWrite = 0;

    std::vector<double> inputBlocks, outputBlocks; // rings of blockCapacity level sums
    int32_t blockCapacity = 2;
    int32_t blockWrite = 0;
    int32_t blockCount = 0;
    int32_t blocksSinceResum = 0;
    int32_t windowSamples = 0;
    int32_t windowLength = 240000;
    int32_t minWindow = 96000;

    double inputSum = 0.0, outputSum = 0.0;
    double recentSeconds = 0.0;
    int32_t recentBlocks = 1;  // length of the recent window in blocks
    int32_t recentCount = 0;   // blocks in it
    double recentInputSum = 0.0, recentOutputSum = 0.0;
    double inputAcc = 0.0, outputAcc = 0.0;
    int32_t accSamples = 0;

    double lastInputSum = 0.0, lastInputLevel = 0.0;
    bool inputPushed = false;
    int32_t state = stateIdle;

    double outputStartTime = 0.0, silenceHold = 0.0, inputStartTime = 0.0; // in samples
    double outputActive = 0.0, inputActive = 0.0, silenceCount = 0.0;      // in samples
    double quietThreshold = 0.001;
    double silenceThreshold = 0.00032;
    bool silent = true;
    bool quiet = false;

    void accumulate (double inSum, double outSum, int n) noexcept;
    void storeBlock() noexcept;
    void dropOldestBlock() noexcept;
    void resumWindow() noexcept;
};

} // namespace aureline
