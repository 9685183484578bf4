#pragma once

#include <chrono>
#include <ratio>

#include "common/date_time.h"

namespace tavrix {

// Whether a step planned for `at`, at most `interval` (days) after it was
// planned, is due at now: when now has reached it, or lies more than an
// interval before it (the local clock was set back meanwhile).
inline bool stepIsDue(DateTime now, DateTime at, double interval) {
    return !(now < at) || at - now > interval;
}

template <typename Rep, typename Period>
double daysOf(std::chrono::duration<Rep, Period> duration) {
    return std::chrono::duration<double, std::ratio<86400>>(duration).count();
}

}  // namespace tavrix
