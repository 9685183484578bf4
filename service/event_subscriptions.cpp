#include "service/event_subscriptions.h"

#include <algorithm>

namespace tavrix {

namespace {

// The most event names that one subscription takes.
constexpr size_t kEventsPerSubscription = 15;

}  // namespace

TaskEventSubscriptions::TaskEventSubscriptions(fb::Database& db, fb::EventAlerter::Dispatch dispatch)
    : db_(db), dispatch_(std::move(dispatch)) {}

void TaskEventSubscriptions::subscribe(const std::vector<std::string>& names, Handler handler) {
    try {
        for (size_t first = 0; first < names.size(); first += kEventsPerSubscription) {
            const size_t end = std::min(names.size(), first + kEventsPerSubscription);
            auto alerter = std::make_unique<fb::EventAlerter>(
                db_, dispatch_, [handler](const std::string& name, int) { handler(name); });
            alerter->registerEvents({names.begin() + static_cast<std::ptrdiff_t>(first),
                                     names.begin() + static_cast<std::ptrdiff_t>(end)});
            alerters_.push_back(std::move(alerter));
        }
    } catch (...) {
        end();
        throw;
    }
}

void TaskEventSubscriptions::end() {
    alerters_.clear();
}

}  // namespace tavrix
