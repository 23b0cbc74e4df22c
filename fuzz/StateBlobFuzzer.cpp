// libFuzzer target for the bytes a host hands back from a project: the processor's state
// restore (JUCE's binary XML, the parameter tree, the root attributes, the preset name).
// Besides crashes and sanitizer reports it traps when a restore leaves the processor in a
// state that breaks what the rest of the plug-in relies on.
//
// It needs the whole library, so it is built in the main tree with clang (tools/run-fuzzers.sh
// does all of this):
//   cmake -S . -B build-fuzz-main -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DAURELINE_FUZZ=ON
//   cmake --build build-fuzz-main --target StateBlobFuzzer
//   STATE_FUZZ_SEEDS=seeds build-fuzz-main/StateBlobFuzzer      (writes a few valid blobs, exits)
//   build-fuzz-main/StateBlobFuzzer corpus seeds -dict=fuzz/state.dict -max_len=8192 -max_total_time=600
//
// With STATE_FUZZ_OUTCOMES=<folder> it keeps there the smallest input it has seen for each
// outcome of a restore, named <outcome>-<hash>.bin: "ignored" (nothing changed) or "restored"
// followed by what else the blob did: "-named" (a preset name became current), "-scale" (an
// editor scale was adopted), "-snap" (a Snap offset is to be adopted) or "-capture" (a new Snap
// capture is to start). tests/fixtures/state-fuzz/ holds such files; the tests replay them.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/AurelineProcessor.h"
#include "tests/support/EngineTestView.h"
#include "platform/SpecialFolders.h"

namespace
{
using aureline::AurelineProcessor;

void fail (const char* what, int line)
{
    std::fprintf (stderr, "broken invariant at line %d: %s\n", line, what);
    __builtin_trap();
}

#define require(condition) \
    if (! (condition))     \
        fail (#condition, __LINE__);

/** No window may open while fuzzing; what an alert says does not matter here. */
struct SilentAlerts final : aureline::AlertSink
{
    void showAlert (juce::MessageBoxIconType, const juce::String&, const juce::String&) override {}
};

struct Harness
{
    Harness()
    {
        root = juce::File::createTempFile ("state-fuzz");
        root.createDirectory();
        aureline::platform::SpecialFolders::setRoot (root);
        aureline::AlertSink::install (&alerts);
        processor = std::make_unique<AurelineProcessor>();
        processor->getStateInformation (defaultBlob);
    }

    // Never destroyed: libFuzzer leaves through exit(), and tearing JUCE down from an atexit
    // handler while the engine's thread runs proves nothing about the restore.
    juce::ScopedJuceInitialiser_GUI juce;
    SilentAlerts alerts;
    juce::File root;
    std::unique_ptr<AurelineProcessor> processor;
    juce::MemoryBlock defaultBlob;
};

Harness& harness()
{
    static auto* h = [] {
        auto* created = new Harness();
        std::atexit ([] { harness().root.deleteRecursively(); });
        return created;
    }();
    return *h;
}

using View = aureline::test::EngineTestView;

/** What one restore did, from a processor restored to the default blob just before. */
juce::String outcomeOf (AurelineProcessor& p, const juce::ValueTree& stateBefore)
{
    if (p.getValueTreeState().state == stateBefore)
        return "ignored";

    juce::String outcome ("restored");
    if (p.getPresetManager().getCurrentPreset().isNotEmpty())
        outcome << "-named";
    if (p.getSettings().getUiScale() > 0.0f)
        outcome << "-scale";
    const auto& autoGain = p.getEngine().getAutoGain();
    if (View::snapRestoreRequested (autoGain))
        outcome << "-snap";
    else if (View::snapRequested (autoGain))
        outcome << "-capture";
    return outcome;
}

/** Keeps the smallest input of each outcome in a folder, across runs: what is there already
    counts, and a smaller input replaces it. */
class SmallestPerOutcome
{
public:
    explicit SmallestPerOutcome (const juce::File& folderToUse) : folder (folderToUse)
    {
        folder.createDirectory();
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.bin"))
        {
            const auto outcome = outcomeOfFile (file);
            const auto size = (size_t) file.getSize();
            const auto known = smallest.find (outcome);
            if (known == smallest.end() || size < known->second)
                smallest[outcome] = size;
        }
    }

    void offer (const juce::String& outcome, const uint8_t* data, size_t size)
    {
        const auto known = smallest.find (outcome);
        if (known != smallest.end() && known->second <= size)
            return;

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.bin"))
            if (outcomeOfFile (file) == outcome)
                file.deleteFile();
        const auto file = folder.getChildFile (outcome + "-" + hashOf (data, size) + ".bin");
        if (size == 0)
            file.create(); // replaceWithData deletes the file instead of writing nothing
        else
            file.replaceWithData (data, size);
        smallest[outcome] = size;
    }

private:
    static juce::String outcomeOfFile (const juce::File& file)
    {
        return file.getFileNameWithoutExtension().upToLastOccurrenceOf ("-", false, false);
    }

    static juce::String hashOf (const uint8_t* data, size_t size)
    {
        uint32_t hash = 2166136261u; // FNV-1a
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ data[i]) * 16777619u;
        return juce::String::toHexString ((int) hash).paddedLeft ('0', 8);
    }

    juce::File folder;
    std::map<juce::String, size_t> smallest;
};

SmallestPerOutcome* outcomeKeeper()
{
    static auto* keeper = [] () -> SmallestPerOutcome* {
        const char* folder = std::getenv ("STATE_FUZZ_OUTCOMES");
        if (folder == nullptr || *folder == '\0')
            return nullptr;
        return new SmallestPerOutcome (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (folder)));
    }();
    return keeper;
}

