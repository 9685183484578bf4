#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"

namespace tavrix::test {

// A clock for tests. Virtual time starts where the test says and runs `speed`
// times faster than real time, so a thread that sleeps 1000 ms in a loop wakes
// every 1000/speed real milliseconds and still notices promptly what it is
// asked to do. advance() and setNow() jump; a jump ends the sleeps that it
// passes at once. A speed of 0 stops the clock between jumps. setLocalTime()
// is the local clock set to another time by hand: the readings jump, while
// sleeps last their own length, as on a real computer. The database server's
// clock runs in real time: a reading of it is mapped onto the virtual pace
// (fromServerReading), so that the server's time and the virtual time keep
// step as they would if the whole world ran faster.
class VirtualClock final : public Clock {
  public:
    VirtualClock(DateTime start, double speed);

    DateTime now() override;
    void sleepFor(std::chrono::milliseconds duration) override;
    double steadyDays() override;
    DateTime fromServerReading(DateTime reading) override;
    // The duration at this clock's pace, and never more than kLongestRealWait,
    // so that a timer sees a jump soon; a stopped clock looks every
    // kLongestRealWait.
    std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) override;
    static constexpr std::chrono::milliseconds kLongestRealWait{5};

    void advance(std::chrono::milliseconds duration);
    void setNow(DateTime time);
    void setLocalTime(DateTime time);
    double speed() const { return speed_; }
    // How often the clock has been read (now(), steadyDays()).
    size_t reads() const { return reads_.load(); }

  private:
    double nowLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable jumped_;
    double base_;  // virtual day count at realBase_, as sleeps count it
    double localOffset_ = 0;  // what setLocalTime() added to the readings
    std::atomic<size_t> reads_{0};
    std::chrono::steady_clock::time_point realBase_;
    double realWallBase_;  // the real local time at realBase_, as a day count
    const double speed_;
};

}  // namespace tavrix::test
