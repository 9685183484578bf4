#include "manager/task_rules.h"

#include <gtest/gtest.h>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix {

namespace {

// An active task of each kind that can run.
TaskSchedule runnable(ScheduleKind kind) {
    TaskSchedule task;
    task.active = true;
    task.scheduleKind = storedValue(kind);
    task.firstRun = DateTime::fromDate(2026, 1, 1).days();
    task.lastRun = DateTime::fromDate(2026, 12, 31).days();
    task.eventName = "NIGHTLY";
    task.weekDay = 1;
    task.months = 4095;
    task.dayOrWeek = 1;
    task.dayOfMonth = 1;
    task.code = "execute procedure P";
    return task;
}

std::vector<TaskField> fieldsOf(const std::vector<TaskProblem>& problems) {
    std::vector<TaskField> fields;
    for (const TaskProblem& problem : problems) {
        EXPECT_FALSE(problem.message.empty());
        fields.push_back(problem.field);
    }
    return fields;
}

}  // namespace

TEST(TaskRules, AnActiveTaskThatCouldNeverRunNamesTheFieldToMend) {
    using F = TaskField;
    using K = ScheduleKind;
    struct Case {
        const char* what;
        ScheduleKind kind;
        void (*change)(TaskSchedule&);
        std::vector<TaskField> problems;
    };
    const Case cases[] = {
        {"interval as made", K::Interval, [](TaskSchedule&) {}, {}},
        {"event as made", K::Event, [](TaskSchedule&) {}, {}},
        {"days as made", K::Days, [](TaskSchedule&) {}, {}},
        {"weeks as made", K::Weeks, [](TaskSchedule&) {}, {}},
        {"months as made", K::Months, [](TaskSchedule&) {}, {}},
        {"no schedule kind", K::Days, [](TaskSchedule& t) { t.scheduleKind.reset(); }, {F::ScheduleKind}},
        {"unknown schedule kind", K::Days, [](TaskSchedule& t) { t.scheduleKind = 7; }, {F::ScheduleKind}},
        {"first run after last run", K::Days,
         [](TaskSchedule& t) { t.lastRun = *t.firstRun - 1; }, {F::LastRun}},
        {"first and last run on one day", K::Days, [](TaskSchedule& t) { t.lastRun = *t.firstRun + 0.5; }, {}},
        {"no first run", K::Days, [](TaskSchedule& t) { t.firstRun.reset(); }, {}},
        {"an event task has no run days", K::Event, [](TaskSchedule& t) { t.lastRun = *t.firstRun - 1; }, {}},
        {"event without a name", K::Event, [](TaskSchedule& t) { t.eventName = "  "; }, {F::EventName}},
        {"weekly without a week day", K::Weeks, [](TaskSchedule& t) { t.weekDay.reset(); }, {F::WeekDay}},
        {"weekly on day 7", K::Weeks, [](TaskSchedule& t) { t.weekDay = 7; }, {F::WeekDay}},
        {"a days task needs no week day", K::Days, [](TaskSchedule& t) { t.weekDay.reset(); }, {}},
        {"monthly on day 0", K::Months, [](TaskSchedule& t) { t.dayOfMonth = 0; }, {F::DayOfMonth}},
        {"monthly without a day", K::Months, [](TaskSchedule& t) { t.dayOfMonth.reset(); }, {F::DayOfMonth}},
        {"monthly on the last day", K::Months, [](TaskSchedule& t) { t.dayOfMonth = -1; }, {}},
        {"monthly without months", K::Months, [](TaskSchedule& t) { t.months = 4096; }, {F::Months}},
        {"monthly by day of month needs no week day", K::Months, [](TaskSchedule& t) { t.weekDay.reset(); }, {}},
        {"monthly by week day without one", K::Months,
         [](TaskSchedule& t) {
             t.dayOrWeek = 0;
             t.weekDay.reset();
         },
         {F::WeekDay}},
        {"no code", K::Interval, [](TaskSchedule& t) { t.code = "\r\n "; }, {F::Code}},
        {"everything at once", K::Months,
         [](TaskSchedule& t) {
             t.lastRun = *t.firstRun - 1;
             t.dayOrWeek = 0;
             t.weekDay.reset();
             t.months = 0;
             t.dayOfMonth = 0;
             t.code.clear();
         },
         {F::LastRun, F::WeekDay, F::Months, F::DayOfMonth, F::Code}},
    };
    for (const Case& c : cases) {
        TaskSchedule task = runnable(c.kind);
        c.change(task);
        EXPECT_EQ(fieldsOf(scheduleProblems(task)), c.problems) << c.what;
        task.active = false;
        EXPECT_TRUE(scheduleProblems(task).empty()) << c.what << ", inactive";
    }
}

TEST(TaskRules, NeverIsTheLastDayOfTheYear9999) {
    EXPECT_TRUE(isNeverDue(DateTime::fromDate(9999, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(2026, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(9998, 12, 31).days()));
}

}  // namespace tavrix
