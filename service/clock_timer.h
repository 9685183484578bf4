#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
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
// (see Clock::realWaitFor). Never nothing: for a wait of nothing asio arms its
// timer descriptor at an absolute moment, which a time-faking preload (as the
// clock tests use) moves by its offset; a microsecond is armed as a relative
// wait like any other.
struct ServiceWaitTraits {
    static constexpr ServiceSteadyClock::duration kShortestWait = std::chrono::microseconds(1);

    static ServiceSteadyClock::duration to_wait_duration(const ServiceSteadyClock::duration& d) {
        if (d <= kShortestWait) return kShortestWait;
        return std::max(Clock::current().realWaitFor(d), kShortestWait);
    }
    static ServiceSteadyClock::duration to_wait_duration(const ServiceSteadyClock::time_point& t) {
        return to_wait_duration(t - ServiceSteadyClock::now());
    }
};

// A timer on the service's clock.
using ClockTimer = boost::asio::basic_waitable_timer<ServiceSteadyClock, ServiceWaitTraits>;

// Real waits (the steady clock), never of nothing, for the same reason.
struct RealWaitTraits {
    using Duration = std::chrono::steady_clock::duration;
    static Duration to_wait_duration(const Duration& d) {
        return std::max<Duration>(d, std::chrono::microseconds(1));
    }
    static Duration to_wait_duration(const std::chrono::steady_clock::time_point& t) {
        return to_wait_duration(t - std::chrono::steady_clock::now());
    }
};

// A timer in real time.
using RealTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock, RealWaitTraits>;

}  // namespace tavrix
