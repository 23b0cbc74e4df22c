/*
 * Measures how much louder or quieter the output is than the input, by K-weighting both sides and
 * smoothing each into a running mean square whose square root is summed per sample. pushInput
 * filters and delays the input and keeps that block's level sum; the pushOutput that follows it
 * does the same for the output, then runs the idle, collecting and ready gate. Once collecting,
 * accumulate cuts host blocks into 256-sample blocks, and storeBlock keeps them in a ring with a
 * whole-window sum and a recent-window sum. pushInput must come before pushOutput in each host
 * block: the inputPushed flag pairs them, and an output push with no fresh input push is ignored.
 * Each gain reading is 20·log10 of the input sum over the output sum.
 */
#include "core/engine/AutoGainMeter.h"

#include <algorithm>
#include <cmath>

namespace aureline
{

namespace
{
    // A single NaN or infinity would otherwise stay in the filter state and the smoothed mean
    // square for good, and the meter would never measure again until the next reset.
    inline double finiteOrZero (float x) noexcept
    {
        return std::isfinite (x) ? (double) x : 0.0;
    }
} // namespace

AutoGainMeter::Biquad AutoGainMeter::makeHighShelf (double fs) noexcept
{
    // +4 dB shelf of the head's acoustic effect, at 1681.97 Hz with Q 0.70718.
    const double A = std::pow (10.0, 0.09999609634933368);
    // q2 is twice the stated Q, so s / q2 is the usual bandwidth term alpha, and t is
    // 2·sqrt(A)·alpha.
    const double w = 10568.157157295249 / fs;
    const double s = std::sin (w);
    const double c = std::cos (w);
    const double q2 = 1.4143504739108392;
    const double t = (s / q2) * 2.0 * std::sqrt (A);

    Biquad b;
    // Every coefficient is divided by a0, so Biquad::process can take the leading denominator term
    // as 1.
    const double a0 = (A + 1.0) - (A - 1.0) * c + t;
    b.b0 = A * ((A + 1.0) + (A - 1.0) * c + t) / a0;
    b.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
    b.b2 = A * ((A + 1.0) + (A - 1.0) * c - t) / a0;
    b.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
    b.a2 = ((A + 1.0) - (A - 1.0) * c - t) / a0;
    return b;
}

AutoGainMeter::Biquad AutoGainMeter::makeHighPass (double fs) noexcept
{
    // Second-order high pass at 38.135 Hz with Q 0.50033.
    const double w = 239.6122302906118 / fs;
    // The divisor is twice the stated Q, so alpha = sin(w) / (2Q).
    const double alpha = std::sin (w) / 1.0006540746477546;
    const double c = std::cos (w);

    Biquad b;
    const double a0 = 1.0 + alpha;
    // b0 and b2 are (1+c)/2 and b1 is minus twice that, so the numerator sums to zero at w = 0 and
    // no DC passes.
    b.b0 = (1.0 + c) / 2.0 / a0;
    b.b1 = -(1.0 + c) / a0;
    b.b2 = b.b0;
    b.a1 = -2.0 * c / a0;
    b.a2 = (1.0 - alpha) / a0;
    return b;
}

AutoGainMeter::AutoGainMeter()
{
    // Sized from the start so that an engine that feeds or re-delays the meter before the
    // first prepare never indexes past the end of a buffer.
    delayLine.assign ((size_t) (2 * ringSize), 0.0);
    inputBlocks.assign ((size_t) blockCapacity, 0.0);
    outputBlocks.assign ((size_t) blockCapacity, 0.0);
}

void AutoGainMeter::prepare (double fs, double windowSeconds, double outputStartSeconds, double silenceHoldSeconds,
                             double quietDb, double silenceDb, double minimumWindowSeconds, double rmsSeconds)
{
    // Zero, negative, NaN and infinite rates fall back to 48 kHz, so every division by fs below
    // stays finite.
    if (! (fs > 0.0) || ! std::isfinite (fs))
        fs = 48000.0;

    sampleRate = fs;
    shelfTemplate = makeHighShelf (fs);
    highPassTemplate = makeHighPass (fs);

    windowLength = (int32_t) std::lround (fs * windowSeconds);
    // minWindow never exceeds windowLength: a 5 s window with a 2 s minimum at 48 kHz gives 240000
    // and 96000 samples.
    minWindow = (int32_t) std::lround (std::min (windowSeconds, minimumWindowSeconds) * fs);

    outputStartTime = fs * outputStartSeconds;
    silenceHold = fs * silenceHoldSeconds;
    // Input alone starts collection after 1.5 s of sounding input, whatever outputStartSeconds is.
    inputStartTime = fs * 1.5;

    quietThreshold = std::pow (10.0, quietDb / 20.0);
    silenceThreshold = std::pow (10.0, silenceDb / 20.0);

    // One-pole smoothing factor: at 48 kHz with rmsSeconds 0.0132 it is 1 − exp(−1/633.6) ≈
    // 0.00158. An rmsSeconds of zero gives exp(−inf) = 0, so the factor is 1 and there is no
    // smoothing.
    rmsCoefficient = 1.0 - std::exp (-1.0 / (fs * rmsSeconds));

    // Two spare slots beyond the window: 240000 / 256 = 937, so 939 slots. storeBlock relies on
    // them to read the block that leaves the recent window before its slot is reused.
    blockCapacity = std::max (windowLength, 0) / samplesPerBlock + 2;
    inputBlocks.assign ((size_t) blockCapacity, 0.0);
    outputBlocks.assign ((size_t) blockCapacity, 0.0);
    blockWrite = 0;
    blockCount = 0;
    // setRecentWindow uses blockCapacity and sampleRate, so it runs after both are set and clamps
    // the stored recentSeconds again.
    setRecentWindow (recentSeconds);

    // Passing −1 sizes the line to the current delay alone, so any larger maximum given earlier is
    // dropped.
    setInputDelay (delay, -1);
    reset();
}

void AutoGainMeter::setInputDelay (int delaySamples, int maximumDelaySamples)
{
    delay = std::max (delaySamples, 0);
    // The ring always has at least one frame for pushInput to index; for example, a delay of 100
    // with a maximum of 512 gives 512 frames.
    ringSize = std::max ({ 1, delay, maximumDelaySamples });
    delayLine.assign ((size_t) (2 * ringSize), 0.0);
    delayWrite = 0;
}

void AutoGainMeter::reset() noexcept
{
    // Each channel restarts from the coefficient templates with zero state, so no ringing from
    // before the reset reaches the new measurement.
    for (auto* filters : { inputFilters, outputFilters })
        for (int c = 0; c < 2; ++c)
            filters[c] = { shelfTemplate, highPassTemplate };

    std::fill (delayLine.begin(), delayLine.end(), 0.0);
    delayWrite = 0;
    inputMeanSquare = 0.0;
    outputMeanSquare = 0.0;

    clearWindows();

    silenceCount = silenceHold;
    state = stateIdle;
    outputActive = 0.0;
    inputActive = 0.0;
    inputPushed = false;
    silent = true;
    quiet = false;
}

void AutoGainMeter::clearWindows() noexcept
{
    std::fill (inputBlocks.begin(), inputBlocks.end(), 0.0);
    std::fill (outputBlocks.begin(), outputBlocks.end(), 0.0);
    blockWrite = 0;
    blockCount = 0;
    windowSamples = 0;
    inputSum = 0.0;
    outputSum = 0.0;
    recentCount = 0;
    recentInputSum = 0.0;
    recentOutputSum = 0.0;
    inputAcc = 0.0;
    outputAcc = 0.0;
    accSamples = 0;
    quiet = false;
}

void AutoGainMeter::pushInput (const float* const* channels, int numChannels, int n) noexcept
{
    // Cleared first, so a rejected call also stops the next pushOutput from pairing with an older
    // input level.
    inputPushed = false;
    if (n <= 0 || numChannels <= 0 || channels == nullptr)
        return;

    const int k = std::min (numChannels, 2);
    // The engine may move `delay` directly; never read outside the line whatever it holds.
    const int32_t d = std::clamp (delay, 0, ringSize);
    double blockSum = 0.0;

    for (int i = 0; i < n; ++i)
    {
        double sumOfSquares = 0.0;
        for (int c = 0; c < k; ++c)
        {
            double value = inputFilters[c].process (finiteOrZero (channels[c][i]));
            if (d > 0)
            {
                // With d equal to ringSize, r wraps back to delayWrite itself, and the old frame
                // is still read before its slot is overwritten.
                int32_t r = delayWrite - d;
                if (r < 0)
                    r += ringSize;
                const double delayed = delayLine[(size_t) (2 * r + c)];
                delayLine[(size_t) (2 * delayWrite + c)] = value;
                value = delayed;
            }
            sumOfSquares += value * value;
        }
        // The write position moves once per frame, after both channels have used it. With no delay
        // the line is not touched.
        if (d > 0 && ++delayWrite >= ringSize)
            delayWrite = 0;

        // Averaging over the channels actually used makes mono and stereo of equal level per
        // channel read the same.
        inputMeanSquare += rmsCoefficient * (sumOfSquares / k - inputMeanSquare);
        blockSum += std::sqrt (inputMeanSquare);
    }

    lastInputSum = blockSum;
    // The mean RMS over this block. pushOutput tests it against the silence threshold.
    lastInputLevel = blockSum / n;
    inputPushed = true;
}

void AutoGainMeter::pushOutput (const float* const* channels, int numChannels, int n) noexcept
{
    // Clearing the flag makes a second pushOutput for the same input do nothing.
    if (! inputPushed || n <= 0 || numChannels <= 0 || channels == nullptr)
        return;
    inputPushed = false;

    const int k = std::min (numChannels, 2);
    double outSum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double sumOfSquares = 0.0;
        for (int c = 0; c < k; ++c)
        {
            const double value = outputFilters[c].process (finiteOrZero (channels[c][i]));
            sumOfSquares += value * value;
        }
        outputMeanSquare += rmsCoefficient * (sumOfSquares / k - outputMeanSquare);
        outSum += std::sqrt (outputMeanSquare);
    }
    const double outLevel = outSum / n;

