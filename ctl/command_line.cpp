/*
 * Dispatches a tavrixctl command line. Leading common options are moved behind the group and the
 * group is found by its first word. The command is then found by the longest run of matching
 * words. Its remaining words are parsed against its own options plus the common ones, and it runs
 * with a Context. Help pages at top, group and command level all come from the same Group and
 * Command tables. Usage errors exit with 2, other exceptions with 1, and an interrupted run with
 * the status Interrupts gives; every message is flattened to one line by errorLine.
 */
#include "ctl/command_line.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "config/config_types.h"
#include "config/file_layout.h"
#include "ctl/command.h"
#include "ctl/interrupt.h"
#include "ctl/registrations.h"
#include "tavrix_version.h"

namespace tavrix::ctl {

namespace {

namespace fs = std::filesystem;

struct Group {
    std::string name;
    std::string summary;
    std::vector<Command> commands;
};

// Both lists are taken by value and the second is appended to the first, so task and task-history
// commands form one group in help and lookup.
std::vector<Command> joined(std::vector<Command> first, std::vector<Command> then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The groups are built fresh on each call. Their order here is the order the top help lists them,
// and findGroup searches this list by name.
std::vector<Group> allGroups() {
    return {
        {"db", "the database registrations of Tavrix.ini", dbCommands()},
        {"task", "the tasks of a registered database", joined(taskCommands(), taskHistoryCommands())},
        {"log", "the run history of a registered database", logCommands()},
        {"agenda", "the runs due soon, across every registered database", agendaCommands()},
        {"service", "the scheduler service TavrixService", serviceCommands()},
        {"mail", "the e-mail settings of Tavrix.ini for tasks that name none", mailCommands()},
    };
}

const OptionRule kHelpOption{"help", "", "show this help"};
const OptionRule kIniOption{"ini", "PATH", "the registrations file (default: Tavrix.ini beside the program, or in /etc/tavrix when installed)"};
const OptionRule kJsonOption{"json", "", "print JSON instead of text"};
const OptionRule kConnectTimeoutOption{
    "connect-timeout", "SECONDS",
    "how long a connect waits for the Firebird server (default: [Server] ConnectTimeout, or 15)"};
// The upper bound for --connect-timeout, in seconds: one hour.
constexpr int kLongestConnectTimeout = 3600;

// The common options come after the command's own, with help last, so command help lists them in
// that order. --json is added only for commands with listing output.
std::vector<OptionRule> optionsOf(const Command& command) {
    std::vector<OptionRule> options = command.options;
    options.push_back(kIniOption);
    options.push_back(kConnectTimeoutOption);
    if (command.listingOutput) options.push_back(kJsonOption);
    options.push_back(kHelpOption);
    return options;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // Splitting at runs of whitespace means an empty operands string gives no words, so the
    // command takes no operands.
    return words;
}

std::string usageLine(const Command& command) {
    std::string line = "tavrixctl " + command.words;
    if (!command.operands.empty()) line += " " + command.operands;
    return line + " [options]";
}

void printTopHelp(std::ostream& out, const std::vector<Group>& groups) {
    out << "Usage: tavrixctl GROUP COMMAND [operands] [options]\n\n"
           "Administers the Tavrix scheduler from a terminal. N is a registration number as\n"
           "'tavrixctl db list' shows it (0 is the first), ID a task's ID.\n\nGroups:\n";
    for (const Group& group : groups)
        out << "  " << group.name << std::string(10 - group.name.size(), ' ') << group.summary << "\n";
    out << "\nEvery command takes --help, --ini PATH and --connect-timeout SECONDS; every listing\n"
           "takes --json. These may also come before the group: tavrixctl --ini PATH db list.\n"
           "'tavrixctl --version' shows the version.\n"
           "Exit status: 0 success, 1 the operation failed, 2 a usage error, 130 or 143 ended by\n"
           "Ctrl-C or SIGTERM; 'service status' exits as 'systemctl is-active' does.\n"
           "'tavrixctl GROUP --help' lists a group's commands.\n";
}

void printGroupHelp(std::ostream& out, const Group& group) {
    out << "Usage: tavrixctl " << group.name << " COMMAND [operands] [options]\n\n"
        << "Commands of " << group.name << ", " << group.summary << ":\n";
    size_t width = 0;
    for (const Command& command : group.commands)
        width = std::max(width, (command.words + " " + command.operands).size());
    for (const Command& command : group.commands) {
        const std::string head = command.words + (command.operands.empty() ? "" : " " + command.operands);
        out << "  " << head << std::string(width - head.size() + 2, ' ') << command.summary << "\n";
    }
    out << "\n'tavrixctl " << group.name << " COMMAND --help' shows a command's options.\n";
}

void printCommandHelp(std::ostream& out, const Command& command) {
    out << "Usage: " << usageLine(command) << "\n\n" << command.summary << "\n\nOptions:\n";
    const std::vector<OptionRule> options = optionsOf(command);
    size_t width = 0;
    const auto head = [](const OptionRule& option) {
        return "--" + option.name + (option.valueName.empty() ? "" : " " + option.valueName);
    };
    for (const OptionRule& option : options) width = std::max(width, head(option).size());
    for (const OptionRule& option : options) {
        out << "  " << head(option) << std::string(width - head(option).size() + 2, ' ') << option.help;
        if (option.repeatable) out << " (may be repeated)";
        out << "\n";
    }
}

// "GROUP --help": a group that is a command itself (log, agenda) shows that
// command's options first, and its other commands after them.
void printGroupHelpPage(std::ostream& out, const Group& group) {
    // A group counts as a command itself when one of its commands has exactly the group's name as
    // its words.
    const auto self = std::find_if(group.commands.begin(), group.commands.end(),
                                   [&](const Command& command) { return command.words == group.name; });
    if (self == group.commands.end()) {
        printGroupHelp(out, group);
        return;
    }
    printCommandHelp(out, *self);
    if (group.commands.size() == 1) return;
    out << "\nOther commands of " << group.name << ":\n";
    for (const Command& command : group.commands) {
        // The entries are compared by address, so only the command already shown above is skipped.
        if (&command == &*self) continue;
        out << "  " << command.words << (command.operands.empty() ? "" : " " + command.operands) << "  "
            << command.summary << "\n";
    }
    out << "\n'tavrixctl " << group.name << " COMMAND --help' shows a command's options.\n";
}

bool isHelpWord(const std::string& word) {
    return word == "--help" || word == "-h" || word == "help";
}

const Group* findGroup(const std::vector<Group>& groups, const std::string& name) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& group) { return group.name == name; });
    return it == groups.end() ? nullptr : &*it;
}

