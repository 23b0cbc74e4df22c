#include "core/XmlReader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace aureline
{
namespace
{
    /** The text without its comments and processing instructions, or nothing when one of
        them is not closed. CDATA sections are copied as they are. Works on the UTF-8 bytes:
        the markers are ASCII, which never occurs inside a multi-byte sequence. */
    std::optional<std::string> withoutCommentsAndInstructions (const std::string& text)
    {
        std::string kept;
        kept.reserve (text.size());

        size_t i = 0;
        while (i < text.size())
        {
            if (text[i] != '<')
            {
                const auto next = text.find ('<', i);
                kept.append (text, i, next == std::string::npos ? std::string::npos : next - i);
                if (next == std::string::npos)
                    break;
                i = next;
                continue;
            }

            if (text.compare (i, 9, "<![CDATA[") == 0)
            {
                const auto end = text.find ("]]>", i + 9);
                const auto stop = end == std::string::npos ? text.size() : end + 3;
                kept.append (text, i, stop - i);
                i = stop;
            }
            else if (text.compare (i, 4, "<!--") == 0 || text.compare (i, 2, "<?") == 0)
            {
                const bool comment = text[i + 1] == '!';
                const auto end = text.find (comment ? "-->" : "?>", i + (comment ? 4 : 2));
                if (end == std::string::npos)
                    return std::nullopt;
                i = end + (comment ? 3 : 2);
            }
            else
            {
                kept += text[i++];
            }
        }
        return kept;
    }
}

std::optional<double> XmlReader::parseNumber (const juce::String& text)
{
    const auto digits = text.trim().toStdString();
    const char* begin = digits.data();
    const char* const end = begin + digits.size();
    if (begin != end && *begin == '+')
        ++begin; // from_chars takes a sign only when it is a minus

    double value = 0.0;
    const auto [stop, error] = std::from_chars (begin, end, value, std::chars_format::general);
    if (begin == end || error != std::errc() || stop != end || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

bool XmlReader::isWellFormedUtf8 (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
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

std::unique_ptr<juce::XmlElement> XmlReader::parseUtf8 (const void* data, size_t size)
{
    if (data == nullptr)
        return nullptr;

    const auto* text = static_cast<const char*> (data);
    const auto length = strnlen (text, size); // the text ends at its zero byte, as JUCE's strings do
    if (length == 0 || ! isWellFormedUtf8 (text, length))
        return nullptr;

    const auto kept = withoutCommentsAndInstructions (std::string (text, length));
    if (! kept || kept->empty())
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (kept->data(), (int) kept->size()));
}

std::unique_ptr<juce::XmlElement> XmlReader::parseFile (const juce::File& file, juce::int64 maxBytes)
{
    if (! file.existsAsFile() || file.getSize() > maxBytes)
        return nullptr;

    // JUCE decodes the bytes (UTF-8, UTF-16 with a byte-order mark, else Latin-1).
    return parseText (file.loadFileAsString());
}

std::unique_ptr<juce::XmlElement> XmlReader::parseText (const juce::String& text)
{
    // A juce::String holds whatever bytes it was made from; JUCE's own check lets through
    // forms that its parser cannot step over safely.
    const auto bytes = text.toStdString();
    if (! isWellFormedUtf8 (bytes.data(), bytes.size()))
        return nullptr;

    const auto kept = withoutCommentsAndInstructions (bytes);
    if (! kept || kept->empty())
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (kept->data(), (int) kept->size()));
}

} // namespace aureline