    // Silence is judged from the input level only; the output level plays no part in it.
    silent = silenceThreshold > lastInputLevel;
    if (silent)
    {
        silenceCount += n;
        // Silent blocks are never accumulated. Once an unbroken run reaches silenceHold, the gate
        // goes back to idle and the windows are dropped.
        if (silenceCount >= silenceHold && state != stateIdle)
        {
            state = stateIdle;
            clearWindows();
            outputActive = 0.0;
            inputActive = 0.0;
        }
        return;
    }
    // Any sounding block restarts the count, so only an unbroken run of silence can reach the
    // hold.
    silenceCount = 0.0;

    if (state == stateIdle)
    {
        inputActive += n;
        // outputActive counts only an unbroken run of sounding output and restarts on a quiet
        // block, while inputActive keeps growing over every non-silent input block.
        if (outLevel >= silenceThreshold)
            outputActive += n;
        else
            outputActive = 0.0;

        // Once the windows are cleared, the block that started collection falls through and is
        // accumulated itself.
        if (outputActive >= outputStartTime || inputActive >= inputStartTime)
        {
            state = stateCollecting;
            clearWindows();
        }
        else
        {
            return;
        }
    }

    accumulate (lastInputSum, outSum, n);

    // pushOutput only moves forward to ready. Going back is left to the silence path and to
    // startCollectingAgain.
    if (state == stateCollecting && windowSamples >= minWindow)
        state = stateReady;

