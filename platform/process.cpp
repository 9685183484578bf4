#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) raiseSystemError(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns one of posix_spawn's attribute objects from init to destroy.
template <typename Object, int (*init)(Object*), int (*destroy)(Object*)>
class SpawnObject {
  public:
    SpawnObject() { init(&object_); }
    ~SpawnObject() { destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    Object* get() { return &object_; }

  private:
    Object object_;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Reads what is available on fd into text; closes fd at end of file.
void readAvailable(UniqueFd& fd, std::string& text) {
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

// Reads both pipes until both reach end of file or the deadline passes.
// Returns false at the deadline.
bool drainUntil(UniqueFd& out, UniqueFd& err, std::string& outText, std::string& errText,
                std::optional<Clock::time_point> deadline) {
    while (out.open() || err.open()) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            waitMs = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (fds[0].revents != 0) readAvailable(out, outText);
        if (fds[1].revents != 0) readAvailable(err, errText);
    }
    return true;
}

void recordExit(int status, ProcessResult& result) {
    result.finished = true;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
}

pid_t waitBlocking(pid_t pid, int& status) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A program may close its outputs a moment before it ends (or, rarely, keep
// running without them), so the exit is awaited in short steps up to the
// deadline.
bool waitForExitUntil(pid_t pid, Clock::time_point deadline, ProcessResult& result) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            recordExit(status, result);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: it has ended, with an exit status nobody can tell.
            result.finished = true;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A program left running at its time-out is not abandoned as a zombie: a
// detached thread reads and discards its output and reaps it when it ends.
void adoptRunaway(pid_t pid, UniqueFd out, UniqueFd err) {
    std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
        std::string discardedOut, discardedErr;
        drainUntil(out, err, discardedOut, discardedErr, std::nullopt);
        int status = 0;
        waitBlocking(pid, status);
    }).detach();
}

pid_t spawn(const ProcessRequest& request, Pipe& out, Pipe& err) {
    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.writeEnd.get(), STDERR_FILENO);
    // Descriptors opened without close-on-exec by any library of this
    // process stay here.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The program starts with default signal handling and nothing blocked,
    // whatever this process has set up for itself.
    SpawnAttributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = request.searchPath ? ::posix_spawnp(&pid, request.program.c_str(), actions.get(),
                                                       attributes.get(), argv.data(), environ)
                                      : ::posix_spawn(&pid, request.program.c_str(), actions.get(),
                                                      attributes.get(), argv.data(), environ);
    if (rc != 0) raiseSystemError(rc);
    return pid;
}

}  // namespace

ProcessResult runProcess(const ProcessRequest& request) {
    if (request.program.empty()) raiseSystemError(ENOENT);
    Pipe out = makePipe();
    Pipe err = makePipe();
    const pid_t pid = spawn(request, out, err);
    out.writeEnd.reset();
    err.writeEnd.reset();

    const auto deadline = Clock::now() + request.timeout;
    ProcessResult result;
    if (drainUntil(out.readEnd, err.readEnd, result.output, result.errorOutput, deadline) &&
        waitForExitUntil(pid, deadline, result)) {
        return result;
    }
    if (request.killAtTimeout) {
        ::kill(pid, SIGKILL);
        int status = 0;
        waitBlocking(pid, status);
    } else {
        adoptRunaway(pid, std::move(out.readEnd), std::move(err.readEnd));
    }
    return result;
}

}  // namespace tavrix
