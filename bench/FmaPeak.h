#pragma once

// One core's peak rate of fused multiply-adds on float vectors: the yardstick that tells how
// much of the arithmetic a network run could have done it actually did. Eight-wide AVX2 FMA
// when this CPU has it (checked at run time, so the benchmarks still build and run for a
// baseline x86-64 target), else plain scalar multiply-adds.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    #include <immintrin.h>
    #define AURELINE_BENCH_HAS_AVX2_PATH 1
#else
    #define AURELINE_BENCH_HAS_AVX2_PATH 0
#endif

namespace aureline::bench
{

struct FmaPeak
{
    double multiplyAddsPerSecond = 0;
    const char* kind = "scalar";  // "AVX2 FMA, 8 floats" or "scalar"
};

namespace detail
{
    // Enough independent chains to cover the FMA latency on both FMA ports (4 cycles x 2 ports
    // on current cores, 5 x 2 on some): fewer would measure latency, not throughput.
    constexpr int fmaChains = 12;

    // Every chain converges to b / (1 - a) and stays a normal float, so no denormal slows the loop.
    constexpr float fmaFactor = 0.9999f;
    constexpr float fmaAddend = 1.0e-4f;

#if AURELINE_BENCH_HAS_AVX2_PATH
    __attribute__ ((target ("avx2,fma"), noinline)) inline float runAvx2Fma (int64_t rounds)
    {
        const __m256 a = _mm256_set1_ps (fmaFactor);
        const __m256 b = _mm256_set1_ps (fmaAddend);
        __m256 acc[fmaChains];
        for (int i = 0; i < fmaChains; ++i)
            acc[i] = _mm256_set1_ps (0.001f * (float) i);
        // Fully unrolled so every chain lives in a register, not in memory.
        for (int64_t r = 0; r < rounds; ++r)
#pragma GCC unroll 16
            for (int i = 0; i < fmaChains; ++i)
                acc[i] = _mm256_fmadd_ps (acc[i], a, b);
        __m256 sum = acc[0];
        for (int i = 1; i < fmaChains; ++i)
            sum = _mm256_add_ps (sum, acc[i]);
        alignas (32) float lanes[8];
        _mm256_store_ps (lanes, sum);
        return lanes[0] + lanes[7];
    }
#endif

    __attribute__ ((noinline)) inline float runScalar (int64_t rounds)
    {
        float acc[fmaChains];
        for (int i = 0; i < fmaChains; ++i)
            acc[i] = 0.001f * (float) i;
        for (int64_t r = 0; r < rounds; ++r)
#pragma GCC unroll 16
            for (int i = 0; i < fmaChains; ++i)
                acc[i] = acc[i] * fmaFactor + fmaAddend;
        float sum = 0;
        for (int i = 0; i < fmaChains; ++i)
            sum += acc[i];
        return sum;
    }

    inline bool hasAvx2Fma()
    {
#if AURELINE_BENCH_HAS_AVX2_PATH
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
        return false;
#endif
    }
}

// Runs for about `seconds` on the calling thread (pin it first to measure the core the
// benchmark uses) and returns the best rate of several short rounds, so a preemption in one
// round does not lower the peak.
inline FmaPeak measureFmaPeak (double seconds = 0.3)
{
    using Clock = std::chrono::steady_clock;
    const bool vector = detail::hasAvx2Fma();
    const int lanes = vector ? 8 : 1;
    auto run = [vector] (int64_t rounds) {
#if AURELINE_BENCH_HAS_AVX2_PATH
        if (vector)
            return detail::runAvx2Fma (rounds);
#endif
        return detail::runScalar (rounds);
    };

    // The sink keeps the compiler from dropping the loops as unused.
    volatile float sink = 0;
    int64_t rounds = 1 << 16;
    // Grow one round to at least 10 ms so clock reads are noise.
    for (;;)
    {
        const auto start = Clock::now();
        sink = sink + run (rounds);
        if (std::chrono::duration<double> (Clock::now() - start).count() >= 0.01 || rounds >= ((int64_t) 1 << 40))
            break;
        rounds *= 2;
    }

    FmaPeak peak;
    peak.kind = vector ? "AVX2 FMA, 8 floats" : "scalar";
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
    do
    {
        const auto start = Clock::now();
        sink = sink + run (rounds);
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        const double rate = (double) rounds * detail::fmaChains * lanes / elapsed;
        if (elapsed > 0 && rate > peak.multiplyAddsPerSecond)
            peak.multiplyAddsPerSecond = rate;
    } while (Clock::now() < end);
    return peak;
}

} // namespace aureline::bench
