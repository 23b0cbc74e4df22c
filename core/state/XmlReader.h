#pragma once

#include <optional>

#include <juce_core/juce_core.h>

namespace aureline
{

/** Reads XML that comes from outside the plug-in (host projects, preset files) without
    exposing JUCE's XML parser to the inputs it mishandles:

    - text that is not well-formed UTF-8: JUCE's strings trust their bytes, and a multi-byte
      sequence cut short at the end makes the parser read past the end of the string;
    - comments and processing instructions inside an element followed by text: the parser
      rolls back over them and loops for ever (they are dropped before parsing);
    - an unterminated hex character reference at the end: the parser steps past the end;
    - document type declarations: their entities expand into the parser recursively.

    Our documents use none of these, so comments and processing instructions are dropped and
    the rest is refused; everything else reaches juce::parseXML unchanged. Every function
    returns nullptr for text that does not parse. Any thread except the audio thread. */
class XmlReader
{
public:
    /** `size` bytes of UTF-8 text, ending early at a zero byte. Refuses text that is not
        well-formed UTF-8. */
    static std::unique_ptr<juce::XmlElement> parseUtf8 (const void* data, size_t size);

    /** A text file as JUCE reads one (UTF-8, UTF-16 with a byte-order mark, else Latin-1).
        Refuses files larger than `maxBytes`. */
    static std::unique_ptr<juce::XmlElement> parseFile (const juce::File& file, juce::int64 maxBytes);

    /** Text already in a string; refused when the string's bytes are not well-formed UTF-8. */
    static std::unique_ptr<juce::XmlElement> parseText (const juce::String& text);

    /** The number a text holds in full (surrounding white space aside), read the same way
        in every locale, or nothing for anything else: empty text, trailing characters, "nan",
        "inf" and values beyond a double. Not juce::String::getDoubleValue, whose exponent
        arithmetic overflows on long exponents. */
    static std::optional<double> parseNumber (const juce::String& text);

    /** Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing
        above U+10FFFF, no sequence cut short, no zero byte. */
    static bool isWellFormedUtf8 (const void* data, size_t size);

    XmlReader() = delete;
};

} // namespace aureline
