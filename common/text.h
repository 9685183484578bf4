#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// The text without the white space (blank, tab, CR, LF, VT, FF) at its ends.
std::string_view trimSpace(std::string_view text);

// The same, as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

// ASCII case folding, the way Firebird compares identifiers and the way the
// configuration compares its words: bytes above 127 are left as they are.
std::string toUpperAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tavrix
