/*
 * Runs the built service program as a child process inside a temporary folder holding its copy,
 * its Tavrix.ini and its log, with standard output and error captured in files of that folder, and
 * stands a datagram socket in for the notification socket. A NotifyListener's environment() is
 * passed into a ServiceProcess so the child reports to the listener. The ServiceHome must outlive
 * any ServiceProcess built from it, because output() and errorOutput() read files inside the
 * home's folder, which the home's destructor removes. waitUntil and NotifyListener::waitFor give
 * tests bounded waits.
 */
#include "tests/service/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_folder.h"

// The parent's whole environment is copied into the child's, so it is read through environ.
extern char** environ;

namespace tavrix::test {

namespace fs = std::filesystem;

// done() is checked before the deadline, so a condition that already holds returns true even with
// a zero timeout; the last sleep can overshoot the deadline by up to 50 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// --- ServiceHome ---

ServiceHome::ServiceHome() : dir_(makeTempFolder("tavrix-svc")) {
    fs::copy_file(TAVRIX_SVC_PATH, executable());
    // Sets the copy to 0755.
    fs::permissions(executable(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
}

ServiceHome::~ServiceHome() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void ServiceHome::writeIni(const std::string& text) const {
    std::ofstream(dir_ / "Tavrix.ini") << text;
}

std::vector<std::string> ServiceHome::logMessages() const {
    std::vector<std::string> messages;
    std::istringstream in(readWholeFile(logFile()));
    for (std::string line; std::getline(in, line);) {
        // Only the first " - " is cut at: "03/05/24 14:07:09 - a - b" gives "a - b"; a line
        // without it is kept whole.
        const size_t dash = line.find(" - ");
        messages.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return messages;
}

bool ServiceHome::logHas(const std::string& message) const {
    for (const std::string& m : logMessages())
        if (m == message) return true;
    return false;
}

// --- ServiceProcess ---

ServiceProcess::ServiceProcess(const ServiceHome& home, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::vector<std::string>& launcher)
    : stdout_(home.dir() / "stdout.txt"), stderr_(home.dir() / "stderr.txt") {
    std::vector<std::string> env;
    // Parent entries whose name the caller overrides are dropped, so each name appears once in the
    // child's environment.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!environment.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers point into env and args, which stay alive until posix_spawn returns.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = launcher;
    args.push_back(home.executable().string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    // posix_spawn does not search PATH, so the program, or a launcher's first element, must be a
    // path.
    const std::string program = args.front();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null so the child never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) throw std::runtime_error(std::string("cannot start TavrixSvc: ") + std::strerror(error));
}

ServiceProcess::~ServiceProcess() {
    // Killed, then reaped, so no zombie is left behind.
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
}

void ServiceProcess::signal(int signalNumber) const {
    ::kill(pid_, signalNumber);
}

bool ServiceProcess::running() {
    // Once status_ is set the child is already reaped, and another waitpid would fail.
    if (status_) return false;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    // 0 means still running; a failing waitpid (-1) counts as not running and leaves status_
    // empty.
    if (ended != pid_) return ended == 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
    // waitUntil's result is not needed: status_ stays empty when the child outlives the timeout.
    waitUntil([this] { return !running(); }, timeout);
    return status_;
}

std::string ServiceProcess::output() const {
    return readWholeFile(stdout_);
}

std::string ServiceProcess::errorOutput() const {
    return readWholeFile(stderr_);
}

// --- NotifyListener ---

NotifyListener::NotifyListener() {
    dir_ = makeTempFolder("tavrix-notify").string();
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit into sun_path.
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot create the notification socket");
    std::strcpy(address.sun_path, path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("cannot bind the notification socket: ") + std::strerror(errno));
}

NotifyListener::~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool NotifyListener::waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // next_ persists across calls, so a line that has already been looked at is never matched
        // again.
        while (next_ < received_.size()) {
            if (received_[next_++] == line) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // 1500 ms left gives {1 s, 500000 µs}; left is at least 1 ms here, so the timeout is never
        // zero, which would block.
        timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // A receive timeout or an interruption loops back to check the deadline.
        if (n <= 0) continue;
        std::istringstream message(std::string(buffer, static_cast<size_t>(n)));
        // One datagram may carry several newline-separated lines; each one is kept.
        for (std::string l; std::getline(message, l);) received_.push_back(l);
    }
}

}  // namespace tavrix::test
