// The tasks the service loads to run, against a database of the local server.
#include "tasks/scheduled_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

using test::execSql;
using test::TempDatabase;

class ScheduledTasks : public ::testing::Test {
  protected:
    ScheduledTasks() : conn(db.connect()) {
        SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
    }

    // A task with the given columns beside ID, NAME and TASK_CODE.
    void addTask(int id, const std::string& columns, const std::string& values) {
        execSql(*conn, "insert into SHD$TASKS (ID, NAME, TASK_CODE, " + columns + ") values (" +
                           std::to_string(id) + ", 'task " + std::to_string(id) +
                           "', 'select 1 from RDB$DATABASE', " + values + ")");
    }

    std::vector<LoadedTask> load() {
        fb::Transaction tr(*conn, {"read", "nowait", "read_committed", "rec_version"});
        std::vector<LoadedTask> loaded = loadScheduledTasks(*conn, tr);
        EXPECT_TRUE(tr.active()) << "the caller's transaction stays open";
        tr.commit();
        return loaded;
    }

    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

// Which rows the load takes, in ID order, and the problem of each it cannot run.
TEST_F(ScheduledTasks, LoadsActiveTasksWithinTheirRunDatesAndNamesWhatCannotRun) {
    // The column holds fewer characters than the server's limit on an event
    // name, so the longest name it stores can be run.
    const std::string longestName(127, 'E');
    struct Case {
        int id;
        const char* columns;
        std::string values;
        bool loaded;
        std::string problem;
    };
    const Case cases[] = {
        {1, "SH_TYPE, TASK_ACTIVE", "2, 1", true, ""},
        {2, "SH_TYPE, TASK_ACTIVE", "2, 0", false, ""},
        {3, "SH_TYPE, TASK_ACTIVE", "2, null", false, ""},
        {4, "SH_TYPE, TASK_ACTIVE, FIRST_RUN", "2, 1, current_date + 1", false, ""},
        {5, "SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN", "2, 1, current_date - 9, current_date - 1", false,
         ""},
        {6, "SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN", "2, 1, current_date - 9, current_date + 1", true, ""},
        {7, "SH_TYPE, TASK_ACTIVE", "null, 1", true, "No schedule kind (SH_TYPE is NULL)"},
        {8, "SH_TYPE, TASK_ACTIVE, EVENT_NAME", "0, 1, 'NIGHTLY_DONE'", true, ""},
        {9, "SH_TYPE, TASK_ACTIVE", "0, 1", true, "Invalid event name ''"},
        {10, "SH_TYPE, TASK_ACTIVE, EVENT_NAME", "0, 1, '" + longestName + "'", true, ""},
        {11, "SH_TYPE, TASK_ACTIVE", "1, 1", true, ""},  // an interval task needs no event name
    };
    for (const Case& c : cases) addTask(c.id, c.columns, c.values);
    execSql(
        *conn,
        "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, TASK_CODE) values (-5, 'own', 2, 1, 'x')");

    const std::vector<LoadedTask> loaded = load();
    std::vector<int32_t> ids;
    for (const LoadedTask& row : loaded) ids.push_back(row.task.taskId);
    std::vector<int32_t> expected;
    for (const Case& c : cases)
        if (c.loaded) expected.push_back(c.id);
    ASSERT_EQ(ids, expected);
    size_t at = 0;
    for (const Case& c : cases) {
        if (!c.loaded) continue;
        EXPECT_EQ(loaded[at].problem, c.problem) << "task " << c.id;
        EXPECT_EQ(loaded[at].runnable(), c.problem.empty()) << "task " << c.id;
        ++at;
    }
}

// The event name's limit is the server's, in bytes.
TEST(ScheduledTaskProblem, AnEventNameLongerThanTheServerTakes) {
    ScheduledTask task;
    task.scheduleKind = ScheduleKind::Event;
    task.eventName = std::string(kMaxEventNameLength, 'E');
    EXPECT_EQ(scheduledTaskProblem(task, false), "");
    task.eventName += 'E';
    EXPECT_EQ(scheduledTaskProblem(task, false), "Invalid event name '" + task.eventName + "'");
    task.scheduleKind = ScheduleKind::Days;
    EXPECT_EQ(scheduledTaskProblem(task, false), "");
    EXPECT_EQ(scheduledTaskProblem(task, true), "No schedule kind (SH_TYPE is NULL)");
}

TEST_F(ScheduledTasks, ReadsEveryColumnTheServiceUses) {
    addTask(3,
            "SH_TYPE, TASK_ACTIVE, EVENT_NAME, TASK_TYPE, BACKUP_DB, SEND_EMAIL, SMTPServer, SMTPPort, "
            "SMTPAccount, SMTPPassword, OwnEmailAddress, EMailToAddress, SubjectBeginTemplate, "
            "BodyBeginTemplate, "
            "ScriptDir, ScriptDoneDir",
            "4, 1, 'EV', 2, 1, 1, 'smtp.example.org', 587, 'sched', 'coded', 'from@example.org', "
            "'a@example.org;b@example.org', 'Subject', 'Body', '/in', '/done'");
    execSql(*conn, "update SHD$LAST set NEXT_TIME = timestamp '2031-02-03 04:05:06' where ID = 3");
    addTask(4, "SH_TYPE, TASK_ACTIVE", "1, 1");  // every other column NULL
    execSql(*conn, "update SHD$LAST set NEXT_TIME = null where ID = 4");

    const std::vector<LoadedTask> loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    ScheduledTask full;
    full.taskId = 3;
    full.taskName = "task 3";
    full.scheduleKind = ScheduleKind::Months;
    full.taskKind = TaskKind::File;
    full.taskCode = "select 1 from RDB$DATABASE";
    full.backupDatabase = 1;
    full.eventName = "EV";
    ASSERT_EQ(loaded[0].task.nextTime.toIsoString(), "2031-02-03 04:05:06.000");
    full.nextTime = loaded[0].task.nextTime;
    full.email = {1,
                  "smtp.example.org",
                  587,
                  "sched",
                  "coded",
                  "from@example.org",
                  "a@example.org;b@example.org",
                  "Subject",
                  "Body"};
    full.folders = {"/in", "/done"};
    EXPECT_EQ(loaded[0].task, full);

    ScheduledTask bare;
    bare.taskId = 4;
    bare.taskName = "task 4";
    bare.scheduleKind = ScheduleKind::Interval;
    bare.taskCode = "select 1 from RDB$DATABASE";
    EXPECT_EQ(loaded[1].task, bare) << "NULLs read as 0 and empty texts; a NULL next time is due at once";
}

// The run-control and notice columns: read when set, their defaults when
// NULL, and the same defaults from a table made before they existed.
TEST_F(ScheduledTasks, ReadsRunControlAndNoticesWithTheirDefaults) {
    addTask(1,
            "SH_TYPE, TASK_ACTIVE, MAX_RUN_SECONDS, RETRY_COUNT, RETRY_DELAY, RETRY_BACKOFF, "
            "RETRY_ON_TIMEOUT, LOCK_WAIT_SECONDS, MISFIRE_POLICY, START_DEADLINE, EXCLUSIVE_GROUP, "
            "AFTER_TASK, AFTER_WHEN, NOTIFY_AFTER_FAILURES, WARN_RUN_SECONDS, WEBHOOK_URL, "
            "ALARM_AFTER_MINUTES",
            "1, 1, 30, 3, 10, 2.5, 1, 7, 1, 45, 'nightly', 0, 2, 3, 20, 'http://127.0.0.1:9/hook', 90");
    addTask(2, "SH_TYPE, TASK_ACTIVE", "1, 1");

    std::vector<LoadedTask> loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    const TaskRunControl set{30, 3, 10, 2.5, true, 7, 1, 45, "nightly", 0, true, 2};
    EXPECT_EQ(loaded[0].task.control, set);
    EXPECT_EQ(loaded[0].task.notices, (TaskNotices{3, 20, "http://127.0.0.1:9/hook", 90}));
    EXPECT_EQ(loaded[1].task.control, TaskRunControl{});
    EXPECT_EQ(loaded[1].task.notices, TaskNotices{});

    // Tables of before these columns had no audit of changes either, whose
    // trigger reads every column.
    execSql(*conn, "drop trigger SHD$TASKS_AUDIT");
    for (const char* column : {"MAX_RUN_SECONDS", "RETRY_COUNT", "RETRY_DELAY", "RETRY_BACKOFF",
                               "RETRY_ON_TIMEOUT", "LOCK_WAIT_SECONDS", "MISFIRE_POLICY", "START_DEADLINE",
                               "EXCLUSIVE_GROUP", "AFTER_TASK", "AFTER_WHEN", "NOTIFY_AFTER_FAILURES",
                               "WARN_RUN_SECONDS", "WEBHOOK_URL", "ALARM_AFTER_MINUTES"})
        execSql(*conn, std::string("alter table SHD$TASKS drop ") + column);
    loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].task.control, TaskRunControl{});
    EXPECT_EQ(loaded[0].task.notices, TaskNotices{});
    EXPECT_EQ(loaded[0].task.taskName, "task 1");
}

// A task without its SHD$LAST row is not loaded.
TEST_F(ScheduledTasks, ATaskWithoutItsLastRowIsLeftOut) {
    addTask(1, "SH_TYPE, TASK_ACTIVE", "2, 1");
    addTask(2, "SH_TYPE, TASK_ACTIVE", "2, 1");
    execSql(*conn, "delete from SHD$LAST where ID = 1");
    const std::vector<LoadedTask> loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].task.taskId, 2);
}

}  // namespace

}  // namespace tavrix
