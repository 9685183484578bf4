#pragma once

#include <stdexcept>
#include <string>

// A failed operating-system request. Its text is "System Error.  Code: N."
// followed by a line break and the system's own message for N, which is
// either an errno value (with strerror's text) or the exit status of a helper
// program such as systemctl (with what the program wrote to its error output).
class ESystemError : public std::runtime_error {
  public:
    ESystemError(int code, const std::string& systemMessage);

    int Code() const { return FCode; }

  private:
    int FCode;
};

// "System Error.  Code: N." + line break + the message.
std::string SystemErrorText(int code, const std::string& systemMessage);

// Throws ESystemError for an errno value, with strerror's text.
[[noreturn]] void RaiseSystemError(int errnoValue);
