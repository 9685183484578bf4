/*
 * Implements Interrupts on one process-wide WatchState. start blocks SIGINT and SIGTERM and
 * launches a watcher thread that polls sigtimedwait until stop sets stopping. A caught signal is
 * stored in signal and wakes every sleepFor. While an EndAtOnce lives, the watcher runs its
 * restore function and ends the program by that signal. Otherwise it waits 450 ms for stop, aborts
 * every registered connection, waits 400 ms more, and exits with 128 plus the signal number. The
 * mutex guards stopping, connections and restoreBeforeEnd, and signalNumber reads the atomic
 * signal without it.
 */
#include "ctl/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fb/database.h"

namespace tavrix::ctl {

namespace {

using std::chrono::milliseconds;

// How long the work has to end by itself before its connections are aborted,
// and then before the program is ended without it: within a second in all.
constexpr milliseconds kGraceBeforeAbort{450};
constexpr milliseconds kGraceAfterAbort{400};
// The watcher checks stopping at least this often, so stop() is joined within about 100 ms even
// when no signal ever comes.
constexpr milliseconds kWatchSlice{100};

struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> signal{0};
    bool stopping = false;
    std::vector<fb::Database*> connections;
    std::function<void()> restoreBeforeEnd;  // set while an EndAtOnce lives
    std::thread watcher;
};

WatchState& state() {
    static WatchState instance;
    return instance;
}

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Writes straight to descriptor 2 with no stdio buffer, since std::_Exit follows and flushes
// nothing.
void writeError(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, length);
}

// As the signal would have ended the program without the watcher.
[[noreturn]] void endBySignal(int signalNumber) {
    ::signal(signalNumber, SIG_DFL);
    // Only this signal is unblocked, and only in the watcher thread, after its default action is
    // restored, so raise ends the process as an unwatched signal would; _Exit covers a raise that
    // returns.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);
}

// Waits until stop() or the time is up; true when stopped.
bool waitForStop(WatchState& s, milliseconds limit) {
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] { return s.stopping; });
}

void abortConnections(WatchState& s) {
    std::lock_guard lock(s.mutex);
    for (fb::Database* db : s.connections) {
        try {
            db->abortConnection();
        } catch (...) {
            // The program ends anyway; a connection that cannot be aborted is left to the fallback.
        }
    }
}

// The restore function is copied under the lock and called outside it, so an EndAtOnce destroyed
// meanwhile cannot clear it during the call.
void handleSignal(WatchState& s, int signalNumber) {
    std::function<void()> restore;
    {
        std::lock_guard lock(s.mutex);
        s.signal = signalNumber;
        restore = s.restoreBeforeEnd;
    }
    s.changed.notify_all();
    if (restore) {
        restore();
        endBySignal(signalNumber);
    }
    // If the work calls stop() within a grace, the watcher returns and leaves the ending to the
    // work.
    if (waitForStop(s, kGraceBeforeAbort)) return;
    abortConnections(s);
    if (waitForStop(s, kGraceAfterAbort)) return;
    writeError("tavrixctl: interrupted\n");
    std::_Exit(128 + signalNumber);
}

void watch() {
    WatchState& s = state();
    const sigset_t set = watchedSignals();
    const timespec slice{0, static_cast<long>(std::chrono::nanoseconds(kWatchSlice).count())};
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.stopping) return;
        }
        // A timeout or EINTR returns -1, which just loops back to the stopping check.
        const int signalNumber = sigtimedwait(&set, nullptr, &slice);
        if (signalNumber > 0) {
            handleSignal(s, signalNumber);
            return;
        }
    }
}

}  // namespace

// Only the calling thread's mask changes, so this must run before other threads start, or they
// would still take the signals themselves.
void Interrupts::start() {
    WatchState& s = state();
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    s.watcher = std::thread(watch);
}

void Interrupts::stop() {
    WatchState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    if (s.watcher.joinable()) s.watcher.join();
}

int Interrupts::signalNumber() {
    return state().signal.load();
}

int Interrupts::exitStatus() {
    return 128 + signalNumber();
}

// The predicate is tested before waiting, so a signal that came earlier returns true at once;
// handleSignal's notify_all ends waits in progress.
bool Interrupts::sleepFor(milliseconds duration) {
    WatchState& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, duration, [&] { return s.signal.load() != 0; });
}

void Interrupts::watchConnection(fb::Database& db) {
    WatchState& s = state();
    std::lock_guard lock(s.mutex);
    s.connections.push_back(&db);
}

void Interrupts::forgetConnection(fb::Database& db) {
    WatchState& s = state();
    std::lock_guard lock(s.mutex);
    s.connections.erase(std::remove(s.connections.begin(), s.connections.end(), &db), s.connections.end());
}

Interrupts::EndAtOnce::EndAtOnce(std::function<void()> restore) {
    WatchState& s = state();
    std::lock_guard lock(s.mutex);
    s.restoreBeforeEnd = std::move(restore);
}

Interrupts::EndAtOnce::~EndAtOnce() {
    WatchState& s = state();
    std::lock_guard lock(s.mutex);
    s.restoreBeforeEnd = nullptr;
}

}  // namespace tavrix::ctl
