#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// The text without the white space (blank, tab, CR, LF, VT, FF) at its ends.
std::string_view trimSpace(std::string_view text);

// The same, as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

}  // namespace tavrix
