#include "core/settings/UiPrefs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "platform/SpecialFolders.h"

namespace Gui
{

namespace
{
// Plain literals, not juce::Identifier objects: nothing here may depend on the order in which
// static objects are built while the module loads.
constexpr const char* uiScaleKey = "uiScale";
constexpr const char* alwaysShowValueKey = "alwaysShowValue";
constexpr const char* autoGainKey = "autoGain";
constexpr const char* rememberEngineKey = "rememberEngine";
constexpr const char* eulaAckVersionKey = "eulaAckVersion";

// The file is a few hundred bytes. Anything far larger is not ours, and pipes or device files
// (which report no size) could block the thread that creates the first processor.
constexpr juce::int64 maximumFileSize = 64 * 1024;

// juce::JSON parses recursively; a small file of nothing but brackets would otherwise be
// enough to overflow the stack of the host thread that constructs the processor.
constexpr int maximumNesting = 32;

struct StoredFile
{
    juce::File file;
    juce::var object;
    juce::Time modified;
};

bool nestingStaysWithin (const juce::String& text, int limit)
{
    int depth = 0;
    bool inString = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (inString)
        {
            if (c == '\\')
            {
                if (p.isEmpty())
                    break;
                p.getAndAdvance();
            }
            else if (c == '"')
            {
                inString = false;
            }
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
    }

    return true;
}

std::optional<StoredFile> readStored (const juce::File& file)
{
    if (file == juce::File() || ! file.existsAsFile())
        return std::nullopt;

    const auto size = file.getSize();
    if (size <= 0 || size > maximumFileSize)
        return std::nullopt;

    const auto text = file.loadFileAsString();
    if (! nestingStaysWithin (text, maximumNesting))
        return std::nullopt;

    // juce::var counts arrays as objects too; only a real JSON object is a preferences file.
    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed() || parsed.getDynamicObject() == nullptr)
        return std::nullopt;

    return StoredFile { file, parsed, file.getLastModificationTime() };
}

/** A notice version from a file: read through double, so that huge, fractional or textual
    values cannot overflow the int; nothing below 0 means anything. */
int sanitiseNoticeVersion (const juce::var& value)
{
    const double number = value.isString() ? value.toString().getDoubleValue() : static_cast<double> (value);

    if (! std::isfinite (number) || number <= 0.0)
        return 0;
    if (number >= static_cast<double> (INT_MAX))
        return INT_MAX;
    return static_cast<int> (number);
}

std::optional<int> storedNoticeVersion (const StoredFile& stored)
{
    if (! stored.object.hasProperty (eulaAckVersionKey))
        return std::nullopt;
    return sanitiseNoticeVersion (stored.object[eulaAckVersionKey]);
}

/** Raises `target` to at least `value`, never lowering what another writer stored meanwhile. */
void raiseTo (std::atomic<int>& target, int value)
{
    auto current = target.load();
    while (current < value && ! target.compare_exchange_weak (current, value))
    {
    }
}

juce::File fileBelow (const juce::File& folder)
{
    if (folder == juce::File())
        return {};
    return folder.getChildFile ("quillfenSound").getChildFile ("AURELINE").getChildFile ("ui-prefs.json");
}

/** Writes `text` to `target` whole or not at all; true when `target` now holds it. */
bool writeThroughStaging (const juce::File& target, const juce::String& text)
{
    const auto folder = target.getParentDirectory();
    folder.createDirectory(); // a folder we cannot make shows up as a failed write below

    const auto staging = folder.getChildFile (target.getFileName() + ".tmp");
    bool moved = false;

    {
        const juce::TemporaryFile temporary (staging, juce::TemporaryFile::useHiddenFile);
        bool written = false;

        {
            juce::FileOutputStream out (temporary.getFile(), 16384);
            if (out.openedOk())
            {
                written = out.writeText (text, false, false, "\r\n");
                out.flush();
                // A full disk shows up only here; a truncated text must never replace a good file.
                written = written && out.getStatus().wasOk();
            }
        }

        if (written && temporary.getFile().existsAsFile() && temporary.overwriteTargetFileWithTemporary())
            moved = target.existsAsFile() ? staging.replaceFileIn (target) : staging.moveFileTo (target);
    }

    if (! moved && staging.existsAsFile())
        staging.deleteFile();

    return moved;
}
} // namespace

