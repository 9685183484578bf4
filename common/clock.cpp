/*
 * Keeps the process-wide clock in an atomic pointer; when that pointer is null, the system clock
 * is used instead. The system clock reads the wall time as a local DateTime, sleeps the real
 * thread, and measures steady time in days.
 */
#include "common/clock.h"

#include <atomic>
#include <thread>

namespace tavrix {

namespace {

std::atomic<Clock*> currentClock{nullptr};

}  // namespace

Clock& Clock::current() {
    // Acquire pairs with the release in setCurrent, so a clock stored by one thread is fully built
    // when another thread reads it.
    Clock* clock = currentClock.load(std::memory_order_acquire);
    return clock ? *clock : SystemClock::instance();
}

void Clock::setCurrent(Clock* clock) {
    currentClock.store(clock, std::memory_order_release);
}

DateTime SystemClock::now() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

void SystemClock::sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

double SystemClock::steadyDays() {
    // Steady-clock time is counted in 86400-second days, so 43200 seconds reads as 0.5.
    const std::chrono::duration<double, std::ratio<86400>> since =
        std::chrono::steady_clock::now().time_since_epoch();
    return since.count();
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace tavrix
