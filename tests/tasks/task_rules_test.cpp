/*
 * Checks the task rules through tables of cases. Each case starts from a row or entry set that
 * passes, applies one change, and compares the fields reported by scheduleProblems,
 * runControlProblems, missingEntries or chainProblems with an expected list, order included.
 * canSave is checked against those same results. It must fail when entries are missing, when the
 * row has a schedule problem or when it has a run-control problem. normaliseSchedule and
 * isNeverDue are checked separately: the first for what it stores and whether it reports a change,
 * the second at the NEVER date.
 */
#include "tasks/task_rules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix {

namespace {

// An active task of each kind that can run.
TaskRow runnable(ScheduleKind kind) {
    // Every field a schedule check looks at is filled, so a case can break exactly one of them.
    // Only that field should then be reported.
    TaskRow task;
    task.active = 1;
    // storedValue turns the enum into the stored number; the "unknown schedule kind" case stores 7
    // directly, and 7 is rejected.
    task.schedule.scheduleKind = storedValue(kind);
    // The first and last run lie a year apart. Cases can then move endRun before firstRun, or to
    // half a day after it, which is still accepted.
    task.schedule.firstRun = DateTime::fromDate(2026, 1, 1);
    task.schedule.endRun = DateTime::fromDate(2026, 12, 31);
    task.eventName = "NIGHTLY";
    task.schedule.weekDay = 1;
    // 4095 passes the Months check; the cases below show that 4096 and 0 are named as Months
    // problems.
    task.schedule.months = 4095;
    // dayOrWeek 1 keeps a monthly task on a day of the month, so weekDay is not needed. The
    // normalise cases show 0 switches it to week-day mode.
    task.schedule.dayOrWeek = 1;
    task.schedule.dayOfMonth = 1;
    task.taskCode = "execute procedure P";
    return task;
}

// Wraps an optional day count as an optional DateTime, so expected intervals compare directly with
// stored ones. For example, 1.0/1440 becomes DateTime(1.0/1440), one minute; nullopt stays
// nullopt.
std::optional<DateTime> momentOf(std::optional<double> days) {
    if (!days) return std::nullopt;
    return DateTime(*days);
}

// Reduces each problem to its field, keeping the reported order, so the cases compare ordered
// lists. It also requires every problem to carry a message.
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
        // A plain function pointer, so every case's lambda has to be captureless.
        void (*change)(TaskRow&);
        std::vector<TaskField> problems;
    };
    const Case cases[] = {
        {"interval as made", K::Interval, [](TaskRow&) {}, {}},
        {"event as made", K::Event, [](TaskRow&) {}, {}},
        {"days as made", K::Days, [](TaskRow&) {}, {}},
        {"weeks as made", K::Weeks, [](TaskRow&) {}, {}},
        {"months as made", K::Months, [](TaskRow&) {}, {}},
        {"no schedule kind", K::Days, [](TaskRow& t) { t.schedule.scheduleKind.reset(); }, {F::ScheduleKind}},
        {"unknown schedule kind",
         K::Days,
         [](TaskRow& t) { t.schedule.scheduleKind = 7; },
         {F::ScheduleKind}},
        {"first run after last run",
         K::Days,
         [](TaskRow& t) { t.schedule.endRun = *t.schedule.firstRun - 1; },
         {F::LastRun}},
        {"first and last run on one day",
         K::Days,
         [](TaskRow& t) { t.schedule.endRun = *t.schedule.firstRun + 0.5; },
         {}},
        {"no first run", K::Days, [](TaskRow& t) { t.schedule.firstRun.reset(); }, {}},
        {"an event task has no run days",
         K::Event,
         [](TaskRow& t) { t.schedule.endRun = *t.schedule.firstRun - 1; },
         {}},
        {"event without a name", K::Event, [](TaskRow& t) { t.eventName = "  "; }, {F::EventName}},
        {"weekly without a week day", K::Weeks, [](TaskRow& t) { t.schedule.weekDay.reset(); }, {F::WeekDay}},
        {"weekly on day 7", K::Weeks, [](TaskRow& t) { t.schedule.weekDay = 7; }, {F::WeekDay}},
        {"a days task needs no week day", K::Days, [](TaskRow& t) { t.schedule.weekDay.reset(); }, {}},
        {"monthly on day 0", K::Months, [](TaskRow& t) { t.schedule.dayOfMonth = 0; }, {F::DayOfMonth}},
        {"monthly without a day",
         K::Months,
         [](TaskRow& t) { t.schedule.dayOfMonth.reset(); },
         {F::DayOfMonth}},
        {"monthly on the last day", K::Months, [](TaskRow& t) { t.schedule.dayOfMonth = -1; }, {}},
        {"monthly without months", K::Months, [](TaskRow& t) { t.schedule.months = 4096; }, {F::Months}},
        {"monthly by day of month needs no week day",
         K::Months,
         [](TaskRow& t) { t.schedule.weekDay.reset(); },
         {}},
        {"monthly by week day without one",
         K::Months,
         [](TaskRow& t) {
             t.schedule.dayOrWeek = 0;
             t.schedule.weekDay.reset();
         },
         {F::WeekDay}},
        {"no code", K::Interval, [](TaskRow& t) { t.taskCode = "\r\n "; }, {F::Code}},
        {"code NULL", K::Interval, [](TaskRow& t) { t.taskCode.reset(); }, {F::Code}},
        {"event name NULL", K::Event, [](TaskRow& t) { t.eventName.reset(); }, {F::EventName}},
        {"active 2 is not active",
         K::Event,
         [](TaskRow& t) {
             // Only the value 1 counts as active. With 2, the missing event name, which an active
             // event task would report, is not reported.
             t.active = 2;
             t.eventName.reset();
         },
         {}},
        {"everything at once",
         K::Months,
         [](TaskRow& t) {
             // Five breaks at once give five problems in one fixed order: LastRun, WeekDay,
             // Months, DayOfMonth, Code. In week-day mode, a day of 0 is still named.
             t.schedule.endRun = *t.schedule.firstRun - 1;
             t.schedule.dayOrWeek = 0;
             t.schedule.weekDay.reset();
             t.schedule.months = 0;
             t.schedule.dayOfMonth = 0;
             t.taskCode = "";
         },
         {F::LastRun, F::WeekDay, F::Months, F::DayOfMonth, F::Code}},
    };
    // Each case is run twice. Once as changed, then again with active set to 0, where no schedule
    // problem may be reported at all.
    for (const Case& c : cases) {
        TaskRow task = runnable(c.kind);
        c.change(task);
        EXPECT_EQ(fieldsOf(scheduleProblems(task)), c.problems) << c.what;
        task.active = 0;
        EXPECT_TRUE(scheduleProblems(task).empty()) << c.what << ", inactive";
    }
}

