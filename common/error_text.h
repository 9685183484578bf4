#pragma once

#include <exception>
#include <string>

namespace tavrix {

// The message of a caught failure, for a log line: what() of a standard
// exception, a fixed text for anything else.
std::string messageOf(const std::exception_ptr& error);

}  // namespace tavrix
