/*
 * Runs tavrixctl and other programs as child processes for the tests and collects what they leave.
 * runProgram and BackgroundProgram fork, start a new session and exec the program with its
 * standard streams on files in a temporary folder. runProgram waits and then reads those files,
 * while BackgroundProgram keeps the child until waitForExit or its destructor. runOnTerminal runs
 * the child on a pseudo-terminal instead and types into it. Every wait goes through waitChild,
 * which polls against a deadline and kills a child that overruns.
 */
#include "tests/ctl/ctl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_folder.h"

namespace tavrix::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The returned pointers point into storage, so storage must outlive them. argv[0] is the program
// path, and a nullptr ends the list, as execv requires.
std::vector<char*> argvOf(const fs::path& program, const std::vector<std::string>& arguments,
                          std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(program.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// In the child, after fork: redirect, set the environment, run the program.
[[noreturn]] void execChild(const std::vector<char*>& argv, int in, int out, int err,
                            const std::map<std::string, std::string>& environment) {
    // A negative descriptor keeps what the child inherited. runOnTerminal passes -1 because
    // forkpty has already put the terminal on all three streams.
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    for (const auto& [name, value] : environment) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    execv(argv[0], argv.data());
    // This is reached only if execv fails. _exit skips the atexit handlers and stdio buffers
    // copied from the parent, and 127 is the usual status for a program that could not be run.
    _exit(127);
}

// Waits for the child; -1 when it did not end in time (it is killed) or a signal ended it.
int waitChild(pid_t pid, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop can check the deadline every 10 ms.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (steady_clock::now() >= deadline) {
            // An overrunning child is killed and then reaped, so no zombie is left behind.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace

bool eventually(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (!done()) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

CtlResult runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                     const std::string& input, const std::map<std::string, std::string>& environment,
                     milliseconds timeout) {
    // Input goes through a file rather than a pipe, so a large input cannot block the parent. The
    // output files are read only after the child has ended.
    const fs::path dir = makeTempFolder("tavrixctl-run");
    std::ofstream(dir / "in", std::ios::binary) << input;
    std::vector<std::string> storage;
    const std::vector<char*> argv = argvOf(program, arguments, storage);
    // O_CLOEXEC keeps these descriptors out of other children. dup2 gives the program copies
    // without the flag on descriptors 0, 1 and 2.
    const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal: the program must not find one to prompt on
        execChild(argv, in, out, err, environment);
    }
    // The parent closes its copies once the child has its own.
    close(in);
    close(out);
    close(err);
    CtlResult result;
    // A failed fork gives status -1, and the outputs read from files nothing wrote to.
    result.status = pid < 0 ? -1 : waitChild(pid, timeout);
    result.out = readWholeFile(dir / "out");
    result.err = readWholeFile(dir / "err");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

BackgroundProgram::BackgroundProgram(const fs::path& program, const std::vector<std::string>& arguments)
    : dir_(makeTempFolder("tavrixctl-run")) {
    std::vector<std::string> storage;
    const std::vector<char*> argv = argvOf(program, arguments, storage);
    // Standard input is /dev/null, so a command that reads it meets end of file at once.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        execChild(argv, in, out, err, {});
    }
    close(in);
    close(out);
    close(err);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string BackgroundProgram::output() const {
    return readWholeFile(dir_ / "out");
}

std::string BackgroundProgram::errorOutput() const {
    return readWholeFile(dir_ / "err");
}

void BackgroundProgram::signal(int signalNumber) const {
    if (pid_ > 0) kill(pid_, signalNumber);
}

int BackgroundProgram::waitForExit(milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const int status = waitChild(pid_, timeout);
    // The child has been reaped, so forgetting its pid keeps the destructor from signalling a
    // number that may have been reused.
    pid_ = -1;
    return status;
}

CtlResult runOnTerminal(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::string& prompt, const std::string& typed, milliseconds typeDelay) {
    std::vector<std::string> storage;
    const std::vector<char*> argv = argvOf(program, arguments, storage);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) execChild(argv, -1, -1, -1, {});
    CtlResult result;
    if (pid < 0) return result;
    // Caps the whole exchange at 30 seconds, even if the prompt never comes or the program never
    // ends.
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    bool typedIn = false;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        // The 100 ms poll timeout lets the loop check for the prompt and the deadline even while
        // the program writes nothing.
        if (poll(&fd, 1, 100) > 0) {
            char buffer[512];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) break;  // EIO once the program has ended
            result.out.append(buffer, static_cast<size_t>(got));
        }
        // An empty prompt matches at once, since find of an empty string gives 0, so typing starts
        // after typeDelay.
        if (!typedIn && result.out.find(prompt) != std::string::npos) {
            // Typed a moment after the prompt, as a person would, once echo is off.
            std::this_thread::sleep_for(typeDelay);
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
            typedIn = true;
        }
        if (steady_clock::now() >= deadline) break;
    }
    // The child is waited for at most 10 seconds more, and killed after that, before the
    // terminal's master side is closed.
    result.status = waitChild(pid, std::chrono::seconds(10));
    close(master);
    return result;
}

}  // namespace tavrix::test
