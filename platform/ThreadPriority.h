#pragma once

namespace aureline::platform
{

/** Raises the calling thread to the highest scheduling priority the system grants this process
    without special privileges: time-critical on Windows; on Linux a real-time policy when the
    process's real-time limit allows one, else it stays where it is. True when it was raised. */
bool raiseCurrentThreadToTimeCritical() noexcept;

} // namespace aureline::platform
