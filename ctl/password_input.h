#pragma once

#include <istream>
#include <optional>
#include <string>

#include "ctl/arguments.h"

namespace tavrix::ctl {

// Where a secret comes from. Never from the command line itself, where every
// user of the machine can read it (ps, /proc/N/cmdline) and shells keep it
// in their history.
struct SecretSource {
    bool fromStdin = false;       // the first line of standard input
    std::string environmentName;  // the variable of that name
    bool prompt = false;          // asked for on the terminal, without echo
    std::string optionPrefix;     // "password": what the options are called, for messages
};

// The source the options of a command name: --<prefix>-stdin,
// --<prefix>-env NAME, --<prefix>-prompt. Nothing when none is given;
// UsageError when more than one is.
std::optional<SecretSource> secretSourceOf(const Arguments& arguments, const std::string& prefix);

// Reads the secret. `what` names it in the prompt and in errors ("password").
// A prompt needs standard input to be a terminal; its echo is off while it is
// typed and is put back, also when the program is interrupted meanwhile.
// Throws UsageError when the source cannot give a secret (no terminal, no
// such variable, nothing on standard input).
std::string readSecret(const SecretSource& source, const std::string& what, std::istream& in);

// True when standard input is a terminal.
bool stdinIsTerminal();

}  // namespace tavrix::ctl
