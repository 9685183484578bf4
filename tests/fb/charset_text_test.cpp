/*
 * Checks the conversions between the WIN1251 code page and UTF-8 that Firebird connection text
 * goes through. Round-trip pairs are run through win1251ToUtf8 and utf8ToWin1251. Characters the
 * code page lacks either throw fb::Error or become '?', and fitToWin1251 does the same replacement
 * but keeps the text in UTF-8. textCharsetOf maps a connection charset name to the mode that the
 * message and text helpers then follow.
 */
#include "fb/charset_text.h"

#include <gtest/gtest.h>

#include "fb/error.h"

namespace tavrix {

namespace {

// "Привет" in UTF-8 and in WIN1251.
const std::string kHelloUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string kHelloWin1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

}  // namespace

// Each pair is checked in both directions, so each must be an exact round trip. The (pointer, 3)
// constructor keeps the embedded NUL that a plain literal would cut off.
TEST(CharsetText, Win1251AndUtf8ConvertBothWaysByteForByte) {
    const struct {
        std::string win1251, utf8;
    } cases[] = {
        {"", ""},
        {"plain ASCII 123", "plain ASCII 123"},
        {kHelloWin1251, kHelloUtf8},
        {"\xA8\xB8", "\xD0\x81\xD1\x91"},       // Ё ё
        {"\x88", "\xE2\x82\xAC"},               // the euro sign
        {"a\x98z", "a\xC2\x98z"},               // the byte the code page leaves undefined
        {std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        // Failure messages carry the case's UTF-8 text, so a failing pair can be told apart.
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(fb::win1251ToUtf8(c.win1251), c.utf8);
        EXPECT_EQ(fb::utf8ToWin1251(c.utf8), c.win1251);
    }
}

TEST(CharsetText, CharactersWin1251LacksAreRefusedOrReplaced) {
    const std::string text = "a\xE4\xB8\xAD" "b\xF0\x9F\x98\x80" + kHelloUtf8;  // a, a CJK sign, b, an emoji
    EXPECT_THROW(fb::utf8ToWin1251(text), fb::Error);
    // With replacement asked for, each missing character becomes one '?', whatever its length in
    // bytes.
    EXPECT_EQ(fb::utf8ToWin1251(text, true), "a?b?" + kHelloWin1251);
    EXPECT_EQ(fb::fitToWin1251(text), "a?b?" + kHelloUtf8);
    // Bytes that are not UTF-8 are taken for the code page's own.
    EXPECT_EQ(fb::utf8ToWin1251("x\xCF\xF0"), "x\xCF\xF0");
}

TEST(CharsetText, ValidUtf8ReplacesWhatIsNotUtf8AndDropsNul) {
    const struct {
        std::string in, out;
    } cases[] = {
        {kHelloUtf8, kHelloUtf8},
        {std::string("a\0b", 3), "ab"},
        {"\xCF\xF0", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // WIN1251 bytes
        {kHelloUtf8.substr(0, 3), "\xD0\x9F\xEF\xBF\xBD"},        // cut inside a character
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // Going by the cases, every byte of an invalid sequence gets its own replacement, so the
    // three-byte surrogate yields three.
    for (const auto& c : cases) EXPECT_EQ(fb::validUtf8(c.in), c.out);
}

TEST(CharsetText, ConnectionCharsetsDecideWhatIsConverted) {
    using fb::TextCharset;
    // Both the empty name and NONE mean no conversion.
    EXPECT_EQ(fb::textCharsetOf(""), TextCharset::PassThrough);
    EXPECT_EQ(fb::textCharsetOf("NONE"), TextCharset::PassThrough);
    EXPECT_EQ(fb::textCharsetOf("utf8"), TextCharset::Utf8);
    EXPECT_EQ(fb::textCharsetOf("WIN1251"), TextCharset::Win1251);

    const std::string message = std::string("key \"") + kHelloWin1251 + std::string("\0", 1) + "\"";
    EXPECT_EQ(fb::messageFromConnection(message, TextCharset::PassThrough), message);
    // The embedded NUL survives PassThrough but is dropped once the text is converted.
    EXPECT_EQ(fb::messageFromConnection(message, TextCharset::Win1251), "key \"" + kHelloUtf8 + "\"");
    EXPECT_EQ(fb::messageFromConnection("key \"" + kHelloUtf8 + "\xD0\"", TextCharset::Utf8),
              "key \"" + kHelloUtf8 + "\xEF\xBF\xBD\"");
    EXPECT_EQ(fb::textToConnection(kHelloUtf8, TextCharset::Win1251), kHelloWin1251);
    EXPECT_EQ(fb::textToConnection(kHelloUtf8, TextCharset::Utf8), kHelloUtf8);
    EXPECT_EQ(fb::textFromConnection(kHelloWin1251, TextCharset::PassThrough), kHelloWin1251);
}

}  // namespace tavrix
