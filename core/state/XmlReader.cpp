#include "core/state/XmlReader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace aureline
{
namespace
{
    bool isDigit (char c, bool hex)
    {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    }

    /** The length of the entity or character reference at text[i] (an '&'), or 0 when it is
        not one of those JUCE writes: the five named ones and a numeric reference to a
        character (not 0, not a surrogate, at most U+10FFFF), in decimal or hex. */
    size_t referenceLength (const std::string& text, size_t i)
    {
        // Compared as ASCII, as JUCE's parser does, without regard to case.
        for (const char* name : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
        {
            const auto length = std::strlen (name);
            bool same = text.size() - i >= length;
            for (size_t k = 0; same && k < length; ++k)
            {
                const char c = text[i + k];
                same = (c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c) == name[k];
            }
            if (same)
                return length;
        }

        if (text.compare (i, 2, "&#") != 0)
            return 0;

        size_t j = i + 2;
        const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
        if (hex)
            ++j;

        const auto firstDigit = j;
        long codePoint = 0;
        while (j < text.size() && isDigit (text[j], hex) && j - firstDigit < 8)
            codePoint = codePoint * (hex ? 16 : 10) + juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) text[j++]);

        const bool wellFormed = j > firstDigit && j < text.size() && text[j] == ';';
        const bool character = codePoint > 0 && codePoint <= 0x10ffff && (codePoint < 0xd800 || codePoint > 0xdfff);
        return wellFormed && character ? j + 1 - i : 0;
    }

    /** The text as JUCE's parser may safely see it, or nothing when it holds what that
        parser mishandles and our documents never contain:

        - comments and processing instructions are dropped: followed by text inside an
          element, they make the parser loop for ever;
        - a document type declaration (any "<!" other than a comment or CDATA) is refused:
          its entities expand into the parser recursively;
        - an '&' that does not start a reference JUCE writes is refused: the parser steps past
          the end of the text after an unterminated hex reference;
        - CDATA sections are kept as they are, unterminated ones refused.

        Works on the UTF-8 bytes: every marker is ASCII, which never occurs inside a
        multi-byte sequence. */
    std::optional<std::string> screened (const std::string& text)
    {
        std::string kept;
        kept.reserve (text.size());

        size_t i = 0;
        while (i < text.size())
        {
            const char c = text[i];

            if (c == '&')
            {
                const auto length = referenceLength (text, i);
                if (length == 0)
                    return std::nullopt;
                kept.append (text, i, length);
                i += length;
            }
            else if (c != '<')
            {
                kept += c;
                ++i;
            }
            else if (text.compare (i, 9, "<![CDATA[") == 0)
            {
                const auto end = text.find ("]]>", i + 9);
                if (end == std::string::npos)
                    return std::nullopt;
                kept.append (text, i, end + 3 - i);
                i = end + 3;
            }
            else if (text.compare (i, 4, "<!--") == 0 || text.compare (i, 2, "<?") == 0)
            {
                const bool comment = text[i + 1] == '!';
                const auto end = text.find (comment ? "-->" : "?>", i + (comment ? 4 : 2));
                if (end == std::string::npos)
                    return std::nullopt;
                i = end + (comment ? 3 : 2);
            }
            else if (text.compare (i, 2, "<!") == 0)
            {
                return std::nullopt;
            }
            else
            {
                kept += c;
                ++i;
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

    const auto kept = screened (std::string (text, length));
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

    const auto kept = screened (bytes);
    if (! kept || kept->empty())
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (kept->data(), (int) kept->size()));
}

} // namespace aureline
