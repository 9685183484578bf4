#pragma once

#include <exception>
#include <string>

// The message of a caught failure, for a log line: what() of a standard
// exception, a fixed text for anything else.
std::string MessageOf(const std::exception_ptr& error);
