#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fb/event_alerter.h"

namespace tavrix {

// The database whose events are listened for, as the service connects to it.
struct EventSource {
    std::string connectionString;
    std::string user;
    std::string password;
    int sqlDialect = 1;
    std::string charset = "NONE";
    // For the connect; not part of the source's identity.
    std::chrono::seconds connectTimeout{0};

    auto identity() const { return std::tie(connectionString, user, password, sqlDialect, charset); }
    bool operator<(const EventSource& other) const { return identity() < other.identity(); }
};

// The service's listening connections: one per database (see EventSource),
// shared by every subscription to it. The Firebird client library spends a
// thread on each connection that has events queued, so a service that gave
// each registration its own listening connection would hold a thread per
// registration; registrations of the same database share one here, and a
// thousand registrations of twenty databases cost twenty threads.
//
// A subscription's names are queued on the shared connection (up to 15 per
// request) and delivered as fb::EventAlerter delivers them, through the
// subscriber's dispatcher. A connection found gone (a server that was
// restarted) is never reused: the next subscription to the source opens a
// new one, and subscriptions made on the old one keep it until they end.
// Subscribers look after their own subscription (connectionAlive) and
// subscribe again when it has gone, as they do with their own connection.
//
// Threads: every call may come from any thread. Calls on one source's
// connection are serialised by the source's own lock, so subscriptions to
// different databases go ahead side by side.
class EventHub {
    struct Listener;

  public:
    // The most event names that one request of the client library takes.
    static constexpr size_t kNamesPerRequest = 15;

    // Names queued on a shared connection; ends them when destroyed, and the
    // last subscription of a connection closes it.
    class Subscription {
      public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        // Whether the shared connection still answers (a round trip). False
        // once it has gone: the subscription delivers nothing any more.
        bool connectionAlive();
        // The shared connection, only to close it from another thread
        // (fb::Database::abortConnection) under a call that does not come
        // back; every subscription on it then finds it gone.
        fb::Database& database();
        // Keeps the shared connection (and the object above) for as long as
        // the holder keeps what it returns, past the end of the subscription.
        std::shared_ptr<void> keepConnection() const { return listener_; }

      private:
        friend class EventHub;
        explicit Subscription(std::shared_ptr<Listener> listener);

        std::shared_ptr<Listener> listener_;
        std::vector<std::unique_ptr<fb::EventAlerter>> alerters_;
    };

    EventHub() = default;
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Queues names (at least one; more than kNamesPerRequest take several
    // requests) on the source's shared connection, opening it when there is
    // none or the open one no longer answers. Each delivery goes to handler
    // through dispatch, as fb::EventAlerter says. A failure (connect,
    // subscription) reaches the caller with its cause and leaves nothing
    // queued.
    std::unique_ptr<Subscription> subscribe(const EventSource& source, const std::vector<std::string>& names,
                                            fb::EventAlerter::Dispatch dispatch, fb::EventAlerter::Handler handler);

    // From any thread, returning at once: closes every shared connection
    // under whatever waits on it (the service's stop, a server that answers
    // nothing). Subscriptions still end normally afterwards.
    void abortAll();

    // Shared connections open now, for diagnostics and tests.
    size_t connectionCount();

  private:
    // The source's current listener, connected; a new one when there is
    // none or the current one no longer answers. With the listener's lock
    // held on return.
    std::shared_ptr<Listener> liveListener(const EventSource& source, std::unique_lock<std::mutex>& held);
    void forgetEnded();

    std::mutex mutex_;
    std::map<EventSource, std::weak_ptr<Listener>> listeners_;  // guarded by mutex_
};

}  // namespace tavrix
