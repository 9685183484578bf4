#pragma once

#include <stdexcept>
#include <string>

// The manager's own exception: it carries only a message text, which the
// application shows as it is.
class EMyException : public std::runtime_error {
  public:
    explicit EMyException(const std::string& message) : std::runtime_error(message) {}
};

// A failed operation of the configuration module (reading or writing the
// configuration file, splitting a connection string, resolving the key).
class EOperationError : public EMyException {
  public:
    using EMyException::EMyException;
};
