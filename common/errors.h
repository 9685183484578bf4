#pragma once

#include <stdexcept>
#include <string>

namespace tavrix {

// The manager's own exception: it carries only a message text, which the
// application shows as it is.
class UserError : public std::runtime_error {
  public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

// A failed operation of the configuration module (reading or writing the
// configuration file, splitting a connection string, resolving the key).
class ConfigError : public UserError {
  public:
    using UserError::UserError;
};

}  // namespace tavrix
