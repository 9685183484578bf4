/*
 * Tests the task rules: which fields keep an active schedule from ever running, how an interval
 * and a day are turned into what the database stores, which entries a file transfer and an e-mail
 * report still need before saving, and the date that means never. Each test walks a table of
 * cases. Each case starts from a valid task, changes one thing, and compares the result with what
 * is expected. runnable builds the valid schedule, and fieldsOf reduces the reported problems to
 * their fields so that a case compares a single list.
 */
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
    // A whole year lies between first and last run, so the run-day check passes for every kind.
    task.firstRun = DateTime::fromDate(2026, 1, 1).days();
    task.lastRun = DateTime::fromDate(2026, 12, 31).days();
    task.eventName = "NIGHTLY";
    task.weekDay = 1;
    // 4095 counts as having months, while the case below that sets 4096 is reported as having
    // none.
    task.months = 4095;
    task.dayOrWeek = 1;
    task.dayOfMonth = 1;
    task.code = "execute procedure P";
    return task;
}

// Keeps each problem's field in the order it was reported. Every problem must also carry a
// message, which is checked here once for all cases.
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
    // problems lists, in order, the fields expected for the active task. change is a captureless
    // lambda, so it converts to a plain function pointer.
    struct Case {
        const char* what;
        ScheduleKind kind;
        void (*change)(TaskSchedule&);
        std::vector<TaskField> problems;
    };
    // Run days are compared only when both exist and the kind uses them. A last run one day before
    // the first is flagged, half a day after is fine, and a missing first run or an event task
    // reports nothing.
    const Case cases[] = {
        {"interval as made", K::Interval, [](TaskSchedule&) {}, {}},
        {"event as made", K::Event, [](TaskSchedule&) {}, {}},
        {"days as made", K::Days, [](TaskSchedule&) {}, {}},
        {"weeks as made", K::Weeks, [](TaskSchedule&) {}, {}},
        {"months as made", K::Months, [](TaskSchedule&) {}, {}},
        {"no schedule kind", K::Days, [](TaskSchedule& t) { t.scheduleKind.reset(); }, {F::ScheduleKind}},
        {"unknown schedule kind", K::Days, [](TaskSchedule& t) { t.scheduleKind = 7; }, {F::ScheduleKind}},
        {"first run after last run",
         K::Days,
         [](TaskSchedule& t) { t.lastRun = *t.firstRun - 1; },
         {F::LastRun}},
        {"first and last run on one day",
         K::Days,
         [](TaskSchedule& t) { t.lastRun = *t.firstRun + 0.5; },
         {}},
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
        {"monthly by day of month needs no week day",
         K::Months,
         [](TaskSchedule& t) { t.weekDay.reset(); },
         {}},
        {"monthly by week day without one",
         K::Months,
         [](TaskSchedule& t) {
             // dayOrWeek 0 selects the week-day form, which needs weekDay even though dayOfMonth
             // is still set.
             t.dayOrWeek = 0;
             t.weekDay.reset();
         },
         {F::WeekDay}},
        {"no code", K::Interval, [](TaskSchedule& t) { t.code = "\r\n "; }, {F::Code}},
        {"everything at once",
         K::Months,
         [](TaskSchedule& t) {
             // The expected list fixes the order in which problems are reported, whatever order
             // the fields were spoiled in.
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
        // However broken it is, an inactive task must report nothing.
        task.active = false;
        EXPECT_TRUE(scheduleProblems(task).empty()) << c.what << ", inactive";
    }
}

TEST(TaskRules, TheScheduleIsNormalisedAsTheDatabaseCountsIt) {
    // One minute as a fraction of a day, the unit in which intervals are compared and stored.
    constexpr double kMinute = 1.0 / 1440.0;
    struct Case {
        const char* what;
        ScheduleKind kind;
        std::optional<double> interval;
        std::optional<int32_t> dayOrWeek;
        std::optional<int32_t> day;
        std::optional<double> storedInterval;
        std::optional<int32_t> storedDay;
    };
    // An interval under a minute, or none at all, becomes one minute, while 150 minutes stays as
    // it is. In week-day mode (dayOrWeek 0) the day's size is capped at 4 and its sign kept, so 7
    // becomes 4, -9 becomes -4 and 3 stays 3. In day-of-month mode, or with no mode, -9 is kept.
    const Case cases[] = {
        {"30 seconds", ScheduleKind::Interval, 30.0 / 86400, 1, 9, kMinute, 9},
        {"no interval", ScheduleKind::Interval, std::nullopt, 1, 9, kMinute, 9},
        {"a minute less a millisecond", ScheduleKind::Interval, kMinute - 0.001 / 86400, 1, 9, kMinute, 9},
        {"a minute", ScheduleKind::Interval, kMinute, 1, 9, kMinute, 9},
        {"2:30", ScheduleKind::Interval, 150 * kMinute, 1, 9, 150 * kMinute, 9},
        {"a days task keeps its interval", ScheduleKind::Days, 0.0, 0, 9, 0.0, 9},
        {"7th week day", ScheduleKind::Months, 0.0, 0, 7, 0.0, 4},
        {"9th week day from the end", ScheduleKind::Months, 0.0, 0, -9, 0.0, -4},
        {"3rd week day", ScheduleKind::Months, 0.0, 0, 3, 0.0, 3},
        {"day 10 of the month", ScheduleKind::Months, 0.0, 1, 10, 0.0, 10},
        {"no mode is day of month", ScheduleKind::Months, 0.0, std::nullopt, -9, 0.0, -9},
        {"no day stays none", ScheduleKind::Months, 0.0, 0, std::nullopt, 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        TaskSchedule task = runnable(c.kind);
        task.timeInterval = c.interval;
        task.dayOrWeek = c.dayOrWeek;
        task.dayOfMonth = c.day;
        const bool changed = normaliseSchedule(task);
        EXPECT_EQ(task.timeInterval, c.storedInterval) << c.what;
        EXPECT_EQ(task.dayOfMonth, c.storedDay) << c.what;
        // normaliseSchedule must return true exactly when a stored field differs from its input:
        // true for 30 seconds, false for a whole minute.
        EXPECT_EQ(changed, task.timeInterval != c.interval || task.dayOfMonth != c.day) << c.what;
    }
}

TEST(TaskRules, OkWaitsForTheFoldersOfAnFtpTransferAndACompleteEMailAccount) {
    using E = EntryField;
    // A file task with an ftp source, both folders and a full mail account, from which nothing is
    // missing.
    const auto complete = [] {
        TaskEntries task;
        task.taskKind = storedValue(TaskKind::File);
        task.code = "ftp://files.example/outbox";
        task.scriptDir = "/var/tmp/in";
        task.doneDir = "/var/tmp/done";
        task.sendEmail = true;
        task.smtpServer = "smtp.example.org";
        task.smtpAccount = "sched";
        task.sender = "sched@example.org";
        task.recipient = "dba@example.org";
        task.password = task.repeatedPassword = "secret";
        return task;
    };
    struct Case {
        const char* what;
        void (*change)(TaskEntries&);
        std::vector<EntryField> missing;
    };
    // The cases show that folders are asked for a file task with an ftp address but not for an SQL
    // task or a local path. A password pair is flagged only when the two differ, and account
    // fields are not asked for when sendEmail is off.
    const Case cases[] = {
        {"complete", [](TaskEntries&) {}, {}},
        {"no folders",
         [](TaskEntries& t) {
             t.scriptDir.clear();
             t.doneDir.clear();
         },
         {E::ScriptDir, E::DoneDir}},
        {"an SQL task needs no folders",
         [](TaskEntries& t) {
             t.taskKind = storedValue(TaskKind::Sql);
             t.scriptDir.clear();
         },
         {}},
        {"a local file needs no folders",
         [](TaskEntries& t) {
             t.code = "/var/backup/db.fbk";
             t.doneDir.clear();
         },
         {}},
        {"passwords differ", [](TaskEntries& t) { t.repeatedPassword = "secreT"; }, {E::SmtpPassword}},
        {"no password at all", [](TaskEntries& t) { t.password = t.repeatedPassword = ""; }, {}},
        {"an empty account",
         [](TaskEntries& t) {
             t.smtpServer.clear();
             t.smtpAccount.clear();
             t.sender.clear();
             t.recipient.clear();
         },
         {E::SmtpServer, E::SmtpAccount, E::Sender, E::Recipient}},
        {"no report, nothing asked",
         [](TaskEntries& t) {
             t.sendEmail = false;
             t.smtpServer.clear();
             t.repeatedPassword.clear();
         },
         {}},
    };
    // neverRuns differs only by having no code, so its schedule has a problem. canSave must then
    // refuse even a complete entry, because saving needs both the entries and the schedule to
    // pass.
    TaskSchedule runs = runnable(ScheduleKind::Days);
    TaskSchedule neverRuns = runs;
    neverRuns.code.clear();
    for (const Case& c : cases) {
        TaskEntries task = complete();
        c.change(task);
        EXPECT_EQ(missingEntries(task), c.missing) << c.what;
        EXPECT_EQ(canSave(task, runs), c.missing.empty()) << c.what;
        EXPECT_FALSE(canSave(task, neverRuns)) << c.what;
    }
}

// The last day of 9999 means never due. The last day of any other year tested, even 9998, does
// not.
TEST(TaskRules, NeverIsTheLastDayOfTheYear9999) {
    EXPECT_TRUE(isNeverDue(DateTime::fromDate(9999, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(2026, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(9998, 12, 31).days()));
}

}  // namespace tavrix
