/*
 * Implements VirtualClock: virtual time in days is base_ plus the steady real time since realBase_
 * times speed_, all under mutex_. Readings add localOffset_, but sleeps and steadyDays() do not.
 * advance() and setNow() move base_ and wake sleepers through jumped_, while setLocalTime()
 * changes only the offset.
 */
#include "tests/service/virtual_clock.h"

#include <algorithm>

namespace tavrix::test {

namespace {

constexpr double kMsPerDay = 86400000.0;

double realLocalDays() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now()).days();
}

}  // namespace

VirtualClock::VirtualClock(DateTime start, double speed)
    : base_(start.days()),
      realBase_(std::chrono::steady_clock::now()),
      realWallBase_(realLocalDays()),
      speed_(speed) {}

double VirtualClock::nowLocked() const {
    const std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - realBase_;
    // At speed 10, 8640 real ms add 8640 * 10 / 86400000 = 0.001 days.
    return base_ + real.count() * speed_ / kMsPerDay;
}

DateTime VirtualClock::now() {
    ++reads_;
    std::lock_guard lock(mutex_);
    return DateTime(nowLocked() + localOffset_);
}

double VirtualClock::steadyDays() {
    ++reads_;
    std::lock_guard lock(mutex_);
    return nowLocked();
}

DateTime VirtualClock::fromServerReading(DateTime reading) {
    std::lock_guard lock(mutex_);
    // The server runs in real time: a reading one real hour past realWallBase_ at speed 60 lands
    // sixty hours past base_, with no local offset.
    return DateTime(base_ + (reading.days() - realWallBase_) * speed_);
}

std::chrono::nanoseconds VirtualClock::realWaitFor(std::chrono::nanoseconds duration) {
    const std::chrono::nanoseconds longest = kLongestRealWait;
    if (speed_ <= 0) return longest;
    // At speed 100 a virtual second is 10 real ms, cut to kLongestRealWait, 5 ms.
    const auto real = std::chrono::nanoseconds(static_cast<int64_t>(duration.count() / speed_));
    return std::min(real, longest);
}

void VirtualClock::sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const double end = nowLocked() + duration.count() / kMsPerDay;
    for (;;) {
        // Measured again after each wake, since a jump may already have passed end.
        const double left = end - nowLocked();
        if (left <= 0) return;
        if (speed_ <= 0) {
            jumped_.wait(lock);  // a stopped clock moves only by jumps
            continue;
        }
        jumped_.wait_for(lock, std::chrono::duration<double, std::milli>(left * kMsPerDay / speed_));
    }
}

void VirtualClock::advance(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(mutex_);
        base_ += duration.count() / kMsPerDay;
    }
    jumped_.notify_all();
}

void VirtualClock::setNow(DateTime time) {
    {
        std::lock_guard lock(mutex_);
        // The offset is taken off so that now() reads exactly time, and both real bases restart.
        base_ = time.days() - localOffset_;
        realBase_ = std::chrono::steady_clock::now();
        realWallBase_ = realLocalDays();
    }
    jumped_.notify_all();
}

void VirtualClock::setLocalTime(DateTime time) {
    std::lock_guard lock(mutex_);
    localOffset_ = time.days() - nowLocked();
}

}  // namespace tavrix::test
