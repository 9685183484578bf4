/*
 * Admits at most perServer turns at a time for each server key, with one mutex guarding a map of
 * per-server counts and FIFO queues. enter() goes straight in when there is room and nobody is
 * queued. Otherwise it queues a pointer to the turn and waits on that turn's own condition
 * variable. leave() passes the place directly to the head of the queue, and withdraw() wakes a
 * waiting turn. serverOf makes the key that turns for one server share.
 */
#include "fb/connect_gate.h"

#include <algorithm>
#include <cctype>

namespace tavrix::fb {

// Values below 1 are clamped, so a limit of 0 or less still lets one turn in at a time.
ConnectGate::ConnectGate(int perServer) : perServer_(perServer < 1 ? 1 : perServer) {}

ConnectGate& ConnectGate::process() {
    static ConnectGate gate(kPerServer);
    return gate;
}

ConnectGate::Turn::~Turn() {
    leave();
}

ConnectGate::Turn::Outcome ConnectGate::Turn::enter(const std::string& server,
                                                    std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(gate_.mutex_);
    if (withdrawn_) return Outcome::Withdrawn;
    server_ = server;
    Server& state = gate_.servers_[server];
    // Requires an empty queue too, so a newcomer never overtakes turns already waiting.
    if (state.inside < gate_.perServer_ && state.waiting.empty()) {
        ++state.inside;
        inside_ = true;
        return Outcome::Inside;
    }
    state.waiting.push_back(this);
    // `ended` is the predicate's value. It is true when the wait ended by admission or withdrawal
    // and false when the deadline passed.
    const bool ended = admitted_.wait_until(lock, deadline, [&] { return inside_ || withdrawn_; });
    if (inside_ && !withdrawn_) return Outcome::Inside;
    if (inside_) {
        // Let in and withdrawn at once: the place goes to the next in line.
        lock.unlock();
        // leave() takes the gate mutex itself, which is not recursive, so the lock is released
        // first.
        leave();
        return Outcome::Withdrawn;
    }
    // A turn that stops waiting removes itself, so that leave() never hands a place to a turn that
    // is no longer waiting.
    state.waiting.erase(std::find(state.waiting.begin(), state.waiting.end(), this));
    return ended ? Outcome::Withdrawn : Outcome::TimedOut;
}

void ConnectGate::Turn::withdraw() {
    std::lock_guard lock(gate_.mutex_);
    withdrawn_ = true;
    admitted_.notify_all();
}

void ConnectGate::Turn::leave() {
    gate_.leave(*this);
}

void ConnectGate::leave(Turn& turn) {
    std::lock_guard lock(mutex_);
    // A turn not inside is skipped, so an explicit leave() followed by the destructor's leave()
    // frees the place only once.
    if (!turn.inside_) return;
    turn.inside_ = false;
    Server& state = servers_[turn.server_];
    if (state.waiting.empty()) {
        --state.inside;
        return;
    }
    // The place passes on without ever being free, so that nobody jumps the line.
    Turn* next = state.waiting.front();
    state.waiting.pop_front();
    // The inside count stays the same, because the place moves from the leaving turn to the next
    // one.
    next->inside_ = true;
    next->admitted_.notify_all();
}

int ConnectGate::inside(const std::string& server) const {
    std::lock_guard lock(mutex_);
    const auto found = servers_.find(server);
    return found == servers_.end() ? 0 : found->second.inside;
}

int ConnectGate::waiting(const std::string& server) const {
    std::lock_guard lock(mutex_);
    const auto found = servers_.find(server);
    return found == servers_.end() ? 0 : static_cast<int>(found->second.waiting.size());
}

std::string serverOf(const std::string& connectionString) {
    std::string server;
    const auto scheme = connectionString.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        server = connectionString.substr(start, connectionString.find('/', start) - start);
    } else if (!connectionString.empty() && connectionString.front() == '[') {
        // For example, "[::1]/3050:/db" takes the first colon after the bracket and gives
        // "[::1]/3050". An unclosed bracket gives an empty server.
        const auto bracket = connectionString.find(']');
        const auto colon = bracket == std::string::npos ? bracket : connectionString.find(':', bracket);
        if (colon != std::string::npos) server = connectionString.substr(0, colon);
    } else {
        const auto colon = connectionString.find(':');
        // One letter before the colon is a drive, not a server.
        if (colon != std::string::npos && colon > 1) server = connectionString.substr(0, colon);
    }
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return server;
}

}  // namespace tavrix::fb
