#pragma once

#include <atomic>

#include <pluginterfaces/base/funknown.h>

namespace aureline
{

/** The reference counting of a VST3 object made in this module: the object implements
    `Interfaces` (each an FUnknown), starts with one reference (its maker's) and deletes itself
    when the last one is released. `queryInterface` is the object's own. Any thread. */
template <class... Interfaces>
class Vst3Object : public Interfaces...
{
public:
    Vst3Object (const Vst3Object&) = delete;
    Vst3Object& operator= (const Vst3Object&) = delete;

    Steinberg::uint32 PLUGIN_API addRef() override
    {
        return references.fetch_add (1, std::memory_order_relaxed) + 1;
    }

    Steinberg::uint32 PLUGIN_API release() override
    {
        // acq_rel: whoever deletes sees every other holder's last use of the object.
        const auto remaining = references.fetch_sub (1, std::memory_order_acq_rel) - 1;
        if (remaining == 0)
            delete this;
        return remaining;
    }

protected:
    Vst3Object() = default;
    virtual ~Vst3Object() = default;

private:
    std::atomic<Steinberg::uint32> references { 1 };
};

} // namespace aureline
