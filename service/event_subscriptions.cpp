#include "service/event_subscriptions.h"

namespace tavrix {

EventSubscriptions::EventSubscriptions(fb::EventAlerter::Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

void EventSubscriptions::subscribe(EventHub& hub, const EventSource& source, const std::vector<std::string>& names,
                                   Handler handler) {
    end();
    if (names.empty()) return;
    subscription_ = hub.subscribe(source, names, dispatch_,
                                   [handler = std::move(handler)](const std::string& name, int) { handler(name); });
    requests_ = (names.size() + EventHub::kNamesPerRequest - 1) / EventHub::kNamesPerRequest;
}

void EventSubscriptions::end() {
    subscription_.reset();
    requests_ = 0;
}

}  // namespace tavrix
