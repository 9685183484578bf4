#pragma once

#include <string>
#include <string_view>

// The text without the white space (blank, tab, CR, LF, VT, FF) at its ends.
std::string_view TrimSpace(std::string_view text);

// The same, as a string of its own.
inline std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }
