#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tavrix::fb {

// Keeps the attaches in progress to one server at a few at a time, process
// wide. Each attach waits for the server on a helper thread of its own (see
// Database::connect), so a burst of connects would otherwise cost a thread
// each on top of the threads that asked for them, and a flood of logins
// that the server serves no faster. Those beyond the limit wait in the
// order they came, costing no thread of their own; a wait can be withdrawn
// from another thread and ends at a deadline.
class ConnectGate {
  public:
    // Attaches in progress per server in the process-wide gate.
    static constexpr int kPerServer = 4;

    explicit ConnectGate(int perServer);
    ConnectGate(const ConnectGate&) = delete;
    ConnectGate& operator=(const ConnectGate&) = delete;

    // The gate every Database::connect() passes.
    static ConnectGate& process();

    // One caller's turn at the gate: made before entering, so that another
    // thread can withdraw it while it waits.
    class Turn {
      public:
        explicit Turn(ConnectGate& gate) : gate_(gate) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Leaves the gate when inside.
        ~Turn();

        enum class Outcome { Inside, Withdrawn, TimedOut };
        // Waits until fewer than the limit of attaches to server are in
        // progress, then counts this one in. Withdrawn when withdraw() came
        // first (before or during the wait); TimedOut when the deadline
        // passed first.
        Outcome enter(const std::string& server, std::chrono::steady_clock::time_point deadline);
        // From any thread: ends the wait of enter() (or makes a later one
        // end at once). A turn already inside stays inside until leave().
        void withdraw();
        // Hands the place to the next in line, or frees it; once only.
        void leave();

      private:
        friend class ConnectGate;
        ConnectGate& gate_;
        std::string server_;
        // Under the gate's mutex.
        bool inside_ = false;
        bool withdrawn_ = false;
        std::condition_variable admitted_;
    };

    // Attaches counted in for server now, and those in line (tests).
    int inside(const std::string& server) const;
    int waiting(const std::string& server) const;

  private:
    struct Server {
        int inside = 0;
        std::deque<Turn*> waiting;
    };
    void leave(Turn& turn);

    const int perServer_;
    mutable std::mutex mutex_;
    std::map<std::string, Server> servers_;
};

// The server part of a Firebird connection string, lower-cased: "host",
// "host/port" or "[v6]/port" of "host/port:path", the "host:port" of a
// "inet://host:port/path" URL; empty for a local path.
std::string serverOf(const std::string& connectionString);

}  // namespace tavrix::fb
