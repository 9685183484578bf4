/*
 * Splits a command's words into options and positional operands under a list of option rules, then
 * reads them back by name. parseArguments keeps options as name–value pairs in the order given,
 * with an empty value for a switch. That order lets value return the last occurrence and values
 * return all of them. Numeric options go through parseInt, which throws UsageError naming the
 * option.
 */
#include "ctl/arguments.h"

#include <algorithm>
#include <charconv>

namespace tavrix::ctl {

namespace {

const OptionRule* findRule(const std::vector<OptionRule>& rules, const std::string& name) {
    auto it =
        std::find_if(rules.begin(), rules.end(), [&](const OptionRule& rule) { return rule.name == name; });
    return it == rules.end() ? nullptr : &*it;
}

}  // namespace

bool Arguments::has(const std::string& name) const {
    return std::any_of(options_.begin(), options_.end(),
                       [&](const auto& option) { return option.first == name; });
}

std::optional<std::string> Arguments::value(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& option : options_)
        if (option.first == name) found = option.second;
    return found;
}

std::vector<std::string> Arguments::values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& option : options_)
        if (option.first == name) found.push_back(option.second);
    return found;
}

std::optional<int> Arguments::intValue(const std::string& name, int min, int max) const {
    const std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    // The message names the option as typed on the command line, for example "--hours".
    return parseInt(*text, min, max, "--" + name);
}

int parseInt(const std::string& text, int min, int max, const std::string& what) {
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // from_chars must consume the whole word, so "12x" (stops at 'x') and "" (converts nothing)
    // are both rejected. An out-of-range value sets an error, and a leading '+' is not accepted.
    if (text.empty() || error != std::errc() || stop != end || number < min || number > max)
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + text + "\"");
    return number;
}

Arguments parseArguments(const std::vector<std::string>& words, const std::vector<OptionRule>& rules) {
    Arguments arguments;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-", any word not starting with "-", and every word after "--" are operands. A
        // word like "-5" is therefore read as an option and rejected as unknown.
        if (optionsEnded || word == "-" || !word.starts_with("-")) {
            arguments.positional_.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "-h") {
            arguments.options_.emplace_back("help", "");
            continue;
        }
        if (!word.starts_with("--")) throw UsageError("unknown option " + word);
        const size_t equals = word.find('=');
        // For "--hours=5", equals is 7 and substr(2, 5) gives "hours". Without '=', the name runs
        // to the end of the word.
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionRule* rule = findRule(rules, name);
        if (!rule) throw UsageError("unknown option --" + name);
        std::string value;
        if (rule->valueName.empty()) {
            if (equals != std::string::npos) throw UsageError("--" + name + " takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else {
            if (i + 1 >= words.size())
                throw UsageError("--" + name + " needs a value (" + rule->valueName + ")");
            // The next word becomes the value even if it starts with "-". The pre-increment makes
            // the loop skip that word.
            value = words[++i];
        }
        // help may be given more than once without error, because "-h" and "--help" can both
        // appear.
        if (!rule->repeatable && name != "help" && arguments.has(name))
            throw UsageError("--" + name + " is given more than once");
        arguments.options_.emplace_back(name, std::move(value));
    }
    return arguments;
}

}  // namespace tavrix::ctl
