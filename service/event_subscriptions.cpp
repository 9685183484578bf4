/*
 * Keeps at most one hub subscription for a worker and how many client library requests it takes;
 * subscribe ends any previous one first, and end and alive hold the shared connection and run
 * under a deadline served by the pool.
 */
#include "service/event_subscriptions.h"

#include "service/call_deadline.h"

namespace tavrix {

EventSubscriptions::EventSubscriptions(ExecutorPool& pool, fb::EventAlerter::Dispatch dispatch)
    : pool_(pool), dispatch_(std::move(dispatch)) {}

void EventSubscriptions::subscribe(EventHub& hub, const EventSource& source, const std::vector<std::string>& names,
                                   Handler handler) {
    // Ends the old subscription even when names is empty, so an empty list leaves nothing
    // subscribed.
    end(source.connectTimeout);
    if (names.empty()) return;
    subscription_ = hub.subscribe(source, names, dispatch_,
                                   [handler = std::move(handler)](const std::string& name, int) { handler(name); });
    // Rounded up: with 15 names a request, 31 names take (31 + 14) / 15 = 3.
    requests_ = (names.size() + EventHub::kNamesPerRequest - 1) / EventHub::kNamesPerRequest;
}

bool EventSubscriptions::alive(std::chrono::milliseconds limit) const {
    if (!subscription_) return false;
    const std::shared_ptr<void> connection = subscription_->keepConnection();
    const CallDeadline deadline(pool_, subscription_->database(), limit);
    return subscription_->connectionAlive();
}

void EventSubscriptions::end(std::chrono::milliseconds limit) {
    if (!subscription_) return;
    requests_ = 0;
    // The connection outlives the deadline, which may close it until it is disarmed.
    const std::shared_ptr<void> connection = subscription_->keepConnection();
    const CallDeadline deadline(pool_, subscription_->database(), limit);
    subscription_.reset();
}

}  // namespace tavrix
