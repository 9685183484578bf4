#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrix::fb {

class Database;

// Subscription to up to 15 Firebird events on one connection. Each delivery
// (event name, number of posts since the last delivery) is handed to the
// dispatcher the owner supplies, which runs the handler on the owner's thread.
// The first report of the server after subscribing is the baseline and is not
// delivered. Nothing is delivered after unregisterEvents() returns or the
// alerter is destroyed, even when the dispatcher still holds queued items.
//
// Threads: registerEvents(), unregisterEvents(), registered() and the
// destructor are called on the thread that holds the Database (see Database).
// The dispatcher is called on a thread of the client library (one per
// connection), so it must be safe to call from there; the handler runs
// wherever the dispatcher runs it (in the service, its database's strand) and may
// itself call unregisterEvents().
class EventAlerter {
public:
    using Dispatch = std::function<void(std::function<void()>)>;
    using Handler = std::function<void(const std::string& name, int count)>;

    EventAlerter(Database& db, Dispatch dispatch, Handler handler);
    ~EventAlerter();
    EventAlerter(const EventAlerter&) = delete;
    EventAlerter& operator=(const EventAlerter&) = delete;

    // Throws fb::Error for no names, more than 15, or a failed subscription.
    void registerEvents(const std::vector<std::string>& names);
    void unregisterEvents();
    bool registered() const;

private:
    struct State;
    Database& db_;
    Dispatch dispatch_;
    Handler handler_;
    std::shared_ptr<State> state_;
};

}  // namespace tavrix::fb
