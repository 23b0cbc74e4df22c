/*
 * Wraps the host-visible VST3 plugin factory around another factory and forwards every call except
 * `createInstance` for classes in the audio-effect category, whose component is handed back inside
 * a `BlockSplittingComponent`. `forModule` keeps one live instance in a static pointer that holds
 * no reference of its own, and the destructor clears it once the last reference goes. The
 * constructor probes the wrapped factory for `IPluginFactory2` and `IPluginFactory3`; each
 * successful probe holds a reference until destruction, and `queryInterface` offers those
 * interfaces only when the probe succeeded.
 */
#include "plugin/BlockSplittingFactory.h"

#include <cstring>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "plugin/BlockSplittingComponent.h"

namespace aureline
{

using namespace Steinberg;

// Not an owning reference: it only points at the live instance so that later calls share it.
BlockSplittingFactory* BlockSplittingFactory::moduleFactory = nullptr;

IPluginFactory* BlockSplittingFactory::forModule (MakeFactory makeWrapped)
{
    // An existing instance only gains the caller's reference, so `makeWrapped` runs at most once
    // per live instance.
    if (moduleFactory != nullptr)
    {
        moduleFactory->addRef();
        return moduleFactory;
    }

    auto* factory = makeWrapped();
    if (factory == nullptr)
        return nullptr;

    // The new object's initial count of 1 is the caller's reference; the static pointer adds none.
    moduleFactory = new BlockSplittingFactory (factory);
    return moduleFactory;
}

BlockSplittingFactory::BlockSplittingFactory (IPluginFactory* factoryToWrap)
    : wrapped (factoryToWrap)
{
    // A successful query adds a reference on the wrapped object, which the destructor releases; on
    // failure the pointer is reset so that null alone means "not supported".
    if (wrapped->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&wrapped2)) != kResultOk)
        wrapped2 = nullptr;
    if (wrapped->queryInterface (IPluginFactory3::iid, reinterpret_cast<void**> (&wrapped3)) != kResultOk)
        wrapped3 = nullptr;
}

BlockSplittingFactory::~BlockSplittingFactory()
{
    // Clearing the pointer makes the next `forModule` call build a fresh factory instead of
    // handing out a deleted one.
    if (moduleFactory == this)
        moduleFactory = nullptr;
    if (wrapped3 != nullptr)
        wrapped3->release();
    if (wrapped2 != nullptr)
        wrapped2->release();
    wrapped->release();
}

tresult PLUGIN_API BlockSplittingFactory::queryInterface (const TUID interfaceId, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;

    // One object serves every interface: because `IPluginFactory3` derives from `IPluginFactory2`
    // and `IPluginFactory`, the single cast below is a valid pointer for each of them.
    const bool answers = FUnknownPrivate::iidEqual (interfaceId, FUnknown::iid) || FUnknownPrivate::iidEqual (interfaceId, IPluginFactory::iid)
                         || (wrapped2 != nullptr && FUnknownPrivate::iidEqual (interfaceId, IPluginFactory2::iid))
                         || (wrapped3 != nullptr && FUnknownPrivate::iidEqual (interfaceId, IPluginFactory3::iid));
    if (! answers)
    {
        *object = nullptr;
        return kNoInterface;
    }

    *object = static_cast<IPluginFactory3*> (this);
    // The caller owns the reference returned through `object`.
    addRef();
    return kResultOk;
}

tresult PLUGIN_API BlockSplittingFactory::getFactoryInfo (PFactoryInfo* info) { return wrapped->getFactoryInfo (info); }
int32 PLUGIN_API BlockSplittingFactory::countClasses() { return wrapped->countClasses(); }
tresult PLUGIN_API BlockSplittingFactory::getClassInfo (int32 index, PClassInfo* info) { return wrapped->getClassInfo (index, info); }

tresult PLUGIN_API BlockSplittingFactory::getClassInfo2 (int32 index, PClassInfo2* info)
{
    return wrapped2 != nullptr ? wrapped2->getClassInfo2 (index, info) : kNotImplemented;
}

tresult PLUGIN_API BlockSplittingFactory::getClassInfoUnicode (int32 index, PClassInfoW* info)
{
    return wrapped3 != nullptr ? wrapped3->getClassInfoUnicode (index, info) : kNotImplemented;
}

tresult PLUGIN_API BlockSplittingFactory::setHostContext (FUnknown* context)
{
    return wrapped3 != nullptr ? wrapped3->setHostContext (context) : kNotImplemented;
}

// Scans the wrapped factory's classes in order, and only the first class whose cid matches decides
// the answer. The category is compared within `kCategorySize` bytes because the fixed buffer need
// not be null-terminated. An unknown cid gives false, so `createInstance` forwards it unchanged.
bool BlockSplittingFactory::isAudioModuleClass (FIDString cid)
{
    for (int32 index = 0; index < wrapped->countClasses(); ++index)
    {
        PClassInfo info {};
        if (wrapped->getClassInfo (index, &info) == kResultOk && FUnknownPrivate::iidEqual (info.cid, cid))
            return std::strncmp (info.category, kVstAudioEffectClass, PClassInfo::kCategorySize) == 0;
    }
    return false;
}

tresult PLUGIN_API BlockSplittingFactory::createInstance (FIDString cid, FIDString interfaceId, void** object)
{
    // Null arguments and non-effect classes go straight to the wrapped factory, so its own error
    // codes reach the host.
    if (cid == nullptr || interfaceId == nullptr || object == nullptr || ! isAudioModuleClass (cid))
        return wrapped->createInstance (cid, interfaceId, object);

    *object = nullptr;
    // The component is always requested as `IComponent`, whatever the host asked for; the
    // interface the host wants is answered afterwards by the wrapper or the component.
    TUID componentIid;
    Vst::IComponent::iid.toTUID (componentIid);
    Vst::IComponent* component = nullptr;
    const auto made = wrapped->createInstance (cid, componentIid, reinterpret_cast<void**> (&component));
    // A reported success that yields no pointer is treated as `kNoInterface`.
    if (made != kResultOk || component == nullptr)
        return made != kResultOk ? made : kNoInterface;

    Vst::IAudioProcessor* processor = nullptr;
    if (component->queryInterface (Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)) != kResultOk || processor == nullptr)
    {
        // Not a processor: nothing to split.
        const auto result = component->queryInterface (interfaceId, object);
        // This drops only this method's reference; a successful query above left the host holding
        // its own.
        component->release();
        return result;
    }

    auto* splitting = new BlockSplittingComponent (component, processor);
    const auto result = splitting->queryInterface (interfaceId, object);
    // Releases this method's reference, leaving the host with the one its query added.
    splitting->release();
    return result;
}

} // namespace aureline
