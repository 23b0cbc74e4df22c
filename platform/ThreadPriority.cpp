#include "platform/ThreadPriority.h"

#if defined(_WIN32)
    #include <windows.h>
#else
    #include <algorithm>
    #include <pthread.h>
    #include <sched.h>
    #include <sys/resource.h>
#endif

namespace aureline::platform
{

bool raiseCurrentThreadToTimeCritical() noexcept
{
#if defined(_WIN32)
    return SetThreadPriority (GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
#else
    // An unprivileged process may use SCHED_FIFO up to its RLIMIT_RTPRIO; most desktops grant
    // audio users a limit. Without one the attempt would only fail, so it is not made.
    struct rlimit limit {};
    if (getrlimit (RLIMIT_RTPRIO, &limit) != 0)
        return false;
    const int highest = sched_get_priority_max (SCHED_FIFO);
    const rlim_t allowed = limit.rlim_cur == RLIM_INFINITY ? (rlim_t) highest : limit.rlim_cur;
    const int priority = (int) std::min<rlim_t> (allowed, (rlim_t) highest);
    if (priority < sched_get_priority_min (SCHED_FIFO))
        return false;
    sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
#endif
}

} // namespace aureline::platform
