#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"

namespace tavrix::test {

// A clock for tests. Virtual time starts where the test says and runs `speed`
// times faster than real time, so a thread that sleeps 1000 ms in a loop wakes
// every 1000/speed real milliseconds and still notices promptly what it is
// asked to do. advance() and setNow() jump; a jump ends the sleeps that it
// passes at once. A speed of 0 stops the clock between jumps.
class VirtualClock final : public Clock {
  public:
    VirtualClock(DateTime start, double speed);

    DateTime now() override;
    void sleepFor(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    void setNow(DateTime time);
    double speed() const { return speed_; }

  private:
    double nowLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable jumped_;
    double base_;  // virtual day count at realBase_
    std::chrono::steady_clock::time_point realBase_;
    const double speed_;
};

}  // namespace tavrix::test
