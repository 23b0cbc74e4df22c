// Preloaded (LD_PRELOAD) into a process whose child processes a test wants to see: every call
// that starts or replaces a process goes through here first and leaves one line in the file that
// AURELINE_SPAWN_LOG names, then does what it always does. A line "loaded" when the library comes
// in proves that it was there to see anything.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace
{
// Only async-signal-safe calls: a forked child of a threaded process may record its exec.
void record (const char* call, const char* what)
{
    const char* path = std::getenv ("AURELINE_SPAWN_LOG");
    if (path == nullptr || *path == '\0')
        return;

    const int savedErrno = errno;
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        char line[1024];
        const bool hasWhat = what != nullptr && *what != '\0';
        const int n = std::snprintf (line, sizeof (line), "%s%s%s\n", call, hasWhat ? " " : "", hasWhat ? what : "");
        if (n > 0)
            (void) ! ::write (fd, line, (size_t) (n < (int) sizeof (line) ? n : (int) sizeof (line) - 1));
        ::close (fd);
    }
    errno = savedErrno;
}

template <typename Function>
Function next (const char* name)
{
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}

// Where a fork came from, so a failing test names the code that started a process (modules
// are hidden-symbol libraries: the lines carry module and offset, for addr2line).
void recordCaller()
{
    const char* path = std::getenv ("AURELINE_SPAWN_LOG");
    if (path == nullptr || *path == '\0')
        return;
    void* frames[32];
    const int count = ::backtrace (frames, 32);
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        ::backtrace_symbols_fd (frames, count, fd);
        ::close (fd);
    }
}

__attribute__ ((constructor)) void announce() { record ("loaded", ""); }
} // namespace

extern "C"
{
__attribute__ ((visibility ("default"))) pid_t fork()
{
    record ("fork", "");
    recordCaller();
    static const auto real = next<pid_t (*)()> ("fork");
    return real();
}

__attribute__ ((visibility ("default"))) pid_t vfork()
{
    record ("vfork", "");
    // The real vfork would return into a frame that this function has already left.
    static const auto real = next<pid_t (*)()> ("fork");
    return real();
}

__attribute__ ((visibility ("default"))) int posix_spawn (pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                                          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    record ("posix_spawn", path);
    static const auto real = next<int (*) (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                            char* const[], char* const[])> ("posix_spawn");
    return real (pid, path, actions, attributes, argv, envp);
}

__attribute__ ((visibility ("default"))) int posix_spawnp (pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                                                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    record ("posix_spawnp", file);
    static const auto real = next<int (*) (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                            char* const[], char* const[])> ("posix_spawnp");
    return real (pid, file, actions, attributes, argv, envp);
}

__attribute__ ((visibility ("default"))) int execve (const char* path, char* const argv[], char* const envp[])
{
    record ("execve", path);
    static const auto real = next<int (*) (const char*, char* const[], char* const[])> ("execve");
    return real (path, argv, envp);
}

__attribute__ ((visibility ("default"))) int execv (const char* path, char* const argv[])
{
    record ("execv", path);
    static const auto real = next<int (*) (const char*, char* const[])> ("execv");
    return real (path, argv);
}

__attribute__ ((visibility ("default"))) int execvp (const char* file, char* const argv[])
{
    record ("execvp", file);
    static const auto real = next<int (*) (const char*, char* const[])> ("execvp");
    return real (file, argv);
}

__attribute__ ((visibility ("default"))) int execvpe (const char* file, char* const argv[], char* const envp[])
{
    record ("execvpe", file);
    static const auto real = next<int (*) (const char*, char* const[], char* const[])> ("execvpe");
    return real (file, argv, envp);
}

__attribute__ ((visibility ("default"))) int system (const char* command)
{
    record ("system", command);
    static const auto real = next<int (*) (const char*)> ("system");
    return real (command);
}

__attribute__ ((visibility ("default"))) FILE* popen (const char* command, const char* mode)
{
    record ("popen", command);
    static const auto real = next<FILE* (*) (const char*, const char*)> ("popen");
    return real (command, mode);
}
}
