#pragma once

// Text between this program, which speaks UTF-8, and the character set of a
// connection. Functions of their arguments only: any thread.

#include <string>
#include <string_view>

namespace tavrix::fb {

// The character sets whose text is converted: WIN1251 to and from UTF-8;
// UTF8 is the program's own; NONE (empty too) and any other name pass bytes
// through unchanged.
enum class TextCharset { PassThrough, Utf8, Win1251 };
TextCharset textCharsetOf(std::string_view connectionCharset);

// WIN1251 bytes as UTF-8. Every byte converts: the one byte the code page
// leaves undefined (0x98) reads as the control character of the same number,
// so that the text goes back unchanged.
std::string win1251ToUtf8(std::string_view bytes);

// UTF-8 text as WIN1251 bytes. A character WIN1251 lacks becomes '?' when
// `replace` is set; otherwise it throws fb::Error naming the character. Bytes
// that are not UTF-8 are taken for WIN1251 bytes already and kept.
std::string utf8ToWin1251(std::string_view text, bool replace = false);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD and
// every NUL dropped: for texts that must be valid UTF-8 (logs, JSON).
std::string validUtf8(std::string_view text);

// Text the server sent on a connection of this character set, as UTF-8:
// converted from WIN1251, made valid for UTF8, unchanged for the others.
std::string textFromConnection(std::string_view bytes, TextCharset charset);
// Error messages of such a connection: as textFromConnection, and valid
// UTF-8 without NUL for UTF8 too.
std::string messageFromConnection(std::string_view message, TextCharset charset);
// UTF-8 text to send on a connection of this character set (SQL texts, text
// parameters): converted to WIN1251 (throwing for a character it lacks),
// unchanged for the others.
std::string textToConnection(std::string_view text, TextCharset charset);

// UTF-8 text for a WIN1251 column: every character WIN1251 lacks becomes '?'
// (the server would refuse the whole value). Valid UTF-8 itself.
std::string fitToWin1251(std::string_view text);

}  // namespace tavrix::fb
