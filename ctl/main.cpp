// tavrixctl: the scheduler's administration from a terminal. The groups of
// commands (db, task, log, agenda, service) live in files of their own; this
// file finds the command a command line names, parses its options and turns
// what happens into the exit status: 0 success, 1 a failed operation, 2 a
// command line that does not say what to do.
#include <csignal>
#include <exception>
#include <iostream>
#include <sstream>

#include "ctl/command_line.h"

int main(int argc, char** argv) {
    // A reader that went away (tavrixctl log --follow | head) ends the output, not with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return tavrix::ctl::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout,
                                       std::cerr);
}
