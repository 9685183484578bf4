// tavrixctl: the scheduler's administration from a terminal. The command
// line is read in command_line.cpp, each group of commands (db, task, log,
// agenda, service) lives in a file of its own.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/command_line.h"

int main(int argc, char** argv) {
    // A reader that went away (tavrixctl log --follow | head) ends the output, not the program by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return tavrix::ctl::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout,
                                       std::cerr);
}
