#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quillfen::gpu
{

/** A back end's table of models or instances, indexed by handle.

    The entries are atomic pointers in a table of fixed capacity, so a lock-free reader
    (`readState`, `finishPendingRead`) can look an id up while another thread adds or removes a
    different entry: nothing ever moves. Adding and removing happen under the back end's mutex;
    a record is freed only by `remove`, whose caller guarantees that no reader still uses that
    one id (the engine never destroys an instance while it reads its state).

    Handles follow the interface's rule: the lowest free position first. */
template <typename Record, int32_t Capacity = 1024>
class HandleTable
{
public:
    HandleTable() = default;
    HandleTable (const HandleTable&) = delete;
    HandleTable& operator= (const HandleTable&) = delete;

    ~HandleTable()
    {
        for (auto& entry : entries)
            delete entry.exchange (nullptr, std::memory_order_acq_rel);
    }

    static constexpr int32_t capacity() noexcept { return Capacity; }

    /** Stores the record at the lowest free position and returns it; -1 when full, and then
        `record` keeps the record, so that its owner can free what it holds (device buffers)
        before it goes. Under the owner's mutex. */
    int32_t tryAdd (std::unique_ptr<Record>& record) noexcept
    {
        if (record == nullptr)
            return -1;
        for (int32_t i = 0; i < Capacity; ++i)
        {
            if (entries[i].load (std::memory_order_relaxed) == nullptr)
            {
                // Release: a reader that sees the pointer sees the fully built record.
                entries[i].store (record.release(), std::memory_order_release);
                return i;
            }
        }
        return -1;
    }

    /** Takes the record out of the table; null for a free or out-of-range handle. Under the
        owner's mutex. */
    std::unique_ptr<Record> remove (int32_t handle) noexcept
    {
        if (handle < 0 || handle >= Capacity)
            return nullptr;
        return std::unique_ptr<Record> (entries[handle].exchange (nullptr, std::memory_order_acq_rel));
    }

    /** The record, or null for a free or out-of-range handle. Any thread. */
    Record* find (int32_t handle) const noexcept
    {
        if (handle < 0 || handle >= Capacity)
            return nullptr;
        return entries[handle].load (std::memory_order_acquire);
    }

    /** Calls f (handle, record) for every record, lowest handle first. */
    template <typename F>
    void forEach (F&& f) const
    {
        for (int32_t i = 0; i < Capacity; ++i)
            if (auto* r = entries[i].load (std::memory_order_acquire))
                f (i, *r);
    }

private:
    std::atomic<Record*> entries[(size_t) Capacity] {};
};

} // namespace quillfen::gpu
