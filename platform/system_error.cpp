#include "platform/system_error.h"

#include <cstring>

std::string SystemErrorText(int code, const std::string& systemMessage) {
    return "System Error.  Code: " + std::to_string(code) + ".\n" + systemMessage;
}

ESystemError::ESystemError(int code, const std::string& systemMessage)
    : std::runtime_error(SystemErrorText(code, systemMessage)), FCode(code) {}

void RaiseSystemError(int errnoValue) {
    throw ESystemError(errnoValue, std::strerror(errnoValue));
}
