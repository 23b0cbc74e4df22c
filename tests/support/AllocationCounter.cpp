/*
 * Replaces the C allocation functions and the two pthread mutex lock calls for the whole test
 * binary with versions that bump per-thread totals and then call the library's own entry points.
 * Counting happens only while armedDepth is positive. Each live AllocationCounter raises it by
 * one, so nested counters share the totals, and each reports the difference from the totals it saw
 * at construction. In sanitizer builds none of the replacements is compiled, so the totals stay at
 * zero.
 */
#include "AllocationCounter.h"

#include <cstddef>

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers intercept malloc themselves, so defining these functions here as well would clash
  // with them.
  #define AURELINE_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
  #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    #define AURELINE_COUNT_ALLOCATIONS 0
  #endif
#endif
#ifndef AURELINE_COUNT_ALLOCATIONS
  #define AURELINE_COUNT_ALLOCATIONS 1
#endif

namespace
{
    // Plain thread-locals with constant initialisers: reading them never allocates, which
    // matters inside malloc itself.
    thread_local int armedDepth = 0;
    // Running totals for the thread. They are never reset, only compared against each counter's
    // snapshot.
    thread_local long heapCallCount = 0;
    thread_local long lockCount = 0;
    thread_local long tryLockCount = 0;
    thread_local aureline::test::AllocationCounter::Observer observer = nullptr;
} // namespace

#if AURELINE_COUNT_ALLOCATIONS

extern "C"
{
    // The allocator's internal names are called directly, so the replacements below do not call
    // back into themselves.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    // The unversioned names are the ones defined below; reach glibc's own entry points.
    int realMutexLock (pthread_mutex_t*);
    int realMutexTryLock (pthread_mutex_t*);
    __asm__ (".symver realMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
    __asm__ (".symver realMutexTryLock, __pthread_mutex_trylock@GLIBC_2.2.5");
}

namespace
{
    thread_local bool insideObserver = false;

    inline void countHeap (bool isFree = false) noexcept
    {
        // Nothing is counted unless a counter is armed on this thread. Nothing the observer does
        // is counted either, so an observer that allocates cannot recurse without end.
        if (armedDepth <= 0 || insideObserver)
            return;
        ++heapCallCount;
        if (observer != nullptr)
        {
            insideObserver = true;
            observer (isFree);
            insideObserver = false;
        }
    }
} // namespace

extern "C"
{
    void* malloc (size_t size)
    {
        countHeap();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        countHeap();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size)
    {
        countHeap();
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        // free(nullptr) does nothing, so it is not counted as a heap call.
        if (p != nullptr)
            countHeap (true);
        __libc_free (p);
    }

    void* memalign (size_t alignment, size_t size)
    {
        countHeap();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        countHeap();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** out, size_t alignment, size_t size)
    {
        countHeap();
        // Alignment must be a power of two no smaller than a pointer. For example, 24 fails
        // because 24 & 23 is 16, while 16 passes because 16 & 15 is 0.
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return 22; // EINVAL
        void* p = __libc_memalign (alignment, size);
        // A zero-size request may come back null, so only a null for a nonzero size is reported as
        // out of memory.
        if (p == nullptr && size != 0)
            return 12; // ENOMEM
        *out = p;
        return 0;
    }

    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        if (armedDepth > 0 && ! insideObserver)
            ++lockCount;
        return realMutexLock (m);
    }

    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        if (armedDepth > 0 && ! insideObserver)
        {
            ++lockCount;
            ++tryLockCount;
        }
        return realMutexTryLock (m);
    }
}

#endif

namespace aureline::test
{

// Takes a snapshot of the running totals, so the getters report only what happened after this
// point.
AllocationCounter::AllocationCounter() noexcept
    : heapAtStart (heapCallCount), locksAtStart (lockCount), tryLocksAtStart (tryLockCount)
{
    ++armedDepth;
}

AllocationCounter::~AllocationCounter()
{
    --armedDepth;
}

long AllocationCounter::heapCalls() const noexcept
{
    return heapCallCount - heapAtStart;
}

long AllocationCounter::locks() const noexcept
{
    return lockCount - locksAtStart;
}

long AllocationCounter::tryLocks() const noexcept
{
    return tryLockCount - tryLocksAtStart;
}

void AllocationCounter::observeThisThread (Observer o) noexcept
{
    observer = o;
}

bool AllocationCounter::isAvailable() noexcept
{
    return AURELINE_COUNT_ALLOCATIONS != 0;
}

} // namespace aureline::test
