#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/arguments.h"

namespace tavrix::ctl {

// Exit statuses of tavrixctl.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the operation failed
inline constexpr int kExitUsage = 2;    // the command line does not say what to do

// What every command works with.
struct Context {
    std::filesystem::path iniFile;  // the registrations: --ini, or Tavrix.ini beside the program
    std::filesystem::path programDir;
    bool json = false;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// One command: its words ("db add", "log prune"), the operands after them
// ("N ID"), what it does, its options and the function that runs it. The
// options --help and --ini are every command's; --json is that of each
// command with listingOutput.
struct Command {
    std::string words;
    std::string operands;
    std::string summary;
    std::vector<OptionRule> options;
    bool listingOutput = false;
    std::function<int(Context&, const Arguments&)> run;
};

// The commands of each group, in the order their help lists them.
std::vector<Command> dbCommands();
std::vector<Command> taskCommands();
std::vector<Command> taskHistoryCommands();
std::vector<Command> logCommands();
std::vector<Command> agendaCommands();
std::vector<Command> serviceCommands();
std::vector<Command> mailCommands();

// An error message as one line: Firebird's messages come in several.
std::string errorLine(std::string_view message);

// The registration number or task ID operand at `index`, checked.
int registrationOperand(const Arguments& arguments, size_t index = 0);
int taskOperand(const Arguments& arguments, size_t index = 1);

}  // namespace tavrix::ctl
