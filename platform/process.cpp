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

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd ReadEnd;
    UniqueFd WriteEnd;
};

Pipe MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) RaiseSystemError(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnFileActions {
  public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&FActions); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&FActions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &FActions; }

  private:
    posix_spawn_file_actions_t FActions;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&FAttr); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&FAttr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* Get() { return &FAttr; }

  private:
    posix_spawnattr_t FAttr;
};

// Reads what is available on fd into text; closes fd at end of file.
void ReadAvailable(UniqueFd& fd, std::string& text) {
    char buffer[4096];
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
    }
}

// Reads both pipes until both reach end of file or the deadline passes.
// Returns false at the deadline.
bool DrainUntil(UniqueFd& out, UniqueFd& err, std::string& outText, std::string& errText,
                std::optional<Clock::time_point> deadline) {
    while (out.Open() || err.Open()) {
        pollfd fds[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            waitMs = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (fds[0].revents != 0) ReadAvailable(out, outText);
        if (fds[1].revents != 0) ReadAvailable(err, errText);
    }
    return true;
}

void RecordExit(int status, TProcessResult& result) {
    result.Finished = true;
    if (WIFEXITED(status)) {
        result.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.TermSignal = WTERMSIG(status);
    }
}

pid_t WaitBlocking(pid_t pid, int& status) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A program may close its outputs a moment before it ends (or, rarely, keep
// running without them), so the exit is awaited in short steps up to the
// deadline.
bool WaitForExitUntil(pid_t pid, Clock::time_point deadline, TProcessResult& result) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            RecordExit(status, result);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: it has ended, with an exit status nobody can tell.
            result.Finished = true;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A program left running at its time-out is not abandoned as a zombie: a
// detached thread reads and discards its output and reaps it when it ends.
void AdoptRunaway(pid_t pid, UniqueFd out, UniqueFd err) {
    std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
        std::string discardedOut, discardedErr;
        DrainUntil(out, err, discardedOut, discardedErr, std::nullopt);
        int status = 0;
        WaitBlocking(pid, status);
    }).detach();
}

pid_t Spawn(const TProcessRequest& request, Pipe& out, Pipe& err) {
    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.Get(), out.WriteEnd.Get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.Get(), err.WriteEnd.Get(), STDERR_FILENO);
    // Descriptors opened without close-on-exec by any library of this
    // process stay here.
    ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);

    // The program starts with default signal handling and nothing blocked,
    // whatever this process has set up for itself.
    SpawnAttributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attributes.Get(), &all);
    ::posix_spawnattr_setsigmask(attributes.Get(), &none);
    ::posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.Program.c_str()));
    for (const auto& a : request.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = request.SearchPath ? ::posix_spawnp(&pid, request.Program.c_str(), actions.Get(),
                                                       attributes.Get(), argv.data(), environ)
                                      : ::posix_spawn(&pid, request.Program.c_str(), actions.Get(),
                                                      attributes.Get(), argv.data(), environ);
    if (rc != 0) RaiseSystemError(rc);
    return pid;
}

}  // namespace

TProcessResult RunProcess(const TProcessRequest& request) {
    if (request.Program.empty()) RaiseSystemError(ENOENT);
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    const pid_t pid = Spawn(request, out, err);
    out.WriteEnd.Reset();
    err.WriteEnd.Reset();

    const auto deadline = Clock::now() + request.Timeout;
    TProcessResult result;
    if (DrainUntil(out.ReadEnd, err.ReadEnd, result.Output, result.ErrorOutput, deadline) &&
        WaitForExitUntil(pid, deadline, result)) {
        return result;
    }
    if (request.KillAtTimeout) {
        ::kill(pid, SIGKILL);
        int status = 0;
        WaitBlocking(pid, status);
    } else {
        AdoptRunaway(pid, std::move(out.ReadEnd), std::move(err.ReadEnd));
    }
    return result;
}
