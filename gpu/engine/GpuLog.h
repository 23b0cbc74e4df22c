#pragma once

#include <cstdio>
#include <string>

namespace quillfen::gpu
{

/** The process-wide diagnostic log of the GPU path. Off unless a path is set before the first
    line is written; nothing in the plug-in sets it (a diagnostic build or a test may).

    The file and the mutex are made once and never destroyed, so a line written while the
    process unloads (the scheduler thread stopping in a static destructor) never reaches a
    destroyed object. */
class GpuLog
{
public:
    /** Sets the log file's path. Only before the first line: the file is opened once. */
    static void setPath (const std::string& path);

    /** The log file, opened in append mode on first use; null when no path was set. */
    static std::FILE* file();

    /** Whether lines are written anywhere: a file, or a test's line observer. */
    static bool isEnabled();

    /** Tests read the log through an observer that receives each finished line (without its
        line end) under the log mutex; null removes it. */
    using LineObserver = void (*) (const char* line);
    static void setObserver (LineObserver observer);

    /** One line (a newline is added), written and flushed under the process-wide log mutex. */
    static void write (const char* format, ...)
#if defined(__GNUC__)
        __attribute__ ((format (printf, 1, 2)))
#endif
        ;

    GpuLog() = delete;
};

} // namespace quillfen::gpu
