// The next run moments of a schedule as the database counts them, without a
// task row behind them.
#include "tasks/schedule_preview.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

namespace {

// A date plus the time of day taken as a fraction of a day; for example, 10:30 adds 10.5 / 24 =
// 0.4375.
DateTime at(int year, int month, int day, int hour = 0, int minute = 0) {
    return DateTime::fromDate(year, month, day) + DateTime::fromTime(hour, minute).days();
}

// Keeps the first 16 characters of the ISO text, "YYYY-MM-DD HH:MM", so seconds and milliseconds
// play no part in the comparison.
std::vector<std::string> texts(const std::vector<DateTime>& moments) {
    std::vector<std::string> result;
    for (DateTime moment : moments) result.push_back(moment.toIsoString().substr(0, 16));
    return result;
}

// Time fields are zero and both intervals are 1; each case sets only the fields its kind uses. The
// cases treat kind 0 as an event task, 1 as an interval, 2 as daily, 3 as weekly and 4 as monthly.
TaskSchedule schedule(int kind, DateTime firstRun) {
    TaskSchedule s;
    s.scheduleKind = kind;
    s.firstRun = firstRun;
    s.absoluteTime = DateTime(0.0);
    s.timeInterval = DateTime(0.0);
    s.dateInterval = 1;
    s.dayOrWeek = 1;
    return s;
}

class SchedulePreviewTest : public ::testing::Test {
  protected:
    // The script runs over a temporary dialect 3 connection that closes at the end of the
    // statement; db_ then connects in dialect 1 with WIN1251, the way the manager does.
    void SetUp() override {
        SchemaInstaller().runScript(*temp_.connect("WIN1251", 3), TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        db_ = temp_.connect("WIN1251", 1);  // as the manager connects
    }
    test::TempDatabase temp_;
    std::unique_ptr<fb::Database> db_;
};

TEST_F(SchedulePreviewTest, countsFromTheGivenMomentAndStopsWhereTheScheduleEnds) {
    struct Case {
        const char* what;
        TaskSchedule schedule;
        DateTime from;
        int count;
        std::vector<std::string> expected;
    };
    TaskSchedule daily = schedule(2, DateTime::fromDate(2026, 3, 1));
    daily.absoluteTime = DateTime::fromTime(10, 30);
    TaskSchedule dailyUntil = daily;
    dailyUntil.endRun = DateTime::fromDate(2026, 3, 6);
    TaskSchedule hourly = schedule(1, DateTime::fromDate(2026, 3, 1));
    hourly.timeInterval = DateTime::fromTime(1, 30);
    TaskSchedule monthlyLastDay = schedule(4, DateTime::fromDate(2026, 1, 1));
    monthlyLastDay.months = 4095;
    // The "month ends" case expects -1 to land on each month's last day.
    monthlyLastDay.dayOfMonth = -1;
    TaskSchedule monthlyNoDay = monthlyLastDay;
    monthlyNoDay.dayOfMonth.reset();
    // Worked traces: hourly steps of 1:30 from 00:00 give 00:00, 01:30, 03:00, so from 02:00 the
    // first run is 03:00. From Jan 31 01:00 that day's 00:00 has already passed, so the next is
    // Feb 28. dailyUntil asks for five runs but gets two because END_RUN is March 6.
    const Case cases[] = {
        {"a run at the starting moment counts",
         daily,
         at(2026, 3, 4, 10, 30),
         3,
         {"2026-03-04 10:30", "2026-03-05 10:30", "2026-03-06 10:30"}},
        {"later that day: from the next day",
         daily,
         at(2026, 3, 4, 11, 0),
         2,
         {"2026-03-05 10:30", "2026-03-06 10:30"}},
        {"END_RUN cuts the list short",
         dailyUntil,
         at(2026, 3, 4, 11, 0),
         5,
         {"2026-03-05 10:30", "2026-03-06 10:30"}},
        {"an interval grid from FIRST_RUN",
         hourly,
         at(2026, 3, 1, 2, 0),
         3,
         {"2026-03-01 03:00", "2026-03-01 04:30", "2026-03-01 06:00"}},
        {"month ends",
         monthlyLastDay,
         at(2026, 1, 31, 1, 0),
         3,
         {"2026-02-28 00:00", "2026-03-31 00:00", "2026-04-30 00:00"}},
        {"a monthly task without a day never runs", monthlyNoDay, at(2026, 1, 1), 5, {}},
        {"an event task has no run moments",
         schedule(0, DateTime::fromDate(2026, 3, 1)),
         at(2026, 3, 1),
         5,
         {}},
        {"no schedule kind", TaskSchedule{}, at(2026, 3, 1), 5, {}},
        {"nothing asked", daily, at(2026, 3, 4), 0, {}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texts(nextRunTimes(*db_, c.schedule, c.from, c.count)), c.expected);
    }
}

// A schedule every two weeks at 09:00 that crosses the year end (Dec 21, Jan 4, Jan 18) must come
// out the same over a dialect 3 UTF8 connection and over the dialect 1 WIN1251 one.
TEST_F(SchedulePreviewTest, aDialectThreeConnectionCountsTheSame) {
    auto db3 = temp_.connect("UTF8", 3);
    TaskSchedule weekly = schedule(3, DateTime::fromDate(2026, 12, 20));
    weekly.weekDay = 1;
    weekly.dateInterval = 2;
    weekly.absoluteTime = DateTime::fromTime(9, 0);
    const auto expected =
        std::vector<std::string>{"2026-12-21 09:00", "2027-01-04 09:00", "2027-01-18 09:00"};
    EXPECT_EQ(texts(nextRunTimes(*db3, weekly, at(2026, 12, 20), 3)), expected);
    EXPECT_EQ(texts(nextRunTimes(*db_, weekly, at(2026, 12, 20), 3)), expected);
}

}  // namespace

}  // namespace tavrix
