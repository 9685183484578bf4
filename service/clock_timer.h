#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "common/clock.h"

namespace tavrix {

// The service's steady clock (Clock::current().steadyDays()) as a chrono
// clock, so that timers wait on the injectable clock: a test that puts a
// virtual clock in place runs minutes of waiting in milliseconds.
struct ServiceSteadyClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ServiceSteadyClock>;
    static constexpr bool is_steady = true;

    static time_point now() {
        return time_point(duration(std::llround(Clock::current().steadyDays() * 86400e9)));
    }
};

// How long a timer's thread really waits before it looks at the clock again
// (see Clock::realWaitFor).
struct ServiceWaitTraits {
    static ServiceSteadyClock::duration to_wait_duration(const ServiceSteadyClock::duration& d) {
        if (d.count() <= 0) return ServiceSteadyClock::duration(0);
        return Clock::current().realWaitFor(d);
    }
    static ServiceSteadyClock::duration to_wait_duration(const ServiceSteadyClock::time_point& t) {
        return to_wait_duration(t - ServiceSteadyClock::now());
    }
};

// A timer on the service's clock.
using ClockTimer = boost::asio::basic_waitable_timer<ServiceSteadyClock, ServiceWaitTraits>;

}  // namespace tavrix