    // inputSum is a sum of per-sample RMS values, so dividing it by windowSamples gives the mean
    // input level of the window.
    quiet = windowSamples > 0 && quietThreshold > inputSum / windowSamples;
}

namespace
{
    float ratioDb (double in, double out) noexcept
    {
        // A zero output sum is divided by 1e-20 instead, and a ratio at or below zero is floored
        // at 1e-12, which is −240 dB.
        const double db = 20.0 * std::log10 (std::max (1e-12, in / std::max (out, 1e-20)));
        return std::isfinite (db) ? (float) db : 0.0f;
    }
} // namespace

float AutoGainMeter::getGainDb() const noexcept
{
    return windowSamples == 0 ? 0.0f : ratioDb (inputSum, outputSum);
}

double AutoGainMeter::getWindowSeconds() const noexcept { return windowSamples / std::max (sampleRate, 1.0); }

bool AutoGainMeter::hasResult() const noexcept
{
    return state == stateReady && ! quiet && ! silent && std::isfinite (inputSum) && std::isfinite (outputSum);
}

bool AutoGainMeter::hasRecentResult (double minimumSeconds) const noexcept
{
    // recentCount is counted in blocks. A 0.2 s minimum at 48 kHz needs 38 blocks (0.2027 s),
    // because 37 blocks give only 0.1973 s. The 1e-9 tolerance lets a count that lands exactly on
    // the minimum pass despite rounding.
    const double collected = (double) recentCount * samplesPerBlock / std::max (sampleRate, 1.0);
    return state != stateIdle && collected >= minimumSeconds - 1e-9 && ! isRecentWindowQuiet() && ! silent
           && std::isfinite (recentInputSum) && std::isfinite (recentOutputSum);
}

double AutoGainMeter::getPreciseGainDb() const noexcept
{
    const double ratio = inputSum / std::max (outputSum, 1e-20);
    return windowSamples == 0 ? 0.0 : 20.0 * std::log10 (std::max (1e-12, ratio));
}

void AutoGainMeter::startCollectingAgain() noexcept
{
    clearWindows();
    // Only ready falls back to collecting; idle stays idle, so the gate still waits for program.
    if (state == stateReady)
        state = stateCollecting;
}

void AutoGainMeter::followLatency (long latencySamples) noexcept
{
    if (latencySamples == (long) delay)
        return;
    // With ringSize 512, latencies of 600 and 700 both clamp to 512, so the second changes nothing
    // and does not restart collection.
    const auto clamped = (int32_t) std::min<long> (ringSize, std::max<long> (latencySamples, 0));
    if (clamped != delay)
    {
        delay = clamped;
        startCollectingAgain();
    }
}

