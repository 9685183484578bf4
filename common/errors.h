#pragma once

#include <stdexcept>
#include <string>

namespace tavrix {

// A failure whose message is meant for the user as it stands: it carries only
// that text, and the manager shows it as it is.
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
