/*
 * Tests DateTime's day count, where day 0 is 1899-12-30. The checks cover known dates, weekdays
 * counted from Sunday, the Parts and std::tm views, months and days that run over, a millisecond
 * round trip, conversion to and from Firebird's date and time, and a round trip through the system
 * clock in local time.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

namespace tavrix {

// Day 0, the years around it, leap days of 1600 and 2000 (1900 and 2100 have
// none), and Firebird's first day, day 0 and last day.
TEST(DateTime, KnownDayCounts) {
    // Every days value is a whole number, so the exact EXPECT_EQ on a double at the comparison
    // below is sound.
    struct Case {
        int y, m, d;
        double days;
        int weekday;    // 0 = Sunday
        int dayOfYear;  // 0 = 1 January
    } cases[] = {
        {1899, 12, 30, 0, 6, 363},      {1899, 12, 31, 1, 0, 364},     {1900, 1, 1, 2, 1, 0},
        {1900, 2, 28, 60, 3, 58},       {1900, 3, 1, 61, 4, 59},       {1970, 1, 1, 25569, 4, 0},
        {2000, 2, 29, 36585, 2, 59},    {2000, 3, 1, 36586, 3, 60},    {2024, 12, 31, 45657, 2, 365},
        {2100, 2, 28, 73109, 0, 58},    {2100, 3, 1, 73110, 1, 59},    {9999, 12, 31, 2958465, 5, 364},
        {1858, 11, 17, -15018, 3, 320}, {1600, 2, 29, -109512, 2, 59}, {1600, 3, 1, -109511, 3, 60},
        {1, 1, 1, -693593, 1, 0},
    };
    // Each case checks four views of one date: the day count, dayOfWeek, parts and toTm.
    for (const auto& c : cases) {
        const DateTime date = DateTime::fromDate(c.y, c.m, c.d);
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        EXPECT_EQ(date.days(), c.days);
        EXPECT_EQ(date.dayOfWeek(), c.weekday);
        const DateTime::Parts parts = date.parts();
        EXPECT_EQ(parts.year, c.y);
        EXPECT_EQ(parts.month, c.m);
        EXPECT_EQ(parts.day, c.d);
        // tm_wday counts from Sunday and tm_yday from 1 January as 0, as std::tm does, so they
        // match the table's columns.
        const std::tm tm = date.toTm();
        EXPECT_EQ(tm.tm_wday, c.weekday);
        EXPECT_EQ(tm.tm_yday, c.dayOfYear);
    }
}

// Example: 2026 is not a leap year, so 31 February is three days past the 28th, giving 3 March. In
// leap 2028, the 30th gives 1 March. Day 0 is the month's previous day, month 13 is January of the
// next year, and month 0 is December of the year before.
TEST(DateTime, MonthsAndDaysRunOverIntoTheNext) {
    struct Case {
        int y, m, d;
        const char* date;
    } cases[] = {
        {2026, 2, 31, "2026-03-03"}, {2028, 2, 30, "2028-03-01"}, {2026, 1, 0, "2025-12-31"},
        {2026, 13, 1, "2027-01-01"}, {2026, 0, 1, "2025-12-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTime::fromDate(c.y, c.m, c.d).toIsoString(), std::string(c.date) + " 00:00:00.000")
            << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(DateTime, PartsRoundTripIncludingMilliseconds) {
    const DateTime::Parts in{2028, 2, 29, 23, 59, 59, 999};
    const DateTime t = DateTime::fromParts(in);
    const DateTime::Parts out = t.parts();
    EXPECT_EQ(out.year, 2028);
    EXPECT_EQ(out.month, 2);
    EXPECT_EQ(out.day, 29);
    EXPECT_EQ(out.hour, 23);
    EXPECT_EQ(out.minute, 59);
    EXPECT_EQ(out.second, 59);
    EXPECT_EQ(out.millisecond, 999);
    EXPECT_EQ(t.toIsoString(), "2028-02-29 23:59:59.999");
}

TEST(DateTime, FirebirdDateAndTimeConversions) {
    const DateTime t = DateTime::fromParts({2026, 12, 13, 6, 30, 15, 250});
    const DateTime back = DateTime::fromFirebird(t.firebirdDate(), t.firebirdTime());
    EXPECT_EQ(back.toIsoString(), "2026-12-13 06:30:15.250");
    // Firebird's day 0 is 1858-11-17, which is day -15018 in the table above.
    EXPECT_EQ(DateTime::fromDate(1858, 11, 17).firebirdDate(), 0);
    // Firebird times count ten-thousandths of a second: 12 h is 43200 s × 10000 = 432000000.
    EXPECT_EQ(DateTime::fromTime(12, 0).firebirdTime(), 432000000u);
    // Before the day-count epoch the fraction still counts forwards from midnight.
    const DateTime early = DateTime::fromParts({1899, 12, 29, 6, 0, 0, 0});
    // -1.25 is day -1 (1899-12-29) plus a quarter day (06:00). Plain arithmetic, -1 + 0.25, would
    // give -0.75 instead.
    EXPECT_DOUBLE_EQ(early.days(), -1.25);
    EXPECT_EQ(DateTime::fromFirebird(early.firebirdDate(), early.firebirdTime()).days(), -1.25);
    EXPECT_EQ(early.toIsoString(), "1899-12-29 06:00:00.000");
    // Rounding up to the next millisecond may carry into the next day.
    EXPECT_EQ(DateTime(-1.99999999999).toIsoString(), "1899-12-30 00:00:00.000");
    EXPECT_EQ(DateTime(1.99999999999).toIsoString(), "1900-01-01 00:00:00.000");
}

TEST(DateTime, WeekdaysAreCountedFromSunday) {
    EXPECT_EQ(DateTime::fromDate(2026, 12, 13).dayOfWeek(), 0);  // a Sunday
    EXPECT_EQ(DateTime::fromDate(2026, 12, 19).dayOfWeek(), 6);
    EXPECT_EQ(DateTime::fromDate(1899, 12, 30).dayOfWeek(), 6);
}

TEST(DateTime, SystemTimeRoundTripIsLocal) {
    const auto now = std::chrono::system_clock::now();
    const DateTime local = DateTime::fromSystemTime(now);
    const auto back = local.toSystemTime();
    const auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(back - now).count();
    // Allows 1 ms either way for the millisecond rounding of the conversion.
    EXPECT_LE(std::abs(diff), 1);
}

}  // namespace tavrix