TEST(TaskRules, TheScheduleIsNormalisedAsTheDatabaseCountsIt) {
    // DateTime counts in days, so one minute is 1/1440 of a day. Below, 30.0/86400 is thirty
    // seconds and 0.001/86400 is one millisecond.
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
    // Interval tasks are raised to at least a minute: a missing interval becomes 1/1440, and 150
    // minutes stays as given. In week-day mode the day is clamped into -4..4, so 7 becomes 4 and
    // -9 becomes -4. In day-of-month mode, or with no mode, the day is kept.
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
        // Every case starts from the same runnable schedule and overrides only interval, mode and
        // day. That way the kind alone decides whether the interval rule applies.
        TaskSchedule schedule = runnable(c.kind).schedule;
        schedule.timeInterval = momentOf(c.interval);
        schedule.dayOrWeek = c.dayOrWeek;
        schedule.dayOfMonth = c.day;
        const bool changed = normaliseSchedule(schedule);
        EXPECT_EQ(schedule.timeInterval, momentOf(c.storedInterval)) << c.what;
        EXPECT_EQ(schedule.dayOfMonth, c.storedDay) << c.what;
        // normaliseSchedule must return true exactly when it changed the interval or the day. For
        // "2:30" it changes nothing and must return false.
        EXPECT_EQ(changed, schedule.timeInterval != momentOf(c.interval) || schedule.dayOfMonth != c.day)
            << c.what;
    }
}