UiPrefs::Locations UiPrefs::getSystemLocations()
{
    using aureline::platform::SpecialFolders;
    return { fileBelow (SpecialFolders::getPublicDocuments()), fileBelow (SpecialFolders::getUserAppData()) };
}

UiPrefs::UiPrefs()
    : UiPrefs (getSystemLocations())
{
}

UiPrefs::UiPrefs (Locations where)
    : locations (std::move (where))
{
    load();
}

float UiPrefs::sanitiseScale (double value)
{
    if (! std::isfinite (value) || value <= 0.0)
        return 0.0f;
    return static_cast<float> (std::clamp (value, static_cast<double> (minimumScale), static_cast<double> (maximumScale)));
}

juce::String UiPrefs::getFilePath() const
{
    const juce::SpinLock::ScopedLockType lock (filePathLock);
    return filePath;
}

void UiPrefs::setFilePath (const juce::String& path)
{
    const juce::SpinLock::ScopedLockType lock (filePathLock);
    filePath = path;
}

void UiPrefs::load()
{
    setFilePath ({});
    loaded = false;
    uiScale = 0.0f;
    alwaysShowValue = false;
    autoGain = false;
    rememberEngine = true;
    eulaAckVersion = 0;

    const auto publicFile = readStored (locations.publicDocumentsFile);
    const auto appDataFile = readStored (locations.appDataFile);

    // The public file comes first. But when it can be read and not written, every save of a
    // run lands in the application-data file; reading the public one again at the next start
    // would quietly throw those settings away. So the newer of the two wins.
    const StoredFile* chosen = nullptr;
    const StoredFile* other = nullptr;

    if (publicFile && appDataFile)
    {
        const bool appDataIsNewer = appDataFile->modified > publicFile->modified;
        chosen = appDataIsNewer ? &*appDataFile : &*publicFile;
        other = appDataIsNewer ? &*publicFile : &*appDataFile;
    }
    else if (publicFile)
    {
        chosen = &*publicFile;
    }
    else if (appDataFile)
    {
        chosen = &*appDataFile;
    }

    if (chosen == nullptr)
        return;

    const auto& object = chosen->object;
    uiScale = sanitiseScale (static_cast<double> (object[uiScaleKey]));
    alwaysShowValue = static_cast<bool> (object[alwaysShowValueKey]);
    autoGain = static_cast<bool> (object[autoGainKey]);
    rememberEngine = object.hasProperty (rememberEngineKey) ? static_cast<bool> (object[rememberEngineKey]) : true;

    // A notice accepted once stays accepted, whichever file recorded it.
    int version = storedNoticeVersion (*chosen).value_or (0);
    if (other != nullptr)
        version = std::max (version, storedNoticeVersion (*other).value_or (0));
    eulaAckVersion = version;

    setFilePath (chosen->file.getFullPathName());
    loaded = true;
}

void UiPrefs::save()
{
    auto* object = new juce::DynamicObject();
    const juce::var json (object);
    object->setProperty (uiScaleKey, static_cast<double> (sanitiseScale (uiScale)));
    object->setProperty (alwaysShowValueKey, alwaysShowValue);
    object->setProperty (autoGainKey, autoGain);
    object->setProperty (rememberEngineKey, rememberEngine.load());

    const auto currentPath = getFilePath();
    juce::Array<juce::File> candidates;
    candidates.add (currentPath.isNotEmpty() ? juce::File (currentPath) : locations.publicDocumentsFile);
    candidates.addIfNotAlreadyThere (locations.appDataFile);
    candidates.removeAllInstancesOf (juce::File());

    // Never lower a notice version that another instance or process stored meanwhile.
    for (const auto& candidate : candidates)
        if (const auto stored = readStored (candidate))
            if (const auto version = storedNoticeVersion (*stored))
                raiseTo (eulaAckVersion, *version);

    object->setProperty (eulaAckVersionKey, eulaAckVersion.load());

    const auto text = juce::JSON::toString (json, false, 15);

    for (const auto& candidate : candidates)
    {
        if (writeThroughStaging (candidate, text))
        {
            setFilePath (candidate.getFullPathName());
            loaded = true;
            return;
        }
    }
}

void UiPrefs::seedIfMissing (float newUiScale, bool newAlwaysShowValue, bool newAutoGain)
{
    if (loaded)
        return;

    uiScale = newUiScale;
    alwaysShowValue = newAlwaysShowValue;
    autoGain = newAutoGain;
    save();
}

} // namespace Gui