// The command the words name and the number of words that named it: the
// longest match, so that "log prune 3" is "log prune", "log 3" is "log".
const Command* findCommand(const Group& group, const std::vector<std::string>& words, size_t& used) {
    const Command* best = nullptr;
    for (const Command& command : group.commands) {
        const std::vector<std::string> names = splitWords(command.words);
        if (names.size() > words.size()) continue;
        if (!std::equal(names.begin(), names.end(), words.begin())) continue;
        // The match with the most words is kept, and a later command replaces an earlier one only
        // if it is strictly longer. For "log prune 3", both "log" (1 word) and "log prune" (2
        // words) match; "log prune" wins and used becomes 2.
        if (!best || names.size() > used) {
            best = &command;
            used = names.size();
        }
    }
    return best;
}

int runCommand(const Command& command, const std::vector<std::string>& words, std::istream& in,
               std::ostream& out, std::ostream& err) {
    // These words start after the command's own words. Parsing throws on a bad option before help
    // is checked, so "--help --bogus" still fails, while "--help" with missing operands succeeds.
    const Arguments arguments = parseArguments(words, optionsOf(command));
    if (arguments.has("help")) {
        printCommandHelp(out, command);
        return kExitSuccess;
    }
    const size_t operandCount = splitWords(command.operands).size();
    // Operands are counted from the words of command.operands, so "N ID" needs exactly two. Too
    // few names the expected operands; too many quotes the first extra one.
    if (arguments.positional().size() != operandCount) {
        throw UsageError(arguments.positional().size() < operandCount
                             ? "'" + command.words + "' needs " + command.operands
                             : "unexpected operand \"" + arguments.positional()[operandCount] + "\"");
    }
    // The range is 1 to 3600 seconds, and the value is applied before the command's function runs.
    if (const std::optional<int> seconds = arguments.intValue("connect-timeout", 1, kLongestConnectTimeout))
        setConnectTimeoutOption(std::chrono::seconds(*seconds));
    requireNamedFile(arguments.value("ini").has_value());
    // The same files as the service's.
    const FileLayout layout = currentFileLayout();
    // A given --ini overrides the file layout's default registrations file.
    Context context{arguments.value("ini") ? fs::path(*arguments.value("ini")) : layout.iniFile(),
                    layout.programDir,
                    arguments.has("json"),
                    in,
                    out,
                    err};
    return command.run(context, arguments);
}

// Whether a word is one of the options every command takes (with its value
// for the "=" forms).
bool isGlobalOption(const std::string& word) {
    // The bare forms of --ini and --connect-timeout count even when their value is the next word.
    // --json has no "=" form because it takes no value.
    return word == "--ini" || word == "--connect-timeout" || word == "--json" || word.starts_with("--ini=") ||
           word.starts_with("--connect-timeout=");
}