TEST(TaskRules, OkWaitsForTheFoldersOfAnFtpTransferAndACompleteEMailAccount) {
    using E = EntryField;
    // A File task whose code is an ftp URL, which asks for both script and done folders, with a
    // complete mail account. Its password is typed twice, identically.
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
    // When the server is left empty and serverByDefault is set, neither server nor account is
    // asked for. A task's own server still needs an account. senderByDefault covers the sender.
    // The recipient is always needed while a report is sent.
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
        {"[Mail] gives server, login and sender",
         [](TaskEntries& t) {
             t.smtpServer.clear();
             t.smtpAccount.clear();
             t.sender.clear();
             t.serverByDefault = t.senderByDefault = true;
         },
         {}},
        {"a task's own server needs its own account",
         [](TaskEntries& t) {
             t.smtpAccount.clear();
             t.serverByDefault = true;
         },
         {E::SmtpAccount}},
        {"[Mail] gives no sender",
         [](TaskEntries& t) {
             t.smtpServer.clear();
             t.smtpAccount.clear();
             t.sender.clear();
             t.recipient.clear();
             t.serverByDefault = true;
         },
         {E::Sender, E::Recipient}},
        {"no report, nothing asked",
         [](TaskEntries& t) {
             t.sendEmail = false;
             t.smtpServer.clear();
             t.repeatedPassword.clear();
         },
         {}},
    };
    // One row that can run and one without code. Without code the row has a schedule problem, so
    // canSave must refuse even complete entries.
    TaskRow runs = runnable(ScheduleKind::Days);
    TaskRow neverRuns = runs;
    neverRuns.taskCode.reset();
    for (const Case& c : cases) {
        TaskEntries task = complete();
        c.change(task);
        EXPECT_EQ(missingEntries(task), c.missing) << c.what;
        // canSave must agree with missingEntries whenever the row itself has no problem.
        EXPECT_EQ(canSave(task, runs), c.missing.empty()) << c.what;
        EXPECT_FALSE(canSave(task, neverRuns)) << c.what;
    }
}

// A stored row: its password is kept as stored, not typed twice.
TEST(TaskRules, TheEntriesOfAStoredRow) {
    // storedEntries builds the entries from the row, with the password stored once rather than
    // typed twice. So no password mismatch may be reported here.
    TaskRow row = runnable(ScheduleKind::Days);
    row.taskType = storedValue(TaskKind::File);
    row.taskCode = "ftp://files.example/outbox";
    row.scriptDoneDir = "/var/tmp/done";
    row.sendEmail = 1;
    row.smtpServer = "smtp.example.org";
    row.smtpPassword = "~SC2~coded";
    row.ownEmailAddress = "sched@example.org";
    // Only three entries are reported missing: the script folder for the ftp code, and the account
    // and recipient for the report.
    EXPECT_EQ(
        missingEntries(storedEntries(row)),
        std::vector<EntryField>({EntryField::ScriptDir, EntryField::SmtpAccount, EntryField::Recipient}));
    row.scriptDir = "/var/tmp/in";
    row.smtpAccount = "sched";
    row.emailToAddress = "dba@example.org";
    EXPECT_TRUE(canSave(storedEntries(row), row));
    // With no report to send, the cleared server is no longer asked for.
    row.sendEmail = 0;
    row.smtpServer.reset();
    EXPECT_TRUE(missingEntries(storedEntries(row)).empty());
}

