#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrix::test {

// What a finished run of tavrixctl left.
struct CtlResult {
    int status = -1;  // the exit status; -1 when a signal ended it or it did not end in time
    std::string out;
    std::string err;
};

// Runs the program with the arguments, standard input holding `input`, and
// the environment variables of `environment` set (an empty value unsets
// one), and waits at most `timeout` for it.
CtlResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::string& input = "",
                     const std::map<std::string, std::string>& environment = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The program running in the background (log --follow), its output going to
// files that can be read while it runs. Killed when destroyed, if running.
class BackgroundProgram {
  public:
    BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    std::string output() const;
    std::string errorOutput() const;
    void signal(int signalNumber) const;
    // The exit status; -1 when it did not end in time or a signal ended it.
    int waitForExit(std::chrono::milliseconds timeout);

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// The program on a pseudo-terminal as its controlling terminal and
// standard input, as a person at a terminal runs it: waits for `prompt` in
// what it writes, types `typed` `typeDelay` later, and returns everything
// the terminal showed and the exit status. An empty prompt is there at once:
// "\x03" typed so is Ctrl-C after typeDelay.
CtlResult runOnTerminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const std::string& prompt, const std::string& typed,
                        std::chrono::milliseconds typeDelay = std::chrono::milliseconds(100));

// Polls done() every 50 ms until it holds or timeout passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace tavrix::test
