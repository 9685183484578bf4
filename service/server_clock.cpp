/*
 * Keeps the server's time as an offset from the service's steady clock. take() computes each
 * reading's offset under the mutex, sets it on the first reading, and afterwards only when it
 * moved by more than the tolerance, logging large differences. now() adds the atomic offset to the
 * steady clock without locking.
 */
#include "service/server_clock.h"

#include <cmath>
#include <cstdio>

#include "common/clock.h"
#include "service/service_log.h"

namespace tavrix {

namespace {

// "+420 s": a signed whole number of seconds.
std::string secondsText(double days) {
    char text[40];
    std::snprintf(text, sizeof text, "%+.0f s", days / DateTime::kOneSecond);
    return text;
}

}  // namespace

void ServerClock::setLogPrefix(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    logPrefix_ = prefix;
}

DateTime ServerClock::now() const {
    Clock& clock = Clock::current();
    // Until the first reading there is no offset, so the service's own wall-clock time is
    // returned.
    if (!measured_.load()) return clock.now();
    return DateTime(clock.steadyDays() + offset_.load());
}

double ServerClock::takeReading(DateTime serverReading) {
    return take(serverReading, kTolerance);
}

void ServerClock::followReading(DateTime serverReading) {
    take(serverReading, 0);
}

double ServerClock::take(DateTime serverReading, double tolerance) {
    Clock& clock = Clock::current();
    std::lock_guard lock(mutex_);
    const double offset = clock.fromServerReading(serverReading).days() - clock.steadyDays();
    if (!measured_.load()) {
        offset_ = offset;
        measured_ = true;
        // Said once, so that a difference of the clocks is no surprise.
        const double ahead = DateTime(clock.steadyDays() + offset) - clock.now();
        if (std::fabs(ahead) > kNotableChange)
            writeLog(logPrefix_ + " Server time: the server's clock is " + secondsText(ahead) +
                     " from the service's; tasks are due by the server's time");
        return 0;
    }
    const double change = offset - offset_.load();
    // Written as !(x > t), a NaN change counts as no change. With tolerance 0 (followReading) any
    // nonzero change is taken: a reading 0.4 s off is ignored by takeReading but followed by
    // followReading.
    if (!(std::fabs(change) > tolerance)) return 0;
    offset_ = offset;
    if (std::fabs(change) > kNotableChange)
        writeLog(logPrefix_ + " Server time: the server's clock moved " + secondsText(change) +
                 " against the service's; tasks are due by the server's time");
    return change;
}

}  // namespace tavrix
