/*
 * Converts a DateTime, a double count of days since 1899-12-30, to and from calendar parts,
 * Firebird date and time pairs, local system time and text. The whole part of the count is the day
 * and its fraction is the time of day. Builders turn calendar fields into a day count with
 * calendarDay and countOfDay. Readers split the count with splitDayCount and let chrono work out
 * the fields. For negative counts the time is the size of the fraction, so builders subtract it
 * and readers take its absolute value.
 */
#include "common/date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavrix {

namespace {

namespace chrono = std::chrono;

// Day 0 of the day count.
constexpr chrono::sys_days kDayZero{chrono::year{1899} / chrono::December / 30};

// This is 86,400,000 milliseconds; splitDayCount scales the fraction of a day by it.
constexpr int64_t kMsPerDay = chrono::milliseconds(chrono::days{1}).count();

chrono::sys_days dayOfCount(int64_t dayCount) {
    return kDayZero + chrono::days{dayCount};
}

int64_t countOfDay(chrono::sys_days day) {
    return (day - kDayZero).count();
}

// Month and day may run over: month 13 is January of the next year, day 32 of
// January is 1 February, day 0 the last day of the month before.
chrono::sys_days calendarDay(int year, int month, int day) {
    // Adding months carries into the year: year 2023 with month 13 is January 2023 plus 12 months,
    // which is January 2024. Day 32 is 1 January plus 31 days, which is 1 February.
    const chrono::year_month yearMonth = chrono::year{year} / chrono::January + chrono::months{month - 1};
    return chrono::sys_days{yearMonth / 1} + chrono::days{day - 1};
}

// A day count taken apart: the calendar day of its whole part and the time of
// day of its fraction, rounded to the millisecond.
struct DayAndTime {
    chrono::sys_days day;
    chrono::milliseconds timeOfDay;
};

DayAndTime splitDayCount(double dayCount) {
    double whole = std::trunc(dayCount);
    // std::trunc rounds toward zero and std::fabs drops the sign, so -1.25 splits into day -1 and
    // 0.25 of a day, which is 06:00.
    chrono::milliseconds timeOfDay{std::llround(std::fabs(dayCount - whole) * kMsPerDay)};
    if (timeOfDay >= chrono::days{1}) {
        timeOfDay -= chrono::days{1};
        // Times count forwards from midnight on either side of the epoch, so
        // a time rounded up to 24:00 is always the start of the next day.
        whole += 1;
    }
    return {dayOfCount(static_cast<int64_t>(whole)), timeOfDay};
}

int weekdayNumber(chrono::sys_days day) {
    // c_encoding numbers Sunday 0 through Saturday 6.
    return static_cast<int>(chrono::weekday{day}.c_encoding());
}

}  // namespace

DateTime DateTime::fromDate(int year, int month, int day) {
    return DateTime(static_cast<double>(countOfDay(calendarDay(year, month, day))));
}

DateTime DateTime::fromTime(int hour, int minute, int second, int millisecond) {
    const chrono::milliseconds timeOfDay = chrono::hours{hour} + chrono::minutes{minute} +
                                           chrono::seconds{second} + chrono::milliseconds{millisecond};
    // The fields are summed in milliseconds and then expressed in days: 6 hours is 21,600,000 ms,
    // which is 0.25.
    return DateTime(chrono::duration<double, chrono::days::period>(timeOfDay).count());
}

DateTime DateTime::fromParts(const Parts& p) {
    const double date = fromDate(p.year, p.month, p.day).days();
    const double time = fromTime(p.hour, p.minute, p.second, p.millisecond).days();
    // Before 1899-12-30 the fraction is subtracted: -1.25 is 29 Dec 1899 06:00.
    return DateTime(date >= 0 ? date + time : date - time);
}

DateTime::Parts DateTime::parts() const {
    const DayAndTime split = splitDayCount(days_);
    // The time of day is under one day here, so the hours stay between 0 and 23.
    const chrono::year_month_day date{split.day};
    const chrono::hh_mm_ss<chrono::milliseconds> time{split.timeOfDay};
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count()),
            static_cast<int>(time.subseconds().count())};
}

DateTime DateTime::datePart() const {
    // Truncation toward zero keeps the day of a negative count: -1.25 gives -1.
    return DateTime(std::trunc(days_));
}

DateTime DateTime::timePart() const {
    // The time comes out as a positive fraction for either sign, matching how fromParts built it.
    return DateTime(std::fabs(days_ - std::trunc(days_)));
}

int DateTime::dayOfWeek() const {
    return weekdayNumber(dayOfCount(static_cast<int64_t>(std::trunc(days_))));
}

int32_t DateTime::firebirdDate() const {
    // Only the whole day is used, moved by kFirebirdDateOffset into the Firebird day number.
    return static_cast<int32_t>(std::trunc(days_)) + kFirebirdDateOffset;
}

uint32_t DateTime::firebirdTime() const {
    const double fraction = std::fabs(days_ - std::trunc(days_));
    // The time is counted in 864,000,000 ticks a day, so each tick is 100 microseconds and noon
    // (0.5) is 432,000,000. A fraction that rounds up to a full day is clamped to the last tick
    // instead of spilling into the next day.
    uint64_t ticks = static_cast<uint64_t>(std::llround(fraction * 864000000.0));
    return static_cast<uint32_t>(ticks >= 864000000ULL ? 863999999ULL : ticks);
}

DateTime DateTime::fromFirebird(int32_t date, uint32_t time) {
    const double day = static_cast<double>(date - kFirebirdDateOffset);
    const double fraction = time / 864000000.0;
    // A negative day takes the fraction away, as fromParts does.
    return DateTime(day >= 0 ? day + fraction : day - fraction);
}

DateTime DateTime::fromSystemTime(chrono::system_clock::time_point tp) {
    const auto sinceEpoch = chrono::duration_cast<chrono::milliseconds>(tp.time_since_epoch());
    // Flooring keeps the millisecond remainder between 0 and 999 before 1970: -1500 ms becomes -2
    // s with 500 ms left.
    const auto wholeSeconds = chrono::floor<chrono::seconds>(sinceEpoch);
    const std::time_t time = static_cast<std::time_t>(wholeSeconds.count());
    std::tm local{};
    // localtime_r applies the local time zone and daylight saving to the whole seconds.
    localtime_r(&time, &local);
    return fromParts({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<int>((sinceEpoch - wholeSeconds).count())});
}

std::tm DateTime::toTm() const {
    const Parts p = parts();
    const chrono::sys_days day = calendarDay(p.year, p.month, p.day);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_wday = weekdayNumber(day);
    // tm_yday counts days since 1 January, so 1 February gives 31.
    tm.tm_yday = static_cast<int>((day - calendarDay(p.year, 1, 1)).count());
    // A value of -1 lets mktime work out whether daylight saving is in effect.
    tm.tm_isdst = -1;
    return tm;
}

chrono::system_clock::time_point DateTime::toSystemTime() const {
    std::tm local = toTm();
    // mktime reads the fields as local time and gives whole seconds, so the milliseconds are added
    // back afterwards.
    const std::time_t seconds = std::mktime(&local);
    return chrono::system_clock::from_time_t(seconds) + chrono::milliseconds(parts().millisecond);
}

std::string DateTime::toIsoString() const {
    const Parts p = parts();
    char buf[40];
    // Every field is zero-padded to a fixed width, for example 2024-02-01 06:00:00.000.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour,
                  p.minute, p.second, p.millisecond);
    return buf;
}

}  // namespace tavrix
