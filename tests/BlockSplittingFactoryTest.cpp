/*
 * Tests BlockSplittingFactory against FakeFactory, which offers two classes and makes a new
 * FakeVst3Component for each createInstance of either. An instance of the audio-effect class must
 * come back as a splitting component whose other interfaces are the made component's. The
 * controller class and all class and factory queries pass through unchanged. forModule shares one
 * factory until its last reference is released. Shared counters record how many factories and
 * components are made and destroyed, so each test resets the ones it reads.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "plugin/BlockSplittingFactory.h"
#include "tests/support/FakeVst3Component.h"

using namespace Steinberg;
using aureline::BlockSplittingFactory;
using aureline::test::CountedFake;
using aureline::test::FakeVst3Component;

namespace
{
// Two distinct class ids; createInstance refuses any other with kNoInterface.
const TUID effectClass = { 'e', 'f', 'f', 'e', 'c', 't', '-', 'c', 'l', 'a', 's', 's', '-', 'i', 'd', '1' };
const TUID controllerClass = { 'c', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r', '-', 'i', 'd', '-', '0', '2' };

/** Stands for JUCE's factory: an audio module class and a controller class, both made as fake
    components (the controller's is never wrapped, which is all this test asks of it). */
class FakeFactory final : public CountedFake<IPluginFactory3>
{
public:
    // The factory's own destruction count goes to CountedFake; componentsDestroyed is kept to hand
    // to each component it makes.
    explicit FakeFactory (int* factoriesDestroyed, int* componentsDestroyed)
        : CountedFake (factoriesDestroyed), componentsGone (componentsDestroyed)
    {
    }

    // All four factory interface ids yield the same object with one added reference; anything else
    // gets a null pointer and kNoInterface.
    tresult PLUGIN_API queryInterface (const TUID interfaceId, void** object) override
    {
        if (FUnknownPrivate::iidEqual (interfaceId, FUnknown::iid) || FUnknownPrivate::iidEqual (interfaceId, IPluginFactory::iid)
            || FUnknownPrivate::iidEqual (interfaceId, IPluginFactory2::iid) || FUnknownPrivate::iidEqual (interfaceId, IPluginFactory3::iid))
        {
            *object = static_cast<IPluginFactory3*> (this);
            addRef();
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        *info = PFactoryInfo ("quillfenSound", "", "", PFactoryInfo::kUnicode);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 2; }
    // Index 0 is the audio-effect class and index 1 the controller class; any other index gives
    // kInvalidArgument.
    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        if (index == 0)
            *info = PClassInfo (effectClass, PClassInfo::kManyInstances, kVstAudioEffectClass, "AURELINE");
        else if (index == 1)
            *info = PClassInfo (controllerClass, PClassInfo::kManyInstances, kVstComponentControllerClass, "AURELINE");
        else
            return kInvalidArgument;
        return kResultOk;
    }
    // The flags encode the index (100 + index here, 200 + index in the Unicode form), so a test
    // can tell which index reached the fake.
    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        info->classFlags = (uint32) (100 + index);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        info->classFlags = (uint32) (200 + index);
        return kResultOk;
    }
    // Stored without addRef; the test only compares the pointer.
    tresult PLUGIN_API setHostContext (FUnknown* context) override
    {
        hostContext = context;
        return kResultTrue;
    }
    // Each call makes a new two-channel component, records it in lastMade for identity checks and
    // hands out the requested interface. It then drops its own reference, so the caller's
    // reference decides the component's lifetime.
    tresult PLUGIN_API createInstance (FIDString cid, FIDString interfaceId, void** object) override
    {
        *object = nullptr;
        if (! FUnknownPrivate::iidEqual (cid, effectClass) && ! FUnknownPrivate::iidEqual (cid, controllerClass))
            return kNoInterface;
        auto* made = new FakeVst3Component (2, componentsGone);
        lastMade = made;
        const auto result = made->queryInterface (interfaceId, object);
        made->release();
        return result;
    }

    FUnknown* hostContext = nullptr;
    FakeVst3Component* lastMade = nullptr;

private:
    // Private, so the factory can only be destroyed through release, never deleted directly or
    // kept on the stack.
    ~FakeFactory() override = default;

    int* const componentsGone;
};

// Returns null on any failure; a success carries a reference the caller must release.
template <class Interface>
Interface* ask (FUnknown* object)
{
    Interface* result = nullptr;
    return object->queryInterface (Interface::iid, reinterpret_cast<void**> (&result)) == kResultOk ? result : nullptr;
}

// Globals because makeFakeFactory, passed to forModule, takes no arguments; each test resets the
// counters it reads.
int factoriesMade = 0, factoriesDestroyed = 0, componentsDestroyed = 0;

IPluginFactory* makeFakeFactory()
{
    ++factoriesMade;
    return new FakeFactory (&factoriesDestroyed, &componentsDestroyed);
}
} // namespace

