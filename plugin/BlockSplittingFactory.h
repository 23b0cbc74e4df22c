#pragma once


#include <pluginterfaces/base/ipluginbase.h>

#include "plugin/Vst3Object.h"

namespace aureline
{

/** The module's VST3 factory as the host sees it: JUCE's factory, except that an instance of an
    audio module class (the effect itself) comes wrapped in a `BlockSplittingComponent`, so that
    no host block longer than the announced maximum reaches JUCE's VST3 wrapper (why: see
    BlockSplittingComponent.h). Everything else (factory and class information, the edit
    controller, the host context) is JUCE's factory's answer.

    It answers for IPluginFactory2 and IPluginFactory3 only when the wrapped factory does.
    Message thread only, as a host calls a factory. */
class BlockSplittingFactory final : public Vst3Object<Steinberg::IPluginFactory3>
{
public:
    using MakeFactory = Steinberg::IPluginFactory* (*)();

    /** What the module's `GetPluginFactory` returns: the module's one factory with one more
        reference for the caller, made around the factory `makeWrapped` returns (taking over that
        reference) when there is none. Once the last reference is released the factory and the
        wrapped one go, and the next call makes new ones, as JUCE's own entry does. */
    static Steinberg::IPluginFactory* forModule (MakeFactory makeWrapped);

    /** Takes over one reference to `wrapped`; starts with a reference count of 1. */
    explicit BlockSplittingFactory (Steinberg::IPluginFactory* wrapped);

    // FUnknown (reference counting: Vst3Object)
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID interfaceId, void** object) override;

    // IPluginFactory, IPluginFactory2, IPluginFactory3
    Steinberg::tresult PLUGIN_API getFactoryInfo (Steinberg::PFactoryInfo* info) override;
    Steinberg::int32 PLUGIN_API countClasses() override;
    Steinberg::tresult PLUGIN_API getClassInfo (Steinberg::int32 index, Steinberg::PClassInfo* info) override;
    Steinberg::tresult PLUGIN_API createInstance (Steinberg::FIDString cid, Steinberg::FIDString interfaceId, void** object) override;
    Steinberg::tresult PLUGIN_API getClassInfo2 (Steinberg::int32 index, Steinberg::PClassInfo2* info) override;
    Steinberg::tresult PLUGIN_API getClassInfoUnicode (Steinberg::int32 index, Steinberg::PClassInfoW* info) override;
    Steinberg::tresult PLUGIN_API setHostContext (Steinberg::FUnknown* context) override;

private:
    ~BlockSplittingFactory() override;

    bool isAudioModuleClass (Steinberg::FIDString cid);

    static BlockSplittingFactory* moduleFactory;

    Steinberg::IPluginFactory* const wrapped;
    Steinberg::IPluginFactory2* wrapped2 = nullptr; // null when the wrapped factory is not one
    Steinberg::IPluginFactory3* wrapped3 = nullptr;
};

} // namespace aureline
