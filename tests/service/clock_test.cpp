/*
 * Tests the process-wide clock seam: Clock::current() starts as the SystemClock singleton, and a
 * ScopedClock installs another clock only for its own scope. A VirtualClock is built from a start
 * time and a rate: at 0 it stands still, and at 1000 a real millisecond is a virtual second. Its
 * sleeps end once enough virtual time has passed, and a jump with advance() or setNow() wakes them
 * at once. setLocalTime() moves the readings but leaves running sleeps as they were, and reads()
 * counts the calls to now().
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/service/virtual_clock.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::VirtualClock;

namespace {

// Real elapsed milliseconds on the steady clock, so each measurement is independent of whichever
// Clock is current.
double realMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Clock, TheSystemClockIsTheDefaultAndCanBeReplaced) {
    EXPECT_EQ(&Clock::current(), &SystemClock::instance());
    const DateTime fromSystem = DateTime::fromSystemTime(std::chrono::system_clock::now());
    // days() is measured in days, so a tolerance of 2 * kOneSecond means two seconds expressed as
    // a fraction of a day.
    EXPECT_NEAR(Clock::current().now().days(), fromSystem.days(), 2 * DateTime::kOneSecond);

    // Rate 0 keeps the reading exactly at its start, which is what lets the exact EXPECT_EQ below
    // hold.
    VirtualClock clock(DateTime::fromDate(2024, 3, 4), 0);
    {
        ScopedClock scoped(clock);
        EXPECT_EQ(Clock::current().now(), DateTime::fromDate(2024, 3, 4));
    }
    // Leaving the scope must restore the system clock rather than leave a dangling pointer to the
    // virtual one.
    EXPECT_EQ(&Clock::current(), &SystemClock::instance());
}

TEST(VirtualClock, RunsFasterThanRealTimeAndSleepsAccordingly) {
    const DateTime start = DateTime::fromDate(2024, 3, 4) + DateTime::fromTime(10, 0).days();
    VirtualClock clock(start, 1000);
    const auto realStart = std::chrono::steady_clock::now();
    clock.sleepFor(2000ms);  // two virtual seconds = about 2 real milliseconds
    const double realMs = realMsSince(realStart);
    EXPECT_LT(realMs, 200);
    const double virtualSeconds = (clock.now() - start) / DateTime::kOneSecond;
    EXPECT_GE(virtualSeconds, 2.0);
    // At rate 1000, virtual seconds should track real milliseconds; the tolerance is 1 plus 10% to
    // allow for scheduling jitter.
    EXPECT_NEAR(virtualSeconds, realMsSince(realStart), 1.0 + realMsSince(realStart) * 0.1);
}

TEST(VirtualClock, AJumpEndsTheSleepsItPassesAtOnce) {
    VirtualClock stopped(DateTime::fromDate(2024, 3, 4), 0);
    VirtualClock slow(DateTime::fromDate(2024, 3, 4), 1);
    for (VirtualClock* clock : {&stopped, &slow}) {
        std::atomic<bool> woke{false};
        std::thread sleeper([&] {
            clock->sleepFor(std::chrono::hours(1));
            woke = true;
        });
        // Gives the sleeper time to enter its sleep before the state is checked.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(woke);
        clock->advance(30min);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(woke) << "half an hour is not an hour";
        const auto jump = std::chrono::steady_clock::now();
        // 30 + 31 = 61 virtual minutes passes the hour, so the sleeper must wake in well under 500
        // real ms even on the slow clock.
        clock->setNow(clock->now() + 31 * DateTime::kOneMinute);
        sleeper.join();
        EXPECT_TRUE(woke);
        EXPECT_LT(realMsSince(jump), 500);
    }
}

TEST(VirtualClock, TheLocalTimeSetByHandMovesTheReadingsButNotTheSleeps) {
    const DateTime start = DateTime::fromDate(2024, 3, 4);
    VirtualClock clock(start, 1000);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleepFor(2000ms);  // about two real milliseconds
        woke = true;
    });
    clock.setLocalTime(start - DateTime::kOneHour);
    EXPECT_NEAR(clock.now().days(), (start - DateTime::kOneHour).days(), DateTime::kOneSecond);
    const auto set = std::chrono::steady_clock::now();
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(realMsSince(set), 500) << "setting the clock back made the sleep no longer";

    // Each call to now() adds exactly one to reads().
    const size_t reads = clock.reads();
    clock.now();
    EXPECT_EQ(clock.reads(), reads + 1);
}

}  // namespace tavrix
