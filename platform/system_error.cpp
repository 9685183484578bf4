/*
 * Formats and throws SystemError; the code goes both into the message text and into code(), and
 * errno values get strerror's text.
 */
#include "platform/system_error.h"

#include <cstring>

namespace tavrix {

std::string systemErrorText(int code, const std::string& systemMessage) {
    return "System Error.  Code: " + std::to_string(code) + ".\n" + systemMessage;
}

SystemError::SystemError(int code, const std::string& systemMessage)
    : std::runtime_error(systemErrorText(code, systemMessage)), code_(code) {}

void raiseSystemError(int errnoValue) {
    throw SystemError(errnoValue, std::strerror(errnoValue));
}

}  // namespace tavrix
