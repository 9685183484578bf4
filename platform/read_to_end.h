#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace tavrix {

// Appends what fd gives to text until end of file, a failed read, or text
// holding at least `limit` bytes (it may then hold up to one buffer more).
// Interrupted reads are retried. Returns 0, or the errno value of the read
// that failed; what was read before stays in text.
int readToEnd(int fd, std::string& text, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace tavrix
