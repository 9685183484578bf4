// Run requests, against a database of the local server.
#include "tasks/run_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

using test::execSql;
using test::scalarInt;
using test::TempDatabase;

// Each test gets a fresh database with the schema and two time-driven tasks with a harmless task
// code: task 1 active, task 2 inactive.
class RunRequests : public ::testing::Test {
  protected:
    // The schema goes in first, because addTask inserts into SHD$TASKS, which the script creates.
    RunRequests() : conn(db.connect()) {
        SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        addTask(1, 1);
        addTask(2, 0);
    }

    // SH_TYPE 2 with FIRST_RUN yesterday; active lands in TASK_ACTIVE, and the refusal case below
    // expects task 2, with 0, to be turned down by requestRunNow.
    void addTask(int id, int active) {
        exec("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, TASK_TYPE, TASK_CODE) values (" +
             std::to_string(id) + ", 'task', 2, " + std::to_string(active) +
             ", current_date - 1, 0, 'update RDB$DATABASE set RDB$DESCRIPTION = null')");
    }
    void exec(const std::string& sql) { execSql(*conn, sql); }
    int64_t scalar(const std::string& sql) { return scalarInt(*conn, sql); }

    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

// The message of the UserError that call throws, or "" when it throws none.
std::string userErrorOf(const std::function<void()>& call) {
    // Only UserError is caught; any other exception escapes and fails the test, so the wrong kind
    // of error is never mistaken for a refusal message.
    try {
        call();
    } catch (const UserError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The test expects a request's state to follow its row: STARTED unset reads as Waiting, set as
// Running, and no row as Done, so an unknown number such as 999999 also reads as Done.
TEST_F(RunRequests, ARequestWaitsRunsAndIsDoneAsTheServiceMovesIt) {
    const int64_t first = requestRunNow(*conn, 1);
    const int64_t second = requestRunNow(*conn, 1);
    EXPECT_GT(second, first);
    EXPECT_EQ(scalar("select count(*) from SHD$RUN_NOW where ID = 1 and REQUESTED is not null"), 2);
    EXPECT_EQ(runRequestState(*conn, first), RunRequestState::Waiting);

    // The service claims the task's requests under the run lock, then deletes them with the log row.
    exec("update SHD$RUN_NOW set STARTED = current_timestamp where N = " + std::to_string(first));
    EXPECT_EQ(runRequestState(*conn, first), RunRequestState::Running);
    EXPECT_EQ(runRequestState(*conn, second), RunRequestState::Waiting);
    // Deleting the row, as the service does when it logs the run, is what turns Running into Done.
    exec("delete from SHD$RUN_NOW where N = " + std::to_string(first));
    EXPECT_EQ(runRequestState(*conn, first), RunRequestState::Done);
    EXPECT_EQ(runRequestState(*conn, 999999), RunRequestState::Done) << "a request that is gone is done";
}

// Three requests cover three cases: one waiting, one whose STARTED is committed, and one whose
// STARTED is set by a second connection that has not committed yet.
TEST_F(RunRequests, OnlyARequestNoServiceHasStartedCanBeWithdrawn) {
    const int64_t waiting = requestRunNow(*conn, 1);
    const int64_t started = requestRunNow(*conn, 1);
    const int64_t claiming = requestRunNow(*conn, 1);
    exec("update SHD$RUN_NOW set STARTED = current_timestamp where N = " + std::to_string(started));
    // A service marking a request started, not yet committed.
    auto service = db.connect();
    // A nowait read-committed write transaction that stays open until claim.commit, so the
    // claiming row carries an uncommitted update while cancelRunRequest runs on conn.
    fb::Transaction claim(*service, {"write", "read_committed", "rec_version", "nowait"});
    claim.start();
    fb::Query mark(*service, claim);
    mark.setSql("update SHD$RUN_NOW set STARTED = current_timestamp where N = " + std::to_string(claiming));
    mark.execute();

    // Withdrawing a waiting request removes its row, so its state reads as Done and a second
    // cancel finds nothing and returns false.
    EXPECT_TRUE(cancelRunRequest(*conn, waiting));
    EXPECT_EQ(runRequestState(*conn, waiting), RunRequestState::Done);
    EXPECT_FALSE(cancelRunRequest(*conn, waiting)) << "gone already";
    EXPECT_FALSE(cancelRunRequest(*conn, started));
    EXPECT_EQ(runRequestState(*conn, started), RunRequestState::Running);
    // The row under the open claim is refused rather than deleted; after the commit the same
    // request reads as Running.
    EXPECT_FALSE(cancelRunRequest(*conn, claiming)) << "being started";
    claim.commit();
    EXPECT_EQ(runRequestState(*conn, claiming), RunRequestState::Running);
}

// The test expects a request to move with its task when the task's ID changes from 1 to 7, and to
// disappear when that task is deleted.
TEST_F(RunRequests, RequestsFollowTheirTasksIdAndGoWithIt) {
    const int64_t request = requestRunNow(*conn, 1);
    exec("update SHD$TASKS set ID = 7 where ID = 1");
    EXPECT_EQ(scalar("select ID from SHD$RUN_NOW where N = " + std::to_string(request)), 7);
    exec("delete from SHD$TASKS where ID = 7");
    EXPECT_EQ(runRequestState(*conn, request), RunRequestState::Done);
    EXPECT_EQ(scalar("select count(*) from SHD$RUN_NOW"), 0);
}

TEST_F(RunRequests, RefusedRequestsSayWhyAndLeaveNothing) {
    const struct {
        int taskId;
        const char* message;
    } cases[] = {
        {42, "Task 42 does not exist."},
        {2, "Task 2 is not active: activate it to run it."},
    };
    // Each refusal must throw a UserError with exactly this message, and the count that follows
    // checks that no SHD$RUN_NOW row was left behind.
    for (const auto& c : cases)
        EXPECT_EQ(userErrorOf([&] { requestRunNow(*conn, c.taskId); }), c.message) << c.taskId;
    EXPECT_EQ(scalar("select count(*) from SHD$RUN_NOW"), 0);

    // Tables made before run requests existed.
    exec("drop trigger SHD$TASKS_RUN_NOW");
    exec("drop table SHD$RUN_NOW");
    const std::string upgrade = "create the tables again to upgrade them";
    // Only a substring is matched, so the message may carry more text around the hint.
    EXPECT_NE(userErrorOf([&] { requestRunNow(*conn, 1); }).find(upgrade), std::string::npos);
    EXPECT_NE(userErrorOf([&] { runRequestState(*conn, 1); }).find(upgrade), std::string::npos);
}

}  // namespace tavrix
