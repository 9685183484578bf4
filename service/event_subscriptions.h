#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fb/event_alerter.h"

namespace tavrix {

// The subscriptions that carry the events of a database's event-driven
// tasks, on the database worker's connection: as many names per
// subscription as one takes. One seam: subscribe names with a handler, end.
// Used on the worker's strand only.
class TaskEventSubscriptions {
  public:
    using Handler = std::function<void(const std::string& name)>;

    // dispatch hands every delivery to the worker's strand.
    TaskEventSubscriptions(fb::Database& db, fb::EventAlerter::Dispatch dispatch);
    TaskEventSubscriptions(const TaskEventSubscriptions&) = delete;
    TaskEventSubscriptions& operator=(const TaskEventSubscriptions&) = delete;

    // Subscribes names (none: nothing to do). A subscription that fails ends
    // those made before it and reaches the caller with its cause.
    void subscribe(const std::vector<std::string>& names, Handler handler);
    // Ends every subscription; each returns once no delivery of it runs or
    // will start.
    void end();
    bool active() const { return !alerters_.empty(); }
    size_t count() const { return alerters_.size(); }

  private:
    fb::Database& db_;
    fb::EventAlerter::Dispatch dispatch_;
    std::vector<std::unique_ptr<fb::EventAlerter>> alerters_;
};

}  // namespace tavrix
