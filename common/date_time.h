#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

namespace tavrix {

// A point in time or a time of day as a day count: days since 30 December 1899,
// the fraction being the time of day (one hour = 1/24). A time of day has a
// whole part of 0. Local time throughout; no time zone is attached.
class DateTime {
  public:
    struct Parts {
        int year = 1899, month = 12, day = 30;
        int hour = 0, minute = 0, second = 0, millisecond = 0;
    };

    constexpr DateTime() = default;
    constexpr explicit DateTime(double days) : days_(days) {}

    static DateTime fromDate(int year, int month, int day);
    static DateTime fromTime(int hour, int minute, int second = 0, int millisecond = 0);
    static DateTime fromParts(const Parts& p);
    // Local wall-clock time of a system clock reading.
    static DateTime fromSystemTime(std::chrono::system_clock::time_point tp);
    // Modified Julian day (Firebird's ISC_DATE) and 1/10000 s since midnight (ISC_TIME).
    static DateTime fromFirebird(int32_t date, uint32_t time);

    constexpr double days() const { return days_; }
    Parts parts() const;  // rounded to the millisecond
    DateTime datePart() const;
    DateTime timePart() const;
    int dayOfWeek() const;  // 0 = Sunday .. 6 = Saturday
    int32_t firebirdDate() const;
    uint32_t firebirdTime() const;
    std::chrono::system_clock::time_point toSystemTime() const;
    // The broken-down local time (weekday and day of the year filled in,
    // daylight saving left to the C library), for strftime and mktime.
    std::tm toTm() const;

    // "YYYY-MM-DD HH:MM:SS.zzz", for messages and tests.
    std::string toIsoString() const;

    friend constexpr DateTime operator+(DateTime a, double d) { return DateTime(a.days_ + d); }
    friend constexpr DateTime operator-(DateTime a, double d) { return DateTime(a.days_ - d); }
    friend constexpr double operator-(DateTime a, DateTime b) { return a.days_ - b.days_; }
    friend constexpr auto operator<=>(DateTime a, DateTime b) = default;

    static constexpr double kOneSecond = 1.0 / 86400.0;
    static constexpr double kOneMinute = 1.0 / 1440.0;
    static constexpr double kOneHour = 1.0 / 24.0;
    // Days between 17 November 1858 (Firebird's day 0) and 30 December 1899.
    static constexpr int32_t kFirebirdDateOffset = 15018;

  private:
    double days_ = 0.0;
};

}  // namespace tavrix
