// Reading and pruning the run history, against a database of the local server.
#include "tasks/run_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

using test::execSql;
using test::scalarInt;
using test::TempDatabase;

class RunLog : public ::testing::Test {
  protected:
    RunLog() : conn(db.connect("UTF8")) {
        SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        execSql(*conn, "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE) values (1, 'Отчёт', 0, 1)");
        execSql(*conn, "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE) values (2, 'Two', 0, 1)");
        logRun(1, "2026-01-01 10:00:00", "OK", 0);
        logRun(2, "2026-01-02 10:00:00", "Table unknown", 1);
        logRun(1, "2026-01-03 10:00:00", "OK", 0);
        logRun(7, "2026-01-04 10:00:00", "of a task since deleted", 0);
    }
    void logRun(int id, const std::string& start, const std::string& result, int error) {
        execSql(*conn,
                "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
                "DELETED) values (" +
                    std::to_string(id) + ", timestamp '" + start + "', timestamp '" + start +
                    "' + 1e0 / 86400, '" + result + "', " + std::to_string(error) + ", 4, 5, 6)");
    }
    std::vector<int64_t> numbers(const RunLogFilter& filter) {
        std::vector<int64_t> found;
        for (const RunLogEntry& run : readRunLog(*conn, filter)) found.push_back(run.number);
        return found;
    }

    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

TEST_F(RunLog, ReadsEveryColumnWithTheTaskName) {
    const std::vector<RunLogEntry> runs = readRunLog(*conn, {});
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].taskName, "Отчёт");  // WIN1251 in the table, UTF-8 on the connection
    EXPECT_EQ(runs[1].result, "Table unknown");
    EXPECT_TRUE(runs[1].error());
    EXPECT_EQ(runs[1].errorFlag, 1);
    EXPECT_EQ(runs[1].timeStart->toIsoString(), "2026-01-02 10:00:00.000");
    EXPECT_NEAR(*runs[1].duration * 86400.0, 1.0, 1e-3);
    EXPECT_EQ(*runs[1].inserted + *runs[1].updated * 10 + *runs[1].deleted * 100, 654);
    EXPECT_EQ(runs[3].taskName, std::nullopt);  // the task is gone, its run stays
    EXPECT_EQ(lastRunNumber(*conn), runs[3].number);
}

// The row of runs the service skipped as missed is neither a failure nor a success.
TEST_F(RunLog, ASkippedRunsRowIsNoError) {
    logRun(1, "2026-01-05 10:00:00", "Skipped 1 missed run", RunLogEntry::kSkippedRunsFlag);
    const std::vector<RunLogEntry> runs = readRunLog(*conn, {});
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_TRUE(runs[4].skipped());
    EXPECT_FALSE(runs[4].error());
    RunLogFilter errors;
    errors.errorsOnly = true;
    const std::vector<RunLogEntry> failed = readRunLog(*conn, errors);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].number, runs[1].number);
}

// The manager shows a NULL apart from a zero or an empty text: the reader
// keeps them apart, and a NULL ERROR_FLAG is no failure.
TEST_F(RunLog, KeepsNullsApartFromZeros) {
    execSql(
        *conn,
        "insert into SHD$LOG (ID, TIME_START, ERROR_FLAG) values (2, timestamp '2026-01-05 10:00:00', null)");
    const std::vector<RunLogEntry> runs = readRunLog(*conn, {});
    ASSERT_EQ(runs.size(), 5u);
    const RunLogEntry& bare = runs[4];
    EXPECT_EQ(bare.taskName, "Two");
    EXPECT_EQ(bare.timeEnd, std::nullopt);
    EXPECT_EQ(bare.result, std::nullopt);
    EXPECT_EQ(bare.errorFlag, std::nullopt);
    EXPECT_FALSE(bare.error());
    EXPECT_EQ(bare.inserted, std::nullopt);
    EXPECT_EQ(bare.deleted, std::nullopt);
    EXPECT_EQ(runs[0].errorFlag, 0) << "a zero stays a zero";
    EXPECT_EQ(runs[0].result, "OK");
}