void writeSeeds (const juce::File& folder)
{
    folder.createDirectory();
    auto& h = harness();
    auto& p = *h.processor;
    folder.getChildFile ("default.state").replaceWithData (h.defaultBlob.getData(), h.defaultBlob.getSize());

    auto xml = p.getValueTreeState().copyState().createXml();
    xml->setAttribute ("presetName", "Warm");
    xml->setAttribute ("uiScale", 1.5);
    xml->setAttribute ("agSnap", -3.25);
    xml->setAttribute ("engine", "gpu");
    xml->getChildByAttribute ("id", "autogain")->setAttribute ("value", 1.0);
    juce::MemoryBlock full;
    juce::AudioProcessor::copyXmlToBinary (*xml, full);
    folder.getChildFile ("attributes.state").replaceWithData (full.getData(), full.getSize());

    xml->setTagName ("parameters");
    xml->setAttribute ("presetName", "../x");
    juce::MemoryBlock odd;
    juce::AudioProcessor::copyXmlToBinary (*xml, odd);
    folder.getChildFile ("lowercase.state").replaceWithData (odd.getData(), odd.getSize());
}

void checkInvariants (AurelineProcessor& p)
{
    require (p.getValueTreeState().state.getType().toString() == "PARAMETERS");
    for (const auto* attribute : { "uiScale", "agSnap", "engine" })
        require (! p.getValueTreeState().state.hasProperty (attribute));

    for (auto* parameter : p.getParameters())
    {
        const float value = parameter->getValue();
        require (std::isfinite (value) && value >= 0.0f && value <= 1.0f);
    }

    const float scale = p.getSettings().getUiScale();
    require (std::isfinite (scale) && scale >= 0.0f);
    const auto& autoGain = p.getEngine().getAutoGain();
    require (! aureline::test::EngineTestView::snapRestoreRequested (autoGain)
             || std::isfinite (aureline::test::EngineTestView::snapRestoreDb (autoGain)));
    require (autoGain.getMode() >= 0 && autoGain.getMode() <= 2);
    require (p.getEngineChoice() >= -1 && p.getEngineChoice() <= 1);

    const auto presetFile = Service::PresetManager::getPresetFile (p.getPresetManager().getCurrentPreset());
    require (presetFile == juce::File() || presetFile.getParentDirectory() == Service::PresetManager::defaultPresetDirectory());

    // Whatever was restored, the next project save must restore to the same parameters.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    require (xml != nullptr && xml->getTagName() == "PARAMETERS");

    juce::Array<float> before;
    for (auto* parameter : p.getParameters())
        before.add (parameter->getValue());
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    for (int i = 0; i < before.size(); ++i)
    {
        if (p.getParameters()[i]->getValue() != before[i])
            std::fprintf (stderr, "%s: %g after the round trip, %g before\n", p.getParameters()[i]->getName (100).toRawUTF8(),
                          (double) p.getParameters()[i]->getValue(), (double) before[i]);
        require (p.getParameters()[i]->getValue() == before[i]);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    if (const char* seeds = std::getenv ("STATE_FUZZ_SEEDS"))
    {
        writeSeeds (juce::File (juce::String::fromUTF8 (seeds)));
        std::_Exit (0);
    }
    harness();
    outcomeKeeper();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& h = harness();
    auto& p = *h.processor;

    // Each input starts from the same instance state, so a finding replays on its own.
    p.setStateInformation (h.defaultBlob.getData(), (int) h.defaultBlob.getSize());
    p.getSettings().setUiScale (0.0f);
    aureline::test::EngineTestView::forgetEngineChoice (p);
    View::clearRequests (View::autoGain (View::engine (p)));
    const auto stateBefore = p.getValueTreeState().state;

    p.setStateInformation (data, (int) std::min<size_t> (size, 1 << 20));
    if (auto* keeper = outcomeKeeper())
        keeper->offer (outcomeOf (p, stateBefore), data, size);
    checkInvariants (p);
    return 0;
}
