#pragma once

#include <chrono>

#include "common/date_time.h"

namespace tavrix {

// The local clock and the sleeps of the service. Everything that reads the
// time of day or waits for a while goes through one Clock, so that tests can
// put a virtual clock in its place and run minutes of service life in
// milliseconds.
class Clock {
  public:
    virtual ~Clock() = default;

    // The current local date and time.
    virtual DateTime now() = 0;
    // Blocks the calling thread for the given time of this clock.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // A reading in days that moves on only with the time that passes:
    // setting the local clock does not change it. Only differences between
    // two readings mean anything. By default the local clock.
    virtual double steadyDays() { return now().days(); }
    // A reading of another computer's wall clock (the database server's),
    // taken just now, in this clock's time: as it is for the real clock. A
    // test clock that runs faster than real time maps it onto its own pace.
    virtual DateTime fromServerReading(DateTime reading) { return reading; }
    // How long to wait in real time before looking at this clock again when
    // the wait is to last `duration` of its time: the duration itself for
    // the real clock. A test clock that runs faster shortens it, and one
    // that can jump keeps it short enough to see the jump soon.
    virtual std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) { return duration; }

    // The process-wide clock: the system clock unless replaced. Whoever
    // replaces it keeps the replacement alive, and puts the old clock back
    // (nullptr = the system clock) only when no thread uses it any more.
    static Clock& current();
    static void setCurrent(Clock* clock);
};

// The computer's own clock.
class SystemClock final : public Clock {
  public:
    DateTime now() override;
    void sleepFor(std::chrono::milliseconds duration) override;
    double steadyDays() override;

    static SystemClock& instance();
};

// Makes a clock the process-wide one for the lifetime of this object.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock) { Clock::setCurrent(&clock); }
    ~ScopedClock() { Clock::setCurrent(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tavrix
