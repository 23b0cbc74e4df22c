#include "core/state/PresetManager.h"

#include <cmath>

#include "core/base/Parameters.h"
#include "core/state/XmlReader.h"
#include "platform/SpecialFolders.h"

namespace Service
{
namespace
{
    const juce::Identifier parameterType { "PARAM" };
    const juce::Identifier idProperty { "id" };
    const juce::Identifier valueProperty { "value" };

    juce::String presetNameMessage (const juce::String& name)
    {
        return "Preset Name : " + name;
    }

    bool isWindowsDeviceName (const juce::String& name)
    {
        // Windows opens the device, not a file, for these names with any extension appended.
        const auto base = name.upToFirstOccurrenceOf (".", false, false).trimEnd().toUpperCase();
        static const juce::StringArray devices { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
        if (devices.contains (base))
            return true;
        return base.length() == 4 && (base.startsWith ("COM") || base.startsWith ("LPT"))
               && base.getLastCharacter() >= '0' && base.getLastCharacter() <= '9';
    }
}

PresetManager::PresetManager (juce::AudioProcessorValueTreeState& parameterTree, aureline::AlertSink& alerts)
    : parameters (parameterTree), alertSink (alerts)
{
    const auto folder = defaultPresetDirectory();
    if (folder != juce::File() && ! folder.isDirectory())
        folder.createDirectory(); // a failure shows up later as a failed save

    parameters.state.addListener (this);
    bindCurrentPresetName();
}

PresetManager::~PresetManager()
{
    parameters.state.removeListener (this);
}

juce::File PresetManager::defaultPresetDirectory()
{
    const auto documents = aureline::platform::SpecialFolders::getUserDocuments();
    if (documents == juce::File())
        return {};
    return documents.getChildFile ("quillfenSound").getChildFile ("AURELINE").getChildFile ("Presets");
}

const juce::String& PresetManager::presetFileExtension()
{
    static const juce::String extension { "preset" };
    return extension;
}

const juce::Identifier& PresetManager::presetNamePropertyId()
{
    static const juce::Identifier id { "presetName" };
    return id;
}

const juce::StringArray& PresetManager::presetExcludedParameterIds()
{
    static const juce::StringArray ids { aureline::ParameterIds::autoGain, aureline::ParameterIds::autoGainMode,
                                         aureline::ParameterIds::hostBypass };
    return ids;
}

bool PresetManager::isValidPresetName (const juce::String& name)
{
    if (name.isEmpty())
        return false;

    bool onlyDotsAndSpaces = true;
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
        if (juce::String ("<>:\"/\\|?*").containsChar (c))
            return false;
        if (c != '.' && c != ' ')
            onlyDotsAndSpaces = false;
    }

