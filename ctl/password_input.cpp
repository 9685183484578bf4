/*
 * Obtains a secret from an environment variable, from the first line of standard input, or from a
 * prompt typed with echo off. secretSourceOf turns the --<prefix>-stdin, -env and -prompt options
 * into a SecretSource, and readSecret acts on it: environment first, then standard input, then the
 * prompt. While the prompt waits, EchoOff keeps the saved terminal settings in file-level
 * variables. It installs handlers that restore those settings before a signal takes its default
 * effect, and it hands restoreTerminal to Interrupts::EndAtOnce for the watcher's path.
 */
#include "ctl/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "ctl/interrupt.h"

namespace tavrix::ctl {

namespace {

// The terminal settings to put back when a signal ends the program while
// echo is off. Written before the handlers are installed.
struct termios savedTerminal;
// Set only after savedTerminal is filled, so a handler restores settings only once they exist;
// volatile sig_atomic_t lets the handler read a value written outside it.
volatile std::sig_atomic_t terminalSaved = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// After restoring the terminal, the default action is reinstated and the signal is raised again,
// so the process ends or stops as it would have done without this handler.
extern "C" void restoreTerminalAndReraise(int signalNumber) {
    if (terminalSaved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void restoreTerminal() {
    if (terminalSaved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
}

// Echo off for the lifetime of the object. Ctrl-C and SIGTERM come to the
// interrupt watcher (ctl/interrupt.h), which puts the terminal back too.
class EchoOff {
  public:
    EchoOff() : watcherRestores_(restoreTerminal) {
        // When standard input is not a terminal, tcgetattr fails and nothing changes;
        // terminalSaved stays 0, so the destructor does nothing.
        if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        terminalSaved = 1;
        for (int signalNumber : kRestoringSignals) std::signal(signalNumber, restoreTerminalAndReraise);
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // ECHONL still echoes the Enter key's newline, so the output that follows starts on a
        // fresh line although the typed characters stay hidden.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards any input typed before the change.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (!terminalSaved) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        terminalSaved = 0;
        // Every listed signal goes back to SIG_DFL, not to the handler it had before.
        for (int signalNumber : kRestoringSignals) std::signal(signalNumber, SIG_DFL);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    Interrupts::EndAtOnce watcherRestores_;
};

std::string withoutLineEnd(std::string line) {
    // Only one trailing CR is removed, the one a CR LF line end leaves behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

bool stdinIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

std::optional<SecretSource> secretSourceOf(const Arguments& arguments, const std::string& prefix) {
    SecretSource source;
    source.optionPrefix = prefix;
    int given = 0;
    if (arguments.has(prefix + "-stdin")) {
        source.fromStdin = true;
        ++given;
    }
    if (const auto name = arguments.value(prefix + "-env")) {
        source.environmentName = *name;
        ++given;
    }
    if (arguments.has(prefix + "-prompt")) {
        source.prompt = true;
        ++given;
    }
    // For example, --password-stdin together with --password-env fails here, before anything is
    // read.
    if (given > 1)
        throw UsageError("give only one of --" + prefix + "-stdin, --" + prefix + "-env and --" + prefix +
                         "-prompt");
    if (given == 0) return std::nullopt;
    return source;
}

std::string readSecret(const SecretSource& source, const std::string& what, std::istream& in) {
    if (!source.environmentName.empty()) {
        const char* value = std::getenv(source.environmentName.c_str());
        if (!value) throw UsageError("the " + what + " variable " + source.environmentName + " is not set");
        // A variable that is set but empty gives an empty secret; only an unset variable is an
        // error.
        return value;
    }
    if (source.fromStdin) {
        std::string line;
        // Fails only when getline failed and read nothing, so a last line without a line end still
        // counts.
        if (!std::getline(in, line) && line.empty()) throw UsageError("no " + what + " on standard input");
        return withoutLineEnd(line);
    }
    if (!stdinIsTerminal())
        throw UsageError("cannot ask for the " + what + ": standard input is not a terminal (give --" +
                         source.optionPrefix + "-stdin or --" + source.optionPrefix + "-env NAME)");
    std::cerr << "Enter the " << what << ": " << std::flush;
    std::string line;
    {
        // The scope puts echo back as soon as the line is read, before any error below is thrown.
        EchoOff quiet;
        std::getline(in, line);
    }
    if (!in && line.empty()) throw UsageError("no " + what + " entered");
    return withoutLineEnd(line);
}

}  // namespace tavrix::ctl
