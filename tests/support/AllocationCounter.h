#pragma once

namespace aureline::test
{

/** Counts the heap calls (malloc, calloc, realloc, free and the aligned forms, which also carry
    every operator new and delete) and the pthread mutex locks made by the calling thread while
    an instance is alive. Other threads are never counted, so a test can run the audio path on
    its own thread while the message thread allocates freely.

    The counting comes from interposing those functions in the test binary; sanitizer builds
    bring their own interceptors, so there it is switched off and `isAvailable` says so. */
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /** Heap calls (allocations and frees) on this thread since construction. */
    long heapCalls() const noexcept;
    /** Mutex locks and lock attempts on this thread since construction. */
    long locks() const noexcept;
    /** Of those, the attempts that never wait (pthread_mutex_trylock). */
    long tryLocks() const noexcept;

    static bool isAvailable() noexcept;

    /** Called for every heap call counted on this thread (`isFree`: a free, else an allocation),
        or nothing when null. Heap calls made inside the observer are neither counted nor
        observed, so it may use functions that allocate (a benchmark attributes each call to
        whoever made it by walking the stack). One per thread. */
    using Observer = void (*) (bool isFree);
    static void observeThisThread (Observer observer) noexcept;

private:
    long heapAtStart, locksAtStart, tryLocksAtStart;
};

} // namespace aureline::test
