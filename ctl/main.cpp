// tavrixctl: the scheduler's administration from a terminal. The command
// line is read in command_line.cpp, each group of commands (db, task, log,
// agenda, service) lives in a file of its own.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/command_line.h"
#include "ctl/interrupt.h"
#include "fb/database.h"

int main(int argc, char** argv) {
    // A reader that went away (tavrixctl log --follow | head) ends the output, not the program by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread exists, so that every thread leaves Ctrl-C and SIGTERM to the watcher.
    tavrix::ctl::Interrupts::start();
    const int status = tavrix::ctl::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cin,
                                                   std::cout, std::cerr);
    tavrix::ctl::Interrupts::stop();
    std::cout.flush();
    std::cerr.flush();
    // The client library's exit handler would wait for an abandoned connect until the server answers.
    if (tavrix::fb::Database::abandonedConnects() > 0) std::_Exit(status);
    return status;
}
