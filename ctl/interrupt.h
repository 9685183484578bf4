#pragma once

#include <chrono>
#include <functional>

namespace tavrix::fb {
class Database;
}

namespace tavrix::ctl {

// Ctrl-C and SIGTERM for a program whose work waits on Firebird servers.
//
// The Firebird client library installs signal handlers of its own and a call
// to a server that answers nothing never returns, so a handler that only sets
// a flag would not end such a wait. Instead SIGINT and SIGTERM are blocked in
// every thread and one watching thread takes them (sigwait). When one comes:
//  - the work sees interrupted() and its waits (sleepFor) end at once, so that
//    a command that has something to undo (a run request) undoes it;
//  - if the work has not ended after a short grace, the watcher aborts every
//    connection in the registry (fb::Database::abortConnection), which makes
//    the call that waits on a server fail at once;
//  - if even that does not end it, the watcher ends the program with
//    128 + the signal number.
// Without start() (unit tests) nothing is blocked and interrupted() stays false.
class Interrupts {
  public:
    // Blocks the signals in the calling thread, which must be the only one
    // (threads started later inherit the mask), and starts the watcher.
    static void start();
    // Stops and joins the watcher; the signals stay blocked.
    static void stop();

    // The signal that asked the program to end, or 0.
    static int signalNumber();
    static bool interrupted() { return signalNumber() != 0; }
    // The exit status for the signal: 130 for SIGINT, 143 for SIGTERM.
    static int exitStatus();

    // Waits for `duration` or until a signal comes; true when one came.
    static bool sleepFor(std::chrono::milliseconds duration);

    // Puts a connection within the watcher's reach, and takes it out again
    // (before it is destroyed). Watch it before connecting, so that a connect
    // in progress is aborted too.
    static void watchConnection(fb::Database& db);
    static void forgetConnection(fb::Database& db);

    // While the object lives, a signal runs `restore` on the watcher thread and
    // then ends the program by that signal, as it would without the watcher:
    // for a prompt that waits on the terminal with echo off.
    class EndAtOnce {
      public:
        explicit EndAtOnce(std::function<void()> restore);
        ~EndAtOnce();
        EndAtOnce(const EndAtOnce&) = delete;
        EndAtOnce& operator=(const EndAtOnce&) = delete;
    };
};

}  // namespace tavrix::ctl