TEST(TaskRules, RunControlValuesOutOfRangeAreNamedActiveOrNot) {
    using F = TaskField;
    struct Case {
        const char* what;
        void (*change)(TaskRow&);
        std::vector<TaskField> problems;
    };
    // Each value may be NULL. A set value must fall in its range: sendEmail 0..3, retryOnTimeout
    // and misfirePolicy 0..1, afterWhen 0..2. Counts, seconds and minutes must be at least 0. The
    // backoff must be a number of at least 1, and the webhook empty or with an http(s) scheme.
    const Case cases[] = {
        {"all NULL", [](TaskRow&) {}, {}},
        {"all at their least",
         [](TaskRow& t) {
             t.sendEmail = t.maxRunSeconds = t.retryCount = t.retryDelay = t.retryOnTimeout = 0;
             t.lockWaitSeconds = t.misfirePolicy = t.startDeadline = t.afterWhen = 0;
             t.notifyAfterFailures = t.warnRunSeconds = t.alarmAfterMinutes = 0;
             t.retryBackoff = 1.0;
             // An empty webhook URL counts as none and is accepted. An upper-case "HTTPS" scheme
             // is accepted too.
             t.webhookUrl = "";
         },
         {}},
        {"all at their most",
         [](TaskRow& t) {
             t.sendEmail = 3;
             t.retryOnTimeout = t.misfirePolicy = 1;
             t.afterWhen = 2;
             t.retryBackoff = 1e6;
             t.webhookUrl = "HTTPS://hooks.example.org/x";
         },
         {}},
        {"SEND_EMAIL 4", [](TaskRow& t) { t.sendEmail = 4; }, {F::SendEmail}},
        {"SEND_EMAIL -1", [](TaskRow& t) { t.sendEmail = -1; }, {F::SendEmail}},
        {"a negative time limit", [](TaskRow& t) { t.maxRunSeconds = -1; }, {F::MaxRunSeconds}},
        {"negative retries", [](TaskRow& t) { t.retryCount = -1; }, {F::RetryCount}},
        {"a negative delay", [](TaskRow& t) { t.retryDelay = -60; }, {F::RetryDelay}},
        {"a backoff below 1", [](TaskRow& t) { t.retryBackoff = 0.5; }, {F::RetryBackoff}},
        {"a backoff that is no number", [](TaskRow& t) { t.retryBackoff = std::nan(""); }, {F::RetryBackoff}},
        {"retry on time-out 2", [](TaskRow& t) { t.retryOnTimeout = 2; }, {F::RetryOnTimeout}},
        {"a negative lock wait", [](TaskRow& t) { t.lockWaitSeconds = -1; }, {F::LockWait}},
        {"misfire policy 2", [](TaskRow& t) { t.misfirePolicy = 2; }, {F::MisfirePolicy}},
        {"a negative deadline", [](TaskRow& t) { t.startDeadline = -5; }, {F::StartDeadline}},
        {"after when 3", [](TaskRow& t) { t.afterWhen = 3; }, {F::AfterWhen}},
        {"negative failures", [](TaskRow& t) { t.notifyAfterFailures = -1; }, {F::NotifyAfterFailures}},
        {"a negative warning", [](TaskRow& t) { t.warnRunSeconds = -1; }, {F::WarnRunSeconds}},
        {"a file webhook", [](TaskRow& t) { t.webhookUrl = "file:///etc/passwd"; }, {F::WebhookUrl}},
        {"a webhook without scheme", [](TaskRow& t) { t.webhookUrl = "hooks.example.org"; }, {F::WebhookUrl}},
        {"a negative alarm", [](TaskRow& t) { t.alarmAfterMinutes = -1; }, {F::AlarmAfterMinutes}},
        {"inactive, still checked",
         [](TaskRow& t) {
             // Run-control checks apply even to an inactive task, unlike the schedule checks.
             t.active = 0;
             t.retryCount = -1;
             t.misfirePolicy = 7;
         },
         {F::RetryCount, F::MisfirePolicy}},
    };
    for (const Case& c : cases) {
        TaskRow task = runnable(ScheduleKind::Days);
        c.change(task);
        EXPECT_EQ(fieldsOf(runControlProblems(task)), c.problems) << c.what;
        // An entry set left at its defaults must ask for nothing. canSave's result then depends on
        // the row's run-control problems alone.
        TaskEntries entries;
        EXPECT_EQ(canSave(entries, task), c.problems.empty()) << c.what;
    }
}

