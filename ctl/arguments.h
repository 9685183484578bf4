#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix::ctl {

// A command line that does not say what to do: exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One option a command accepts: "--name" or, taking a value, "--name VALUE"
// or "--name=VALUE".
struct OptionRule {
    std::string name;       // without the leading "--"
    std::string valueName;  // empty: a switch without a value
    std::string help;
    bool repeatable = false;
};

// The words of a command line after the command's own words, split into
// options and the positional arguments between them. A word "--" ends the
// options.
class Arguments {
  public:
    bool has(const std::string& name) const;
    // The value given last; nothing when the option was not given.
    std::optional<std::string> value(const std::string& name) const;
    // Every value given, in order.
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

    // The value as a whole number in [min, max]; UsageError naming the option otherwise.
    std::optional<int> intValue(const std::string& name, int min, int max) const;

  private:
    friend Arguments parseArguments(const std::vector<std::string>&, const std::vector<OptionRule>&);
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> positional_;
};

// Throws UsageError for an unknown option, a missing value, a value given to
// a switch, or an option given twice that may be given only once.
Arguments parseArguments(const std::vector<std::string>& words, const std::vector<OptionRule>& rules);

// A whole number in [min, max] from a command-line word; UsageError with
// `what` in the message otherwise.
int parseInt(const std::string& text, int min, int max, const std::string& what);

}  // namespace tavrix::ctl
