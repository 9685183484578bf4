// What needs no server: the working window of a database and the cut of a
// run's result text.
#include <gtest/gtest.h>

#include "service/task_runner.h"
#include "service/database_worker.h"

namespace tavrix {

namespace {

// 2024-03-04 is a Monday.
DateTime at(int day, int hour, int minute, int second = 0, int ms = 0) {
    // Builds a time on a March 2024 day, so the day number alone picks the weekday; day 4 plus n
    // is n days after that Monday.
    return DateTime::fromParts({2024, 3, day, hour, minute, second, ms});
}

// Seven equal entries indexed by weekday with Sunday at 0; week({}) fills them with default
// intervals, which the tests below expect never to open.
std::array<TimeInterval, 7> week(TimeInterval everyDay) {
    std::array<TimeInterval, 7> w;
    w.fill(everyDay);
    return w;
}

// Only the time of day goes in, so one window can be set on any weekday slot.
TimeInterval window(int fromHour, int fromMinute, int toHour, int toMinute) {
    return {DateTime::fromTime(fromHour, fromMinute), DateTime::fromTime(toHour, toMinute)};
}

}  // namespace

TEST(WorkingWindow, StartIsIncludedEndExcludedAndAnEmptyWindowNeverOpens) {
    struct Case {
        const char* what;
        TimeInterval monday;
        DateTime time;
        bool open;
    };
    // These cases pin a half-open rule: 10:00 opens and 19:00 closes. A window whose end is not
    // after its start, including 00:00 to 00:00, stays closed all day. The all-day case uses
    // DateTime(0.0) to DateTime(1.0) so that 23:59:59.999 still counts.
    const Case cases[] = {
        {"just before the start", window(10, 0, 19, 0), at(4, 9, 59, 59, 999), false},
        {"at the start", window(10, 0, 19, 0), at(4, 10, 0), true},
        {"inside", window(10, 0, 19, 0), at(4, 14, 7, 9), true},
        {"just before the end", window(10, 0, 19, 0), at(4, 18, 59, 59, 999), true},
        {"at the end", window(10, 0, 19, 0), at(4, 19, 0), false},
        {"00:00 to 00:00, at midnight", window(0, 0, 0, 0), at(4, 0, 0), false},
        {"00:00 to 00:00, at noon", window(0, 0, 0, 0), at(4, 12, 0), false},
        {"end before start", window(19, 0, 10, 0), at(4, 20, 0), false},
        {"end before start, early", window(19, 0, 10, 0), at(4, 9, 0), false},
        {"all day", {DateTime(0.0), DateTime(1.0)}, at(4, 23, 59, 59, 999), true},
    };
    for (const Case& c : cases) {
        // Every other weekday is left default, so only the Monday slot (index 1) can make a case
        // open.
        auto w = week({});
        w[1] = c.monday;
        EXPECT_EQ(DatabaseWorker::isInWorkingWindow(w, c.time), c.open) << c.what;
    }
}

TEST(WorkingWindow, TheWindowOfTheLocalWeekdayCounts) {
    // Only Sunday (index 0) is open; 2024-03-09 is a Saturday, 03-10 a Sunday.
    auto w = week({});
    w[0] = window(0, 0, 12, 0);
    EXPECT_FALSE(DatabaseWorker::isInWorkingWindow(w, at(9, 11, 0)));
    EXPECT_TRUE(DatabaseWorker::isInWorkingWindow(w, at(10, 0, 0)));
    EXPECT_TRUE(DatabaseWorker::isInWorkingWindow(w, at(10, 11, 0)));
    EXPECT_FALSE(DatabaseWorker::isInWorkingWindow(w, at(11, 11, 0)));
    // Runs days 4 to 10, Monday to Sunday, opening only each day's own slot. Noon the next day
    // must then be closed; for day 10 that is day 11, a Monday, whose slot is still default.
    for (int day = 4; day <= 10; ++day) {
        auto one = week({});
        one[static_cast<size_t>(at(day, 0, 0).dayOfWeek())] = window(10, 0, 19, 0);
        EXPECT_TRUE(DatabaseWorker::isInWorkingWindow(one, at(day, 12, 0))) << day;
        EXPECT_FALSE(DatabaseWorker::isInWorkingWindow(one, at(day + 1, 12, 0))) << day;
    }
}

TEST(RunResult, TextsLongerThan1024AreCutToTheirFirst1024) {
    EXPECT_EQ(TaskRunner::cutResult(std::string(1500, 'e')), std::string(1024, 'e'));
    EXPECT_EQ(TaskRunner::cutResult(std::string(1024, 'e')), std::string(1024, 'e'));
    EXPECT_EQ(TaskRunner::cutResult("OK"), "OK");
    // A two-byte character across the cut goes whole, leaving valid UTF-8.
    const std::string cyrillic = std::string(1023, 'e') + "Ошибка";
    // The first two-byte character would sit in bytes 1023 and 1024, crossing the cut, so it is
    // dropped and 1023 bytes remain.
    EXPECT_EQ(TaskRunner::cutResult(cyrillic), std::string(1023, 'e'));
    // With 1022 leading bytes the first character fits exactly in bytes 1022 to 1023, while the
    // second would start at 1024, giving 1024 bytes.
    EXPECT_EQ(TaskRunner::cutResult(std::string(1022, 'e') + "Ошибка"), std::string(1022, 'e') + "О");
}

}  // namespace tavrix