// Chains by AFTER_TASK, the edited task taken as given against the others
// as stored (ID -> AFTER_TASK).
TEST(TaskRules, AChainNamesAnotherExistingTaskNeverComesBackAndStaysShort) {
    // 1 <- 2 <- 3, and 10 <- 11 <- ... <- 26 (16 behind 10), 30 alone.
    TaskChains stored = {{1, std::nullopt}, {2, 1}, {3, 2}, {30, std::nullopt}};
    // Builds the chain 10 <- 11 <- ... <- 26, so task 26 stands 16 behind task 10, the most
    // allowed.
    for (int32_t id = 10; id <= 26; ++id)
        stored[id] = id == 10 ? std::nullopt : std::optional<int32_t>(id - 1);
    struct Case {
        const char* what;
        int32_t id;
        std::optional<int32_t> after;
        const char* problem;  // a part of the message; nullptr: none
    };
    // Depths are counted from the chain's first task. Task 30 after 25 would stand 16 behind task
    // 10 and passes; after 26 it would stand 17. Task 10 placed after 3, which stands 2 behind
    // task 1, would push 26 to 2+1+16 = 19.
    const Case cases[] = {
        {"no chain", 3, std::nullopt, nullptr},
        {"after an existing task", 30, 3, nullptr},
        {"a new task after one", 40, 1, nullptr},
        {"a task yet without its ID", kNewTaskId, 99, "The new task runs after task 99, which does not exist."},
        {"after itself", 2, 2, "Task 2 cannot run after itself."},
        {"after a task that is not there", 30, 99, "Task 30 runs after task 99, which does not exist."},
        {"a circle of two", 1, 2,
         "Task 1 runs after task 2, which runs after task 1: a chain may not come back"},
        {"a circle of three", 1, 3,
         "Task 1 runs after task 3, which runs after task 2, which runs after task 1"},
        {"16 behind the first", 30, 25, nullptr},
        {"17 behind the first", 30, 26,
         "In the chain that starts with task 10, task 30 would stand 17 tasks behind it; a chain may hold at "
         "most 16"},
        {"a follower pushed too deep", 10, 3, "task 26 would stand 19 tasks behind it"},
        {"a follower kept within", 10, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        TaskRow task;
        task.id = c.id;
        task.afterTask = c.after;
        const std::vector<TaskProblem> problems = chainProblems(task, stored);
        // A null problem means none may be reported; on failure, the first message is printed.
        if (!c.problem) {
            EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems[0].message);
            continue;
        }
        // Otherwise there must be exactly one problem, on AfterTask, and its message must contain
        // the expected text.
        ASSERT_EQ(problems.size(), 1u) << c.what;
        EXPECT_EQ(problems[0].field, TaskField::AfterTask) << c.what;
        EXPECT_NE(problems[0].message.find(c.problem), std::string::npos)
            << c.what << ": " << problems[0].message;
    }
}

TEST(TaskRules, NeverIsTheLastDayOfTheYear9999) {
    // isNeverDue takes a day count. Only 9999-12-31 is NEVER; the same day a year earlier, and an
    // ordinary date, are due.
    EXPECT_TRUE(isNeverDue(DateTime::fromDate(9999, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(2026, 12, 31).days()));
    EXPECT_FALSE(isNeverDue(DateTime::fromDate(9998, 12, 31).days()));
}

}  // namespace tavrix
