// The host's project state: the parameter tree in JUCE's binary XML form, plus the editor
// scale, the captured Snap offset and the engine choice as attributes of its root.

#include "core/AurelineProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/Parameters.h"
#include "core/PresetManager.h"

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

    /** Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing
        above U+10FFFF, no sequence cut short, no zero byte. */
    bool isWellFormedUtf8 (const juce::uint8* bytes, size_t size)
    {
        size_t i = 0;
        while (i < size)
        {
            const auto lead = bytes[i];
            int extra = 0;
            juce::uint8 low = 0x80, high = 0xbf; // allowed range of the first continuation byte

            if (lead == 0)
                return false;
            else if (lead < 0x80)
                extra = 0;
            else if (lead >= 0xc2 && lead <= 0xdf)
                extra = 1;
            else if (lead >= 0xe0 && lead <= 0xef)
            {
                extra = 2;
                low = lead == 0xe0 ? 0xa0 : 0x80;  // overlong
                high = lead == 0xed ? 0x9f : 0xbf; // surrogates
            }
            else if (lead >= 0xf0 && lead <= 0xf4)
            {
                extra = 3;
                low = lead == 0xf0 ? 0x90 : 0x80;  // overlong
                high = lead == 0xf4 ? 0x8f : 0xbf; // above U+10FFFF
            }
            else
                return false;

            if ((size_t) extra >= size - i)
                return false;
            for (int k = 1; k <= extra; ++k)
            {
                const auto c = bytes[i + (size_t) k];
                if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf))
                    return false;
            }
            i += (size_t) extra + 1;
        }
        return true;
    }

    /** JUCE's binary XML (AudioProcessor::getXmlFromBinary) read by its own rules, except that
        text which is not well-formed UTF-8 is refused: JUCE trusts the bytes, and its XML
        reader steps past the end of a string that ends inside a multi-byte sequence. */
    std::unique_ptr<juce::XmlElement> readBinaryXml (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
            return nullptr;

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        if (length <= 0)
            return nullptr;

        // The text ends at its zero byte, as it does for JUCE's strings.
        const auto* text = static_cast<const char*> (data) + 8;
        const auto textLength = strnlen (text, (size_t) std::min (sizeInBytes - 8, length));
        if (textLength == 0 || ! isWellFormedUtf8 (reinterpret_cast<const juce::uint8*> (text), textLength))
            return nullptr;

        return juce::parseXML (juce::String::fromUTF8 (text, (int) textLength));
    }

    /** The attribute as a float when it is there and a finite number that a float can hold. */
    std::optional<float> finiteFloatAttribute (const juce::XmlElement& xml, const char* name)
    {
        if (! xml.hasAttribute (name))
            return std::nullopt;
        const double value = xml.getDoubleAttribute (name);
        if (! std::isfinite (value) || std::abs (value) > (double) std::numeric_limits<float>::max())
            return std::nullopt;
        return (float) value;
    }
}

void AurelineProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto xml = apvts.copyState().createXml();
    if (xml == nullptr)
        return;

    const float scale = uiScale.load (std::memory_order_relaxed);
    if (std::isfinite (scale) && scale > 0.0f)
        xml->setAttribute (uiScaleAttribute, (double) scale);

    const float snapOffset = engine.snapOffsetDb.load (std::memory_order_relaxed);
    if (engine.autoGainMode.load (std::memory_order_relaxed) == 2 && engine.snapValid.load (std::memory_order_relaxed)
        && ! engine.snapCapturing.load (std::memory_order_relaxed) && std::isfinite (snapOffset))
        xml->setAttribute (snapAttribute, (double) snapOffset);

    const int choice = engineChoice.load (std::memory_order_relaxed);
    if (uiPrefsHolder->prefs.rememberEngine.load (std::memory_order_relaxed) && choice >= 0)
        xml->setAttribute (engineAttribute, choice == 1 ? "gpu" : "cpu");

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
        uiScale.store (*scale, std::memory_order_relaxed);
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
    Service::PresetManager::replaceNonFiniteValues (restored, apvts);
    apvts.replaceState (restored);

    if (uiPrefsHolder->prefs.rememberEngine.load (std::memory_order_relaxed) && (engineText == "gpu" || engineText == "cpu"))
    {
        const bool gpu = engineText == "gpu";
        engineChoice.store (gpu ? 1 : 0, std::memory_order_relaxed);
        if (engine.isGpuEnabled() != gpu)
            engine.setGpuEnabled (gpu);
    }

    // Run even when the restored values equal the current ones: a restored Snap setting must
    // either adopt its stored offset or capture afresh.
    const bool autoGainOn = rawValue (apvts, ParameterIds::autoGain) > 0.5f;
    engine.setAutoGainEnabled (autoGainOn);
    applyGainCurve();

    const long mode = std::lround (rawValue (apvts, ParameterIds::autoGainMode));
    engine.autoGainMode.store ((int) juce::jlimit (0L, 2L, mode), std::memory_order_relaxed);
    if (mode == 2 && autoGainOn)
    {
        if (snapOffset)
            engine.requestSnapRestore (*snapOffset);
        else
            engine.snapRequested.store (true, std::memory_order_relaxed); // a flag that carries no data

    }
}

} // namespace aureline