    return ! onlyDotsAndSpaces && ! isWindowsDeviceName (name);
}

juce::File PresetManager::getPresetFile (const juce::String& name)
{
    const auto folder = defaultPresetDirectory();
    if (folder == juce::File() || ! isValidPresetName (name))
        return {};

    // Built by hand: File::getChildFile would treat a leading "~" as the home folder.
    const juce::File file (folder.getFullPathName() + juce::File::getSeparatorString() + name + "." + presetFileExtension());
    return file.getParentDirectory() == folder ? file : juce::File();
}

juce::StringArray PresetManager::getAllPresets()
{
    juce::StringArray names;
    const auto folder = defaultPresetDirectory();
    if (folder == juce::File() || ! folder.isDirectory())
        return names;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*." + presetFileExtension()))
    {
        const auto name = file.getFileNameWithoutExtension();
        if (isValidPresetName (name))
            names.add (name);
    }
    return names;
}

bool PresetManager::loadPreset (const juce::String& name)
{
    if (name.isEmpty())
        return false;

    // The user chose this preset from a list: a choice that loads nothing must not look loaded.
    const auto refuse = [this, &name]
    {
        alertSink.showAlert (juce::MessageBoxIconType::WarningIcon, juce::translate ("Error"),
                             "Preset loading process failed.\n" + presetNameMessage (name));
        return false;
    };

    const auto file = getPresetFile (name);
    if (file == juce::File() || ! file.existsAsFile())
        return refuse();

    // A preset is a few hundred bytes; anything far larger is not one of ours.
    const auto xml = aureline::XmlReader::parseFile (file, 1 << 20);
    if (xml == nullptr)
        return refuse();

    auto tree = juce::ValueTree::fromXml (*xml);
    if (! tree.isValid())
        return refuse();

    // The state keeps its own type whatever the file's root says: a state of another type
    // would be written into the next project and refused when that project is reopened.
    if (tree.getType() != parameters.state.getType())
    {
        juce::ValueTree rebuilt (parameters.state.getType());
        rebuilt.copyPropertiesAndChildrenFrom (tree, nullptr);
        tree = rebuilt;
    }

    removeRepeatedProperties (tree);
    normaliseParameterValues (tree, parameters);
    removeExcludedParameters (tree);
    keepExcludedParameters (tree);
    addMissingParameters (tree);

    parameters.replaceState (tree);
    // The session parameters are not the preset's to change, not even by a rounding.
    matchHostValuesToTree (parameters, presetExcludedParameterIds());
    currentPresetName = name;
    baselineState = parameters.copyState();
    return true;
}

bool PresetManager::savePreset (const juce::String& name)
{
    if (name.isEmpty())
        return false;

    const auto file = getPresetFile (name);
    if (file == juce::File())
    {
        alertSink.showAlert (juce::MessageBoxIconType::WarningIcon, juce::translate ("Error"), "Preset saveing process failed.");
        return false;
    }

    const auto& nameId = presetNamePropertyId();
    const bool hadName = parameters.state.hasProperty (nameId);
    const auto previousName = parameters.state.getProperty (nameId);

    currentPresetName = name;
    auto copy = parameters.copyState();
    removeExcludedParameters (copy);

    const auto xml = copy.createXml();
    if (xml == nullptr || ! xml->writeTo (file))
    {
        // The bar must not present a preset that is not on disk as current and unmodified.
        if (hadName)
            currentPresetName = previousName;
        else
            parameters.state.removeProperty (nameId, nullptr);

        alertSink.showAlert (juce::MessageBoxIconType::WarningIcon, juce::translate ("Error"), "Preset saveing process failed.");
        return false;
    }

    alertSink.showAlert (juce::MessageBoxIconType::InfoIcon, juce::translate ("Preset Saved"), presetNameMessage (name));
    baselineState = juce::ValueTree::fromXml (*xml);
    return true;
}

void PresetManager::deletePreset (const juce::String& name)
{
    if (name.isEmpty())
        return;

    const auto file = getPresetFile (name);
    if (file == juce::File() || ! file.existsAsFile() || ! file.deleteFile())
    {
        alertSink.showAlert (juce::MessageBoxIconType::WarningIcon, juce::translate ("Error"), "Preset deleting process failed.");
        return;
    }

    alertSink.showAlert (juce::MessageBoxIconType::InfoIcon, juce::translate ("Preset Deleted"), presetNameMessage (name));
    currentPresetName = juce::String();
}

juce::String PresetManager::getCurrentPreset() const
{
    return currentPresetName.toString();
}

bool PresetManager::isStateModified() const
{
    const auto baseline = makeComparableState (baselineState);
    const auto current = makeComparableState (parameters.copyState());
    return ! (baseline == current || baseline.isEquivalentTo (current));
}

juce::ValueTree PresetManager::makeComparableState (const juce::ValueTree& state)
{
    auto copy = state.createCopy();
    if (copy.isValid())
    {
        removeExcludedParameters (copy);
        copy.removeProperty (presetNamePropertyId(), nullptr);
    }
    return copy;
}

void PresetManager::removeExcludedParameters (juce::ValueTree& tree)
{
    for (const auto& excluded : presetExcludedParameterIds())
        for (int i = tree.getNumChildren(); --i >= 0;)
            if (tree.getChild (i).getProperty (idProperty).toString() == excluded)
                tree.removeChild (i, nullptr);
}

void PresetManager::normaliseParameterValues (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameterTree)
{
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        auto child = tree.getChild (i);
        if (! child.hasProperty (valueProperty))
            continue;

        const auto& stored = child.getProperty (valueProperty);
        std::optional<double> number;
        if (stored.isString())
            number = aureline::XmlReader::parseNumber (stored.toString());
        else if ((stored.isDouble() || stored.isInt() || stored.isInt64() || stored.isBool()) && std::isfinite ((double) stored))
            number = (double) stored;

        if (number)
        {
            child.setProperty (valueProperty, *number, nullptr);
            continue;
        }

        // A parameter left out of a new state would fall back to its default, not keep its value.
        if (auto* parameter = parameterTree.getParameter (child.getProperty (idProperty).toString()))
            child.setProperty (valueProperty, parameter->convertFrom0to1 (parameter->getValue()), nullptr);
        else
            tree.removeChild (i, nullptr);
    }
}