void AutoGainMeter::setRecentWindow (double seconds) noexcept
{
    recentSeconds = std::isfinite (seconds) ? seconds : 0.0;
    // 0.6 s at 48 kHz is 112.5 blocks, which rounds to 113. The clamp then keeps the length
    // between 1 and blockCapacity − 2, which is the whole window.
    const double blocks = std::round (recentSeconds * sampleRate / samplesPerBlock);
    recentBlocks = (int32_t) std::clamp (blocks, 1.0, (double) std::max (1, blockCapacity - 2));
    // The recent sums were built for the old length, so the windows are emptied.
    clearWindows();
}

bool AutoGainMeter::isRecentWindowQuiet() const noexcept
{
    // Dividing by recentCount·256 gives the mean per-sample input RMS over the recent window.
    return recentCount > 0 && quietThreshold > recentInputSum / ((double) recentCount * samplesPerBlock);
}

float AutoGainMeter::getRecentGainDb() const noexcept
{
    return recentCount == 0 ? 0.0f : ratioDb (recentInputSum, recentOutputSum);
}

void AutoGainMeter::accumulate (double inSum, double outSum, int n) noexcept
{
    // Each slice of the host block gets its share of the block's sums in proportion to its
    // length, so the window always advances in whole 256-sample steps.
    int remaining = n;
    while (remaining > 0)
    {
        // With accSamples at 200 and a host block of 100, the first slice of 56 samples completes
        // a block with 56/100 of the host block's sums, and the other 44 samples start the next
        // block.
        const int m = std::min (samplesPerBlock - accSamples, remaining);
        accSamples += m;
        inputAcc += (double) m / n * inSum;
        outputAcc += (double) m / n * outSum;
        remaining -= m;

        if (accSamples >= samplesPerBlock)
            storeBlock();
    }
}

void AutoGainMeter::storeBlock() noexcept
{
    if (blockCount >= blockCapacity)
        dropOldestBlock();

    inputBlocks[(size_t) blockWrite] = inputAcc;
    outputBlocks[(size_t) blockWrite] = outputAcc;
    blockWrite = (blockWrite + 1) % blockCapacity;
    inputSum += inputAcc;
    outputSum += outputAcc;
    ++blockCount;
    windowSamples += samplesPerBlock;

    // The block that leaves the recent window is still in its slot: the ring keeps at least two
    // blocks more than the recent window holds.
    recentInputSum += inputAcc;
    recentOutputSum += outputAcc;
    if (recentCount < recentBlocks)
    {
        ++recentCount;
    }
    else
    {
        // With capacity 10, slot 2 just written (blockWrite 3) and recentBlocks 4: (3 − 1 − 4 +
        // 20) % 10 = 8, the slot written four stores earlier.
        const int32_t leaving = (blockWrite - 1 - recentBlocks + 2 * blockCapacity) % blockCapacity;
        recentInputSum -= inputBlocks[(size_t) leaving];
        recentOutputSum -= outputBlocks[(size_t) leaving];
    }

    // Keeps the fewest blocks that still cover windowLength, and never fewer than one. For 240000
    // samples that is 938 blocks (240128 samples), one below the 939-slot capacity.
    while (windowSamples - samplesPerBlock >= windowLength && blockCount > 1)
        dropOldestBlock();

    // Adding and subtracting for minutes on end leaves rounding residue in the sums.
    if (++blocksSinceResum >= blockCapacity)
    {
        blocksSinceResum = 0;
        resumWindow();
    }

    inputAcc = 0.0;
    outputAcc = 0.0;
    accSamples = 0;
}

void AutoGainMeter::dropOldestBlock() noexcept
{
    // blockWrite points one past the newest block, so stepping back blockCount slots lands on the
    // oldest; adding blockCapacity keeps the modulo operand non-negative.
    const int32_t oldest = (blockWrite - blockCount + blockCapacity) % blockCapacity;
    inputSum -= inputBlocks[(size_t) oldest];
    outputSum -= outputBlocks[(size_t) oldest];
    --blockCount;
    windowSamples -= samplesPerBlock;
}

void AutoGainMeter::resumWindow() noexcept
{
    double in = 0.0, out = 0.0;
    for (int32_t j = 0; j < blockCount; ++j)
    {
        // Walking backwards from the newest block, the partial sums after recentCount steps are
        // exactly the recent window, so they are taken along the way.
        const int32_t slot = (blockWrite - 1 - j + 2 * blockCapacity) % blockCapacity;
        in += inputBlocks[(size_t) slot];
        out += outputBlocks[(size_t) slot];
        if (j + 1 == recentCount)
        {
            recentInputSum = in;
            recentOutputSum = out;
        }
    }
    inputSum = in;
    outputSum = out;
}

} // namespace aureline
