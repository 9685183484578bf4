#include "service/working_window.h"

#include <cmath>
#include <cstdint>

namespace tavrix {

namespace {

int64_t millisecondsOfDay(DateTime timeOfDay) {
    return std::llround(timeOfDay.days() * 86400000.0);
}

}  // namespace

bool WorkingWindow::isOpen(const std::array<TimeInterval, 7>& weekTime, DateTime localTime) {
    // Whole milliseconds, so that 10:00:00 is 10:00 and not a hair before it.
    const DateTime::Parts p = localTime.parts();
    const int weekDay = DateTime::fromDate(p.year, p.month, p.day).dayOfWeek();
    const int64_t now = millisecondsOfDay(DateTime::fromTime(p.hour, p.minute, p.second, p.millisecond));
    const TimeInterval& window = weekTime[static_cast<size_t>(weekDay)];
    return millisecondsOfDay(window.timeFrom) <= now && now < millisecondsOfDay(window.timeTo);
}

}  // namespace tavrix
