#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <chrono>

#include "fb/event_alerter.h"
#include "service/event_hub.h"
#include "service/executor_pool.h"

namespace tavrix {

// Events of one database that a worker listens for (SHD_RELOAD and
// SHD_RUN_NOW; the events of its event-driven tasks), on the service's
// shared listening connection of that database (EventHub). One seam:
// subscribe names with a handler, end. Used on the worker's strand only.
class EventSubscriptions {
  public:
    using Handler = std::function<void(const std::string& name)>;

    // dispatch hands every delivery to the worker's strand.
    // dispatch hands every delivery to the worker's strand; pool serves the
    // deadline of an end.
    EventSubscriptions(ExecutorPool& pool, fb::EventAlerter::Dispatch dispatch);
    EventSubscriptions(const EventSubscriptions&) = delete;
    EventSubscriptions& operator=(const EventSubscriptions&) = delete;

    // Subscribes names (none: nothing to do) of the database source names,
    // on hub's connection to it, in place of what was subscribed. A failure
    // reaches the caller with its cause and leaves nothing subscribed.
    void subscribe(EventHub& hub, const EventSource& source, const std::vector<std::string>& names,
                   Handler handler);
    // Ends the subscription; returns once no delivery of it runs or will
    // start. Ending is a call to the server: a shared connection that does
    // not answer within limit is closed under it.
    void end(std::chrono::milliseconds limit);
    bool active() const { return subscription_ != nullptr; }
    // Requests of the client library it takes (up to 15 names each).
    size_t count() const { return requests_; }
    // Subscribed, and the shared connection that carries it still answers
    // a round trip within limit (one that does not is closed under it). A
    // subscription whose connection has gone is ended and made again by its
    // worker.
    bool alive(std::chrono::milliseconds limit) const;

  private:
    ExecutorPool& pool_;
    fb::EventAlerter::Dispatch dispatch_;
    std::unique_ptr<EventHub::Subscription> subscription_;
    size_t requests_ = 0;
};

}  // namespace tavrix