TEST_F(RunLog, FiltersCombine) {
    const std::vector<int64_t> all = numbers({});
    ASSERT_EQ(all.size(), 4u);
    struct Case {
        RunLogFilter filter;
        std::vector<int64_t> expected;
    };
    const auto filter = [](auto set) {
        RunLogFilter f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {filter([](RunLogFilter& f) { f.taskId = 1; }), {all[0], all[2]}},
        {filter([](RunLogFilter& f) { f.startedFrom = DateTime::fromDate(2026, 1, 2); }),
         {all[1], all[2], all[3]}},
        {filter([](RunLogFilter& f) { f.startedBefore = DateTime::fromDate(2026, 1, 2); }), {all[0]}},
        {filter([](RunLogFilter& f) { f.errorsOnly = true; }), {all[1]}},
        {filter([&](RunLogFilter& f) { f.numberAbove = all[1]; }), {all[2], all[3]}},
        {filter([](RunLogFilter& f) { f.existingTasksOnly = true; }), {all[0], all[1], all[2]}},
        {filter([](RunLogFilter& f) {
             f.existingTasksOnly = true;
             f.startedFrom = DateTime::fromDate(2026, 1, 2);
         }),
         {all[1], all[2]}},
        {filter([&](RunLogFilter& f) {
             f.taskId = 1;
             f.startedFrom = DateTime::fromDate(2026, 1, 2);
             f.numberAbove = all[0];
         }),
         {all[2]}},
        {filter([&](RunLogFilter& f) {
             f.taskId = 2;
             f.numberAbove = all[3];
         }),
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(numbers(c.filter), c.expected);
}

TEST(RunLogEmpty, LastRunNumberOfAnEmptyLogIsZero) {
    TempDatabase db;
    auto conn = db.connect();
    SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
    EXPECT_EQ(lastRunNumber(*conn), 0);
    EXPECT_TRUE(readRunLog(*conn, {}).empty());
}

// Pruning, on a database of its own: runs at times relative to the server's.
class RunLogPruning : public ::testing::Test {
  protected:
    RunLogPruning() : conn(db.connect()) {
        SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        execSql(
            *conn,
            "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, TASK_TYPE, TASK_CODE) values "
            "(1, 'task', 2, 1, current_date - 1, 0, 'update RDB$DATABASE set RDB$DESCRIPTION = null')");
    }
    int64_t scalar(const std::string& sql) { return scalarInt(*conn, sql); }
    // A run logged for task 1 that started `daysAgo` days before the server's time.
    void logRun(double daysAgo) {
        execSql(
            *conn,
            "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT) values (1, current_timestamp - " +
                std::to_string(daysAgo) + ", current_timestamp - " + std::to_string(daysAgo) + ", 'OK')");
    }

    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

TEST_F(RunLogPruning, DeletesOnlyRunsOlderThanTheDaysInBatches) {
    for (int i = 0; i < 5; ++i) logRun(10 + i);  // older than a week
    for (int i = 0; i < 3; ++i) logRun(3.5);     // older than three days, within a week
    logRun(0.1);
    execSql(*conn, "insert into SHD$LOG (ID, TIME_START, EXEC_RESULT) values (1, null, 'no start')");
    const int64_t lastTimeBefore = scalar(
        "select datediff(second from timestamp '2000-01-01' to LAST_TIME) "
        "from SHD$LAST where ID = 1");

    // Batches of two: two full ones and a last short one.
    EXPECT_EQ(pruneRunLog(*conn, 7, 2), 5);
    EXPECT_EQ(scalar("select count(*) from SHD$LOG"), 5);
    EXPECT_EQ(pruneRunLog(*conn, 7, 2), 0);
    // A batch the size of what is left ends with an empty one.
    EXPECT_EQ(pruneRunLog(*conn, 3, 3), 3);
    EXPECT_EQ(scalar("select count(*) from SHD$LOG"), 2) << "the recent run and the one without a start stay";
    EXPECT_EQ(
        scalar("select datediff(second from timestamp '2000-01-01' to LAST_TIME) from SHD$LAST where ID = 1"),
        lastTimeBefore)
        << "pruning the history must not touch the task's last run";

    EXPECT_THROW(pruneRunLog(*conn, 0), UserError);
    EXPECT_EQ(scalar("select count(*) from SHD$LOG"), 2);
}

// The audit of task changes goes with the run history, by the same days,
// and fills what a batch of runs leaves over; the count of runs stays the
// count of runs.
TEST_F(RunLogPruning, TheAuditOfTaskChangesOlderThanTheDaysGoesToo) {
    for (int i = 0; i < 3; ++i) logRun(10);
    for (const char* name : {"b", "c", "d", "e"})
        execSql(*conn, std::string("update SHD$TASKS set NAME = '") + name + "' where ID = 1");
    // The insert and three updates made long ago, the last update today.
    execSql(*conn,
            "update SHD$TASKS_AUDIT set CHANGED_AT = current_timestamp - 10 where N < (select max(N) from "
            "SHD$TASKS_AUDIT)");
    ASSERT_EQ(scalar("select count(*) from SHD$TASKS_AUDIT"), 5);

    EXPECT_EQ(pruneRunLogBatch(*conn, runLogCutoff(*conn, 7), 5), 5) << "three runs, then two changes";
    EXPECT_EQ(scalar("select count(*) from SHD$TASKS_AUDIT"), 3);
    EXPECT_EQ(pruneRunLog(*conn, 7, 5), 0) << "no runs left; the changes go all the same";
    EXPECT_EQ(scalar("select count(*) from SHD$TASKS_AUDIT"), 1);
    EXPECT_EQ(scalar("select count(*) from SHD$TASKS_AUDIT where ACTION = 'update' and CHANGES like 'NAME: ''d'' -> ''e''%'"), 1);
}

}  // namespace

}  // namespace tavrix
