#pragma once

#include <chrono>

namespace quillfen::gpu
{

/** Writes the time from its construction to its end, in microseconds, into `micros` when that is
    not null: `Backend::readState` reports its duration so on every path, early returns and
    exceptions included. */
class MicrosTimer
{
public:
    explicit MicrosTimer (double* micros) noexcept : out (micros), start (std::chrono::steady_clock::now()) {}
    ~MicrosTimer()
    {
        if (out != nullptr)
            *out = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
    }

    MicrosTimer (const MicrosTimer&) = delete;
    MicrosTimer& operator= (const MicrosTimer&) = delete;

private:
    double* out;
    std::chrono::steady_clock::time_point start;
};

} // namespace quillfen::gpu