// The options every command takes, given before the group ("tavrixctl --ini
// X db list"): moved behind the command's words, where its options are read.
std::vector<std::string> withGlobalOptionsLast(const std::vector<std::string>& words) {
    std::vector<std::string> leading, rest;
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        const bool takesValue = word == "--ini" || word == "--connect-timeout";
        // If --ini or --connect-timeout is the last word, there is no value to take, so the scan
        // stops. The words are then returned unchanged and rejected in runCommandLine.
        if (takesValue && i + 1 < words.size()) {
            leading.insert(leading.end(), {word, words[i + 1]});
            i += 2;
        } else if (!takesValue && isGlobalOption(word)) {
            leading.push_back(word);
            ++i;
        } else {
            break;
        }
    }
    // The words are returned unchanged when no options lead or nothing follows them. "tavrixctl
    // --json" then fails later as a common option with no group after it.
    if (leading.empty() || i == words.size()) return words;
    rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    // After "--" every word is an operand: the options go before it.
    const auto end = std::find(rest.begin(), rest.end(), "--");
    // For example, "--ini X db list" becomes "db list --ini X", and "--json log 3 -- x" becomes
    // "log 3 --json -- x".
    rest.insert(end, leading.begin(), leading.end());
    return rest;
}

}  // namespace

std::string errorLine(std::string_view message) {
    std::string line;
    for (char ch : message) {
        // Each line break becomes ": " after trailing blanks are dropped, unless the line already
        // ends in a colon. For example, "connect failed\nI/O error" gives "connect failed: I/O
        // error".
        if (ch == '\r') continue;
        if (ch == '\n') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (!line.empty() && line.back() != ':') line += ":";
            line += ' ';
        } else {
            line += ch;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ':')) line.pop_back();
    return line;
}

int registrationOperand(const Arguments& arguments, size_t index) {
    // Registration numbers start at 0, and only the range is checked here. at() throws
    // std::out_of_range if there is no operand at index.
    return parseInt(arguments.positional().at(index), 0, 1'000'000, "the registration number N");
}

int taskOperand(const Arguments& arguments, size_t index) {
    // Accepts any int except the most negative one, negative IDs included.
    return parseInt(arguments.positional().at(index), -2'147'483'647, 2'147'483'647, "the task ID");
}

int runCommandLine(const std::vector<std::string>& givenWords, std::istream& in, std::ostream& out,
                   std::ostream& err) {
    const std::vector<Group> groups = allGroups();
    // Leading common options are moved first, so every check below sees the group name as
    // words[0].
    const std::vector<std::string> words = withGlobalOptionsLast(givenWords);
    std::string commandWords = "tavrixctl";
    try {
        if (words.empty()) {
            // With no words at all, help goes to the error stream with usage status. Help that was
            // asked for goes to standard output with success.
            printTopHelp(err, groups);
            return kExitUsage;
        }
        if (isHelpWord(words[0])) {
            printTopHelp(out, groups);
            return kExitSuccess;
        }
        if (words[0] == "--version") {
            out << "tavrixctl " << kTavrixVersionText << "\n";
            return kExitSuccess;
        }
        // Only options every command takes, and no group after them.
        if (isGlobalOption(words[0]))
            throw UsageError("a command group must follow " + words[0] + " (see tavrixctl --help)");
        const Group* group = findGroup(groups, words[0]);
        if (!group) throw UsageError("unknown command group \"" + words[0] + "\" (see tavrixctl --help)");
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        // A help word right after the group takes precedence over any command name, so "log
        // --help" shows the group page.
        if (!rest.empty() && isHelpWord(rest[0])) {
            printGroupHelpPage(out, *group);
            return kExitSuccess;
        }
        size_t used = 0;
        // The search uses the full words, group name included, because command words begin with
        // it. used counts that name too, so the command's arguments start right after its last
        // word.
        const Command* command = findCommand(*group, words, used);
        if (!command) {
            if (rest.empty()) {
                // A group given alone that is not a command itself prints its command list as a
                // usage error. "agenda" alone instead matches the agenda command.
                printGroupHelp(err, *group);
                return kExitUsage;
            }
            throw UsageError("unknown command \"" + group->name + " " + rest[0] + "\" (see tavrixctl " +
                             group->name + " --help)");
        }
        // From here on, error messages carry the command's words, for example "tavrixctl log
        // prune: ...".
        commandWords += " " + command->words;
        return runCommand(
            *command,
            std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end()), in, out,
            err);
    } catch (const UsageError& e) {
        // This handler comes before the std::exception one because UsageError derives from it
        // through runtime_error.
        err << commandWords << ": " << errorLine(e.what()) << "\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        // The aborted connection's error says nothing the person who pressed Ctrl-C needs.
        if (Interrupts::interrupted()) {
            err << commandWords << ": interrupted\n";
            // After an interrupt the exit status comes from Interrupts rather than kExitFailure,
            // matching the 130 or 143 the top help lists.
            return Interrupts::exitStatus();
        }
        err << commandWords << ": " << errorLine(e.what()) << "\n";
        return kExitFailure;
    }
}

}  // namespace tavrix::ctl
