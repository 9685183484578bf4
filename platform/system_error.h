#pragma once

#include <stdexcept>
#include <string>

namespace tavrix {

// A failed operating-system request. Its text is "System Error.  Code: N."
// followed by a line break and the system's own message for N, which is
// either an errno value (with strerror's text) or the exit status of a helper
// program such as systemctl (with what the program wrote to its error output).
class SystemError : public std::runtime_error {
  public:
    SystemError(int code, const std::string& systemMessage);

    int code() const { return code_; }

  private:
    int code_;
};

// "System Error.  Code: N." + line break + the message.
std::string systemErrorText(int code, const std::string& systemMessage);

// Throws SystemError for an errno value, with strerror's text.
[[noreturn]] void raiseSystemError(int errnoValue);

}  // namespace tavrix
