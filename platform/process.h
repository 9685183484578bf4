#pragma once

#include <chrono>
#include <string>
#include <vector>

// What to start and how long to wait for it.
struct TProcessRequest {
    // A path, or a bare name looked up in PATH when SearchPath is set.
    std::string Program;
    // The arguments after the program name.
    std::vector<std::string> Arguments;
    bool SearchPath = false;
    std::chrono::milliseconds Timeout{10000};
    // At the time-out the program is killed; otherwise it is left running,
    // and whatever it writes later is read and thrown away so that it never
    // blocks on a full pipe or dies of a broken one.
    bool KillAtTimeout = false;
};

struct TProcessResult {
    // False when the program was still running at the time-out.
    bool Finished = false;
    // The exit status when it ended normally, -1 otherwise.
    int ExitStatus = -1;
    // The signal that ended it, 0 when none did.
    int TermSignal = 0;
    std::string Output;
    std::string ErrorOutput;

    bool Succeeded() const { return Finished && ExitStatus == 0; }
};

// Starts the program with its standard input on /dev/null and both output
// streams captured, and waits until it ends or the time-out passes. No file
// descriptor of this process reaches the program. Throws ESystemError (with
// the errno value) when the program cannot be started, for example when the
// file does not exist.
TProcessResult RunProcess(const TProcessRequest& request);
