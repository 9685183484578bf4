#include "service/event_hub.h"

#include <stdexcept>

#include "service/worker_connection.h"

namespace tavrix {

// One shared connection and what its subscriptions need of it. Its lock
// serialises every call on the connection but abortConnection().
struct EventHub::Listener {
    explicit Listener(const EventSource& source) {
        connection.setDatabase(source.connectionString, source.user, source.password, source.sqlDialect,
                               source.charset, source.connectTimeout);
    }
    // The last subscription has ended: its requests are gone already.
    ~Listener() { connection.disconnectQuietly(); }

    // With mutex held: a round trip; a connection that fails it is gone for good.
    bool answers() {
        if (gone || !connection.connected()) return false;
        try {
            connection.database().ping();
            return true;
        } catch (...) {
            gone = true;
            return false;
        }
    }

    std::mutex mutex;
    WorkerConnection connection;
    bool gone = false;  // guarded by mutex
};

EventHub::Subscription::Subscription(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}

EventHub::Subscription::~Subscription() {
    {
        std::lock_guard lock(listener_->mutex);
        alerters_.clear();
    }
    // The last subscription of a connection closes it, outside the lock.
    listener_.reset();
}

bool EventHub::Subscription::connectionAlive() {
    std::lock_guard lock(listener_->mutex);
    return listener_->answers();
}

fb::Database& EventHub::Subscription::database() {
    return listener_->connection.database();
}

std::unique_ptr<EventHub::Subscription> EventHub::subscribe(const EventSource& source,
                                                            const std::vector<std::string>& names,
                                                            fb::EventAlerter::Dispatch dispatch,
                                                            fb::EventAlerter::Handler handler) {
    if (names.empty()) throw std::invalid_argument("No event names to subscribe");
    std::unique_lock<std::mutex> held;
    std::shared_ptr<Listener> listener = liveListener(source, held);
    // Made before the requests and destroyed, on failure, after the lock is
    // given back: its destructor takes the lock to end what was queued.
    std::unique_ptr<Subscription> subscription(new Subscription(listener));
    try {
        for (size_t first = 0; first < names.size(); first += kNamesPerRequest) {
            const size_t end = std::min(names.size(), first + kNamesPerRequest);
            auto alerter = std::make_unique<fb::EventAlerter>(listener->connection.database(), dispatch, handler);
            alerter->registerEvents({names.begin() + static_cast<std::ptrdiff_t>(first),
                                     names.begin() + static_cast<std::ptrdiff_t>(end)});
            subscription->alerters_.push_back(std::move(alerter));
        }
    } catch (...) {
        held.unlock();
        throw;
    }
    return subscription;
}

std::shared_ptr<EventHub::Listener> EventHub::liveListener(const EventSource& source,
                                                           std::unique_lock<std::mutex>& held) {
    std::shared_ptr<Listener> stale;
    for (;;) {
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard lock(mutex_);
            forgetEnded();
            std::weak_ptr<Listener>& slot = listeners_[source];
            listener = slot.lock();
            // A connection found gone is left to the subscriptions made on it.
            if (!listener || listener == stale) {
                listener = std::make_shared<Listener>(source);
                slot = listener;
            }
        }
        held = std::unique_lock(listener->mutex);
        if (listener->answers()) return listener;
        if (!listener->gone) {
            listener->connection.connect();  // a failure leaves it unconnected for the next subscription
            return listener;
        }
        held.unlock();
        stale = std::move(listener);
    }
}

void EventHub::forgetEnded() {
    for (auto it = listeners_.begin(); it != listeners_.end();)
        it = it->second.expired() ? listeners_.erase(it) : std::next(it);
}

void EventHub::abortAll() {
    std::lock_guard lock(mutex_);
    for (auto& [source, weak] : listeners_)
        if (std::shared_ptr<Listener> listener = weak.lock()) listener->connection.database().abortConnection();
}

size_t EventHub::connectionCount() {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        for (auto& [source, weak] : listeners_)
            if (std::shared_ptr<Listener> listener = weak.lock()) listeners.push_back(std::move(listener));
    }
    size_t open = 0;
    for (const std::shared_ptr<Listener>& listener : listeners) {
        std::lock_guard lock(listener->mutex);
        open += listener->connection.connected() && !listener->gone;
    }
    return open;
}

}  // namespace tavrix
