#include "common/date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavrix {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as a day count
constexpr int64_t kMsPerDay = 86400000;

}  // namespace

DateTime DateTime::fromDate(int year, int month, int day) {
    return DateTime(static_cast<double>(daysFromCivil(year, month, day) + kUnixEpochDays));
}

DateTime DateTime::fromTime(int hour, int minute, int second, int millisecond) {
    return DateTime((hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / kMsPerDay);
}

DateTime DateTime::fromParts(const Parts& p) {
    const double date = fromDate(p.year, p.month, p.day).days();
    const double time = fromTime(p.hour, p.minute, p.second, p.millisecond).days();
    // Before 1899-12-30 the fraction is subtracted: -1.25 is 29 Dec 1899 06:00.
    return DateTime(date >= 0 ? date + time : date - time);
}

DateTime::Parts DateTime::parts() const {
    Parts p;
    double whole = std::trunc(days_);
    double fraction = std::fabs(days_ - whole);
    int64_t msOfDay = std::llround(fraction * kMsPerDay);
    if (msOfDay >= kMsPerDay) {
        msOfDay -= kMsPerDay;
        // Times count forwards from midnight on either side of the epoch, so
        // a time rounded up to 24:00 is always the start of the next day.
        whole += 1;
    }
    civilFromDays(static_cast<int64_t>(whole) - kUnixEpochDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(msOfDay / 3600000);
    p.minute = static_cast<int>(msOfDay / 60000 % 60);
    p.second = static_cast<int>(msOfDay / 1000 % 60);
    p.millisecond = static_cast<int>(msOfDay % 1000);
    return p;
}

DateTime DateTime::datePart() const { return DateTime(std::trunc(days_)); }

DateTime DateTime::timePart() const { return DateTime(std::fabs(days_ - std::trunc(days_))); }

int DateTime::dayOfWeek() const {
    // 1899-12-30 was a Saturday (6).
    const int64_t day = static_cast<int64_t>(std::trunc(days_));
    return static_cast<int>(((day + 6) % 7 + 7) % 7);
}

int32_t DateTime::firebirdDate() const {
    return static_cast<int32_t>(std::trunc(days_)) + kFirebirdDateOffset;
}

uint32_t DateTime::firebirdTime() const {
    const double fraction = std::fabs(days_ - std::trunc(days_));
    uint64_t ticks = static_cast<uint64_t>(std::llround(fraction * 864000000.0));
    return static_cast<uint32_t>(ticks >= 864000000ULL ? 863999999ULL : ticks);
}

DateTime DateTime::fromFirebird(int32_t date, uint32_t time) {
    const double day = static_cast<double>(date - kFirebirdDateOffset);
    const double fraction = time / 864000000.0;
    return DateTime(day >= 0 ? day + fraction : day - fraction);
}

DateTime DateTime::fromSystemTime(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    int64_t millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return fromParts({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<int>(millis)});
}

std::tm DateTime::toTm() const {
    const Parts p = parts();
    const DateTime day = fromDate(p.year, p.month, p.day);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_wday = day.dayOfWeek();
    tm.tm_yday = static_cast<int>(day - fromDate(p.year, 1, 1));
    tm.tm_isdst = -1;
    return tm;
}

std::chrono::system_clock::time_point DateTime::toSystemTime() const {
    std::tm local = toTm();
    const std::time_t seconds = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(parts().millisecond);
}

std::string DateTime::toIsoString() const {
    const Parts p = parts();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour,
                  p.minute, p.second, p.millisecond);
    return buf;
}

}  // namespace tavrix
