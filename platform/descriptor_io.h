#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tavrix {

// Whole texts through a file descriptor. Interrupted calls are retried; a
// failure gives its errno value, 0 means success.

// Appends what fd gives to text until end of file, a failed read, or text
// holding at least `limit` bytes (it may then hold up to one buffer more).
// What was read before a failure stays in text.
int readToEnd(int fd, std::string& text, size_t limit = std::numeric_limits<size_t>::max());

// Writes all of data.
int writeAll(int fd, std::string_view data);

}  // namespace tavrix
