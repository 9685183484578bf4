#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrix {

// What to start and how long to wait for it.
struct ProcessRequest {
    // A path, or a bare name looked up in PATH when searchPath is set.
    std::string program;
    // The arguments after the program name.
    std::vector<std::string> arguments;
    bool searchPath = false;
    std::chrono::milliseconds timeout{10000};
    // At the time-out the program is killed; otherwise it is left running,
    // and whatever it writes later is read and thrown away so that it never
    // blocks on a full pipe or dies of a broken one.
    bool killAtTimeout = false;
};

struct ProcessResult {
    // False when the program was still running at the time-out.
    bool finished = false;
    // The exit status when it ended normally, -1 otherwise.
    int exitStatus = -1;
    // The signal that ended it, 0 when none did.
    int termSignal = 0;
    std::string output;
    std::string errorOutput;

    bool succeeded() const { return finished && exitStatus == 0; }
};

// Starts the program with its standard input on /dev/null and both output
// streams captured, and waits until it ends or the time-out passes. No file
// descriptor of this process reaches the program. Throws SystemError (with
// the errno value) when the program cannot be started, for example when the
// file does not exist.
ProcessResult runProcess(const ProcessRequest& request);

}  // namespace tavrix