// The effect's class comes wrapped: its IComponent and IAudioProcessor are the splitting
// component's, anything else the made component's own. The controller class, and every class
// and factory question, are the wrapped factory's answer.
TEST (BlockSplittingFactory, WrapsTheAudioModuleClassOnly)
{
    // Reset because the component counter is shared with the other test.
    componentsDestroyed = 0;
    int destroyed = 0;
    auto* fake = new FakeFactory (&destroyed, &componentsDestroyed);
    auto* factory = new BlockSplittingFactory (fake);

    Vst::IComponent* component = nullptr;
    ASSERT_EQ (factory->createInstance (effectClass, Vst::IComponent::iid, reinterpret_cast<void**> (&component)), kResultOk);
    ASSERT_NE (component, nullptr);
    auto* made = fake->lastMade;
    // The effect class yields a different object from the component the fake made, yet its
    // connection point below is the made one.
    EXPECT_NE (component, static_cast<Vst::IComponent*> (made));
    auto* processor = ask<Vst::IAudioProcessor> (component);
    ASSERT_NE (processor, nullptr);
    EXPECT_NE (processor, static_cast<Vst::IAudioProcessor*> (made));
    auto* connection = ask<Vst::IConnectionPoint> (component);
    EXPECT_EQ (connection, static_cast<Vst::IConnectionPoint*> (made));

    // A host that asks for the processor straight away gets the splitting one too.
    Vst::IAudioProcessor* direct = nullptr;
    // A second instance; releasing its only reference destroys that component, giving a count of
    // 1.
    ASSERT_EQ (factory->createInstance (effectClass, Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&direct)), kResultOk);
    EXPECT_NE (direct, static_cast<Vst::IAudioProcessor*> (fake->lastMade));
    direct->release();
    EXPECT_EQ (componentsDestroyed, 1);

    Vst::IComponent* controller = nullptr;
    // The controller class is not wrapped: the pointer is the made component itself.
    ASSERT_EQ (factory->createInstance (controllerClass, Vst::IComponent::iid, reinterpret_cast<void**> (&controller)), kResultOk);
    EXPECT_EQ (controller, static_cast<Vst::IComponent*> (fake->lastMade));
    controller->release();
    void* nothing = nullptr;
    const TUID unknownClass = {};
    EXPECT_EQ (factory->createInstance (unknownClass, Vst::IComponent::iid, &nothing), kNoInterface);

    PFactoryInfo info {};
    EXPECT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "quillfenSound");
    EXPECT_EQ (factory->countClasses(), 2);
    PClassInfo classInfo {};
    EXPECT_EQ (factory->getClassInfo (1, &classInfo), kResultOk);
    EXPECT_STREQ (classInfo.category, kVstComponentControllerClass);
    PClassInfo2 classInfo2 {};
    EXPECT_EQ (factory->getClassInfo2 (1, &classInfo2), kResultOk);
    // 101 is the fake's 100 + index for index 1, so the index passed through unchanged.
    EXPECT_EQ (classInfo2.classFlags, 101u);
    PClassInfoW classInfoW {};
    EXPECT_EQ (factory->getClassInfoUnicode (0, &classInfoW), kResultOk);
    EXPECT_EQ (classInfoW.classFlags, 200u);
    // The factory passes its own pointer as the context, and the fake must receive exactly that
    // pointer.
    EXPECT_EQ (factory->setHostContext (factory), kResultTrue);
    EXPECT_EQ (fake->hostContext, factory);

    auto* asThree = ask<IPluginFactory3> (factory);
    EXPECT_EQ (asThree, static_cast<IPluginFactory3*> (factory));
    asThree->release();

    connection->release();
    processor->release();
    component->release();
    // Three components are gone: the direct one, the controller, and the first effect's once its
    // connection, processor and component references are all released.
    EXPECT_EQ (componentsDestroyed, 3);
    factory->release();
    // The fake factory goes with the wrapping factory's last reference.
    EXPECT_EQ (destroyed, 1);
}

// The module's entry: one factory while anyone holds it, made around one wrapped factory; when
// the last reference goes, both go, and the next call makes new ones.
TEST (BlockSplittingFactory, ModuleFactoryLivesWhileReferencedAndIsMadeAnewAfter)
{
    factoriesMade = factoriesDestroyed = 0;
    // Two calls while the first result is held return the same factory and call the maker only
    // once.
    auto* first = BlockSplittingFactory::forModule (&makeFakeFactory);
    auto* again = BlockSplittingFactory::forModule (&makeFakeFactory);
    EXPECT_EQ (again, first);
    EXPECT_EQ (factoriesMade, 1);

    // Only the second release destroys the wrapped factory; the next forModule call then makes a
    // new one.
    again->release();
    EXPECT_EQ (factoriesDestroyed, 0);
    first->release();
    EXPECT_EQ (factoriesDestroyed, 1);

    auto* next = BlockSplittingFactory::forModule (&makeFakeFactory);
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (factoriesMade, 2);
    next->release();
    EXPECT_EQ (factoriesDestroyed, 2);

    // A maker that returns null makes forModule return null.
    EXPECT_EQ (BlockSplittingFactory::forModule ([]() -> IPluginFactory* { return nullptr; }), nullptr);
}
