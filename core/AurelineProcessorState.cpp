// The host's project state: the parameter tree in JUCE's binary XML form, plus the editor
// scale, the captured Snap offset and the engine choice as attributes of its root.

#include "core/AurelineProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/base/Parameters.h"
#include "core/state/PresetManager.h"
#include "core/state/XmlReader.h"

namespace aureline
{
namespace
{
    const char* const uiScaleAttribute = "uiScale";
    const char* const snapAttribute = "agSnap";
    const char* const engineAttribute = "engine";

    float rawValue (const juce::AudioProcessorValueTreeState& tree, const char* id)
    {
        const auto* value = tree.getRawParameterValue (id);
        return value != nullptr ? value->load (std::memory_order_relaxed) : 0.0f;
    }

    /** JUCE's binary XML (AudioProcessor::getXmlFromBinary), read by its rules: magic, then
        the text's length (neither 0 nor above 2^31), then the text, cut to the bytes present.
        The text itself goes through XmlReader, not straight to JUCE's parser. */
    std::unique_ptr<juce::XmlElement> readBinaryXml (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
            return nullptr;

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        if (length <= 0)
            return nullptr;

        return XmlReader::parseUtf8 (juce::addBytesToPointer (data, 8), (size_t) std::min (sizeInBytes - 8, length));
    }

    /** The attribute as a float when it is there and, in full, a finite number a float can hold. */
    std::optional<float> finiteFloatAttribute (const juce::XmlElement& xml, const char* name)
    {
        if (! xml.hasAttribute (name))
            return std::nullopt;
        const auto value = XmlReader::parseNumber (xml.getStringAttribute (name));
        if (! value || std::abs (*value) > (double) std::numeric_limits<float>::max())
            return std::nullopt;
        return (float) *value;
    }
}

void AurelineProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto xml = apvts.copyState().createXml();
    if (xml == nullptr)
        return;

    const float scale = settings.getUiScale();
    if (std::isfinite (scale) && scale > 0.0f)
        xml->setAttribute (uiScaleAttribute, (double) scale);

    const auto& autoGain = engine.getAutoGain();
    const float snapOffset = autoGain.getSnapOffsetDb();
    if (autoGain.getMode() == 2 && autoGain.isSnapValid() && ! autoGain.isSnapCapturing() && std::isfinite (snapOffset))
        xml->setAttribute (snapAttribute, (double) snapOffset);

    const int choice = getEngineChoice();
    if (settings.getRememberEngine() && choice != noEngineChosen)
        xml->setAttribute (engineAttribute, choice == gpuChosen ? "gpu" : "cpu");

    copyXmlToBinary (*xml, destData);
}

void AurelineProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readBinaryXml (data, sizeInBytes);
    // Compared without regard to case, as projects of earlier versions may hold either; not
    // through hasTagName, which asserts on a case mismatch.
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    if (const auto scale = finiteFloatAttribute (*xml, uiScaleAttribute); scale && *scale > 0.0f)
        settings.setUiScale (*scale);
    const auto snapOffset = finiteFloatAttribute (*xml, snapAttribute);
    const auto engineText = xml->getStringAttribute (engineAttribute);

    // The state keeps the tree's own type, so the next save writes what a restore accepts.
    juce::ValueTree restored (apvts.state.getType());
    restored.copyPropertiesAndChildrenFrom (juce::ValueTree::fromXml (*xml), nullptr);
    Service::PresetManager::removeRepeatedProperties (restored);

    // Taken off the tree, so that no copy of them stays behind as a property that presets and
    // comparisons would see.
    for (const auto* attribute : { uiScaleAttribute, snapAttribute, engineAttribute })
        restored.removeProperty (attribute, nullptr);
    Service::PresetManager::normaliseParameterValues (restored, apvts);
    apvts.replaceState (restored);
    Service::PresetManager::matchHostValuesToTree (apvts);

    if (settings.getRememberEngine() && (engineText == "gpu" || engineText == "cpu"))
        chooseEngine (engineText == "gpu");

    // Run even when the restored values equal the current ones: a restored Snap setting must
    // either adopt its stored offset or capture afresh.
    const bool autoGainOn = rawValue (apvts, ParameterIds::autoGain) > 0.5f;
    engine.setAutoGainEnabled (autoGainOn);
    applyGainCurve();

    const long mode = std::lround (rawValue (apvts, ParameterIds::autoGainMode));
    engine.setAutoGainMode ((float) juce::jlimit (0L, 2L, mode));
    if (mode == 2 && autoGainOn)
    {
        if (snapOffset)
            engine.requestSnapRestore (*snapOffset);
        else
            engine.requestSnap();

    }
}

} // namespace aureline
