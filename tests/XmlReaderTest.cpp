#include <gtest/gtest.h>

#include "core/state/XmlReader.h"

namespace
{
using aureline::XmlReader;

std::unique_ptr<juce::XmlElement> parseBytes (const std::string& bytes)
{
    return XmlReader::parseUtf8 (bytes.data(), bytes.size());
}

TEST (XmlReaderTest, CommentsAndInstructionsBeforeTextDoNotHangTheParser)
{
    // JUCE's parser loops for ever on each of these when given them directly.
    struct Case { const char* text; int children; };
    const Case cases[] = {
        { "<A><?" "?>F</A>", 1 }, // split so that no compiler reads "??>" as a trigraph
        { "<A><!-- note -->text</A>", 1 },
        { "<A><?pi data?>text<B/></A>", 2 },
        { "<A>\r\n  <!-- a -->\r\n  <?b?>tail\r\n</A>", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto xml = XmlReader::parseText (c.text);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "A");
        EXPECT_EQ (xml->getNumChildElements(), c.children);
    }

    EXPECT_EQ (parseBytes ("<A><?" "?>F"), nullptr) << "unclosed element, as the fuzzer found it";
}

TEST (XmlReaderTest, DocumentsKeepTheirContentWithoutCommentsAndDeclaration)
{
    const auto xml = XmlReader::parseText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<!-- saved by hand -->\r\n"
                                           "<PARAMETERS presetName=\"a&lt;b\"><!-- warm --><PARAM id=\"gain\" value=\"0.3\"/>"
                                           "<T><![CDATA[keep <!-- this --> <?and this?>]]></T></PARAMETERS>");
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PARAMETERS");
    EXPECT_EQ (xml->getStringAttribute ("presetName"), "a<b");
    EXPECT_EQ (xml->getChildByAttribute ("id", "gain")->getDoubleAttribute ("value"), 0.3);
    EXPECT_EQ (xml->getChildByName ("T")->getAllSubText(), "keep <!-- this --> <?and this?>");
}

TEST (XmlReaderTest, WhatOurDocumentsNeverHoldIsRefused)
{
    const char* refused[] = {
        "<A><!-- open </A>", "<A><? open </A>", "<?xml version=\"1.0\"", "", "   ",
        "<A>&#X", "<A>&#x41", "<A n=\"&#x41\"/>", "<A>&#65</A>", "<A>&#;</A>", "<A>&#x;</A>", "<A>&#0;</A>",
        "<A>&#xD800;</A>", "<A>&#x110000;</A>", "<A>&#99999999;</A>", "<A>&nbsp;</A>", "<A>a & b</A>", "<A>&",
        "<!DOCTYPE A [<!ENTITY e \"<A>&e;</A>\">]><A>&e;</A>", "<A><!ELEMENT A ANY></A>", "<A><![CDATA[open</A>",
    };
    for (const char* text : refused)
        EXPECT_EQ (XmlReader::parseText (text), nullptr) << text;

    // What JUCE itself writes for awkward characters still reads back.
    juce::XmlElement written ("A");
    written.setAttribute ("n", juce::String ("a&b\"c<d>e\tf") + juce::String::charToString (1) + "\xc3\xa9");
    const auto read = XmlReader::parseText (written.toString());
    ASSERT_NE (read, nullptr);
    EXPECT_EQ (read->getStringAttribute ("n"), written.getStringAttribute ("n"));
    EXPECT_EQ (XmlReader::parseText ("<A n=\"&AMP;&#x41;&#X42;&#67;\"/>")->getStringAttribute ("n"), "&ABC");
}

TEST (XmlReaderTest, OnlyWellFormedUtf8IsAccepted)
{
    struct Case { const char* what; std::string bytes; bool wellFormed; };
    const Case cases[] = {
        { "ascii", "<A/>", true },
        { "two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", true },
        { "largest code point", "\xf4\x8f\xbf\xbf", true },
        { "overlong slash", "\xc0\xaf", false },
        { "overlong three bytes", "\xe0\x80\xaf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "five-byte form", "\xf8\x88\x80\x80\x80", false },
        { "cut short at the end", "ab\xe2\x82", false },
        { "lead byte last", "ab\xf0", false },
        { "lone continuation", "a\x80", false },
        { "zero byte", std::string ("a\0b", 3), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (XmlReader::isWellFormedUtf8 (c.bytes.data(), c.bytes.size()), c.wellFormed) << c.what;

    EXPECT_EQ (parseBytes ("<A n=\"\xe2\x82\xac\"/>")->getStringAttribute ("n"), juce::String::fromUTF8 ("\xe2\x82\xac"));
    EXPECT_EQ (parseBytes ("<A n=\"\xe2\x82\"/>"), nullptr);
    EXPECT_EQ (parseBytes ("<PARA\xfa" "ETERS/>"), nullptr);
    EXPECT_NE (parseBytes (std::string ("<A/>\0\xff\xff", 7)), nullptr) << "text ends at its zero byte";
}

TEST (XmlReaderTest, NumbersAreReadInFullOrNotAtAll)
{
    struct Case { const char* text; std::optional<double> value; };
    const Case cases[] = {
        { "0.3", 0.3 }, { " -1.5\t", -1.5 }, { "+2", 2.0 }, { "1e3", 1000.0 }, { ".5", 0.5 }, { "1E-2", 0.01 },
        { "", std::nullopt }, { "  ", std::nullopt }, { "+", std::nullopt }, { "abc", std::nullopt },
        { "0.3x", std::nullopt }, { "1,5", std::nullopt }, { "0x10", std::nullopt }, { "nan", std::nullopt },
        { "-inf", std::nullopt }, { "1e999", std::nullopt }, { "022E2222222222222", std::nullopt },
    };

    for (const auto& c : cases)
        EXPECT_EQ (XmlReader::parseNumber (c.text), c.value) << "'" << c.text << "'";
}

TEST (XmlReaderTest, FilesAreReadWithinTheirSizeLimit)
{
    juce::TemporaryFile temporary ("xml");
    const auto file = temporary.getFile();

    ASSERT_TRUE (file.replaceWithText ("<A n=\"1\"/>"));
    EXPECT_NE (XmlReader::parseFile (file, 100), nullptr);
    EXPECT_EQ (XmlReader::parseFile (file, 5), nullptr);
    EXPECT_EQ (XmlReader::parseFile (file.getSiblingFile ("missing.xml"), 100), nullptr);

    const char latin1[] = "<A n=\"caf\xe9\"/>";
    ASSERT_TRUE (file.replaceWithData (latin1, sizeof (latin1) - 1));
    const auto xml = XmlReader::parseFile (file, 100);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("n"), juce::String::fromUTF8 ("caf\xc3\xa9"));
}

} // namespace