void PresetManager::matchHostValuesToTree (juce::AudioProcessorValueTreeState& parameterTree, const juce::StringArray& leaveAlone)
{
    for (const auto& child : parameterTree.state)
    {
        const auto id = child.getProperty (idProperty).toString();
        auto* parameter = parameterTree.getParameter (id);
        if (parameter == nullptr || ! child.hasProperty (valueProperty) || leaveAlone.contains (id))
            continue;

        const float exact = parameter->convertTo0to1 ((float) (double) child.getProperty (valueProperty));
        if (parameter->getValue() != exact)
            parameter->setValueNotifyingHost (exact);
    }
}

void PresetManager::removeRepeatedProperties (juce::ValueTree& tree)
{
    juce::Array<juce::Identifier> names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.addIfNotAlreadyThere (tree.getPropertyName (i));

    if (names.size() != tree.getNumProperties())
    {
        juce::Array<juce::var> firstValues;
        for (const auto& name : names)
            firstValues.add (tree.getProperty (name));

        tree.removeAllProperties (nullptr);
        for (int i = 0; i < names.size(); ++i)
            tree.setProperty (names[i], firstValues[i], nullptr);
    }

    for (auto child : tree)
        removeRepeatedProperties (child);
}

void PresetManager::keepExcludedParameters (juce::ValueTree& presetTree)
{
    const auto current = parameters.copyState();
    for (const auto& excluded : presetExcludedParameterIds())
    {
        for (const auto& child : current)
        {
            if (child.getProperty (idProperty).toString() == excluded)
            {
                presetTree.appendChild (child.createCopy(), nullptr);
                break;
            }
        }
    }
}

void PresetManager::addMissingParameters (juce::ValueTree& presetTree)
{
    for (auto* parameter : parameters.processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        if (ranged == nullptr)
            continue;

        const auto& id = ranged->paramID;
        if (presetExcludedParameterIds().contains (id))
            continue;

        bool present = false;
        for (const auto& child : presetTree)
            present = present || child.getProperty (idProperty).toString() == id;
        if (present)
            continue;

        juce::ValueTree child (parameterType);
        child.setProperty (idProperty, id, nullptr);
        child.setProperty (valueProperty, ranged->convertFrom0to1 (ranged->getValue()), nullptr);
        presetTree.appendChild (child, nullptr);
    }
}

void PresetManager::valueTreeRedirected (juce::ValueTree&)
{
    // A restored project or a loaded preset brings its own name with its state.
    bindCurrentPresetName();
}

void PresetManager::bindCurrentPresetName()
{
    currentPresetName.referTo (parameters.state.getPropertyAsValue (presetNamePropertyId(), nullptr, false));
}

} // namespace Service
