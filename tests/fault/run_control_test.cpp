// How a task's runs are bounded and repeated, on a private Firebird server:
// the time limit (MAX_RUN_SECONDS) on a statement that runs on and on a
// server that answers nothing, and the lock wait of the work
// (LOCK_WAIT_SECONDS). Real time: the limit and the lock wait are the
// server's seconds as much as the service's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fb/query.h"
#include "fb/transaction.h"
#include "service/database_worker.h"
#include "tests/service/service_test_support.h"
#include "tests/support/private_server.h"
#include "tests/support/scheduler_database.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;

constexpr double kSecond = DateTime::kOneSecond;

// A statement that runs for 30 s unless cut, changing T on its way.
const char* const kLongStatement =
    "execute block as declare t0 timestamp; declare n integer = 0; begin "
    "update T set X = X + 100 where ID = 1; t0 = cast('NOW' as timestamp); "
    "while (datediff(second from t0 to cast('NOW' as timestamp)) < 30) do n = n + 1; end";

class RunControlTest : public ::testing::Test, protected ExecutorPoolFixture {
  protected:
    RunControlTest() {
        server.start();
        path = createSchedulerDatabase(server, "scheduler.fdb");
        conn = server.connect(path);
        exec("create table T (ID integer not null primary key, X integer)");
        exec("insert into T (ID, X) values (1, 0)");
    }

    void exec(const std::string& sql) { execSql(*conn, sql); }
    int64_t scalar(const std::string& sql) { return scalarInt(*conn, sql); }
    void reconnect() {
        conn.reset();
        conn = server.connect(path);
    }

    // A task of kind taskType with the run-control columns given as SQL
    // assignments ("MAX_RUN_SECONDS = 2"), due at `due` (NULL: now).
    void addTask(int taskType, const std::string& code, const std::string& control,
                 std::optional<DateTime> due = std::nullopt) {
        insertTask(*conn, {.id = 1, .taskType = taskType, .taskCode = code, .smtpPort = std::nullopt});
        if (!control.empty()) exec("update SHD$TASKS set " + control + " where ID = 1");
        setStoredNextTime(*conn, 1, due);
    }
    DateTime serverNow() { return *scalarDateTime(*conn, "select cast('NOW' as timestamp) from RDB$DATABASE"); }
    int64_t attachments() {
        return scalar("select count(*) from MON$ATTACHMENTS where MON$REMOTE_PROTOCOL is not null");
    }
    size_t logRows() { return static_cast<size_t>(scalar("select count(*) from SHD$LOG where ID = 1")); }
    std::string logText() {
        fb::Transaction tr(*conn, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("select EXEC_RESULT from SHD$LOG where ID = 1");
        q.execute();
        const std::string text = q.eof() ? "" : q.field(0).asString();
        q.close();
        tr.commit();
        return text;
    }
    double loggedSeconds() {
        fb::Transaction tr(*conn, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("select DURATION from SHD$LOG where ID = 1");
        q.execute();
        const double seconds = q.eof() ? -1 : q.field(0).asDouble() / kSecond;
        q.close();
        tr.commit();
        return seconds;
    }
    TaskSettings dbParams() const {
        TaskSettings p;
        p.dbPath = server.connectionString(path);
        p.dbLogin = server.user();
        p.dbPass = server.password();
        for (TimeInterval& day : p.weekTime) day = {DateTime(0.0), DateTime(1.0)};
        return p;
    }
    std::unique_ptr<DatabaseWorker> serve() {
        auto worker = std::make_unique<DatabaseWorker>(pool());
        worker->setDbParams(dbParams());
        worker->checkWorkingWindow();
        return worker;
    }

    TempLogFile log;
    PrivateServer server;
    std::string path;
    std::unique_ptr<fb::Database> conn;
};

// The cut run is one failed row of the limit's length; a script keeps what
// it committed before, and its row names the statement that ran on; the task
// takes its next due time, and the run's connection is gone.
TEST_F(RunControlTest, ARunAtItsTimeLimitIsCutAndLoggedAsTimedOut) {
    struct Case {
        const char* name;
        int taskType;
        std::string code;
        std::string text;
        int64_t workLeft;
    };
    const Case cases[] = {
        {"sql", 0, kLongStatement, "Timed out after 2 s", 0},
        {"script", 1, std::string("update T set X = X + 1 where ID = 1;\ncommit;\nset term ^ ;\n") + kLongStatement +
             "^\nset term ; ^\n",
         "Timed out after 2 s in statement 3", 1},
        {"script in {$sleep}", 1, "update T set X = X + 1 where ID = 1;\ncommit;\n{$sleep 60000}\n",
         "Timed out after 2 s", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from SHD$TASKS");
        exec("update T set X = 0");
        // Due once the worker's own connections are counted, after the
        // runner's connect ahead of its due time.
        const DateTime due = serverNow() + (TaskRunner::kConnectAhead.count() / 1000.0 + 2) * kSecond;
        addTask(c.taskType, c.code, "MAX_RUN_SECONDS = 2", due);
        auto worker = serve();
        ASSERT_TRUE(waitUntil([&] { return worker->subscribed(); })) << log.contents();
        letTimePass(500ms);
        const int64_t baseline = attachments();
        ASSERT_TRUE(waitUntil([&] { return logRows() == 1; }, 30s)) << log.contents();
        EXPECT_EQ(logText(), c.text);
        EXPECT_EQ(scalar("select ERROR_FLAG from SHD$LOG where ID = 1"), 1);
        const double seconds = loggedSeconds();
        EXPECT_GE(seconds, 2.0);
        EXPECT_LE(seconds, 2.5);
        EXPECT_EQ(scalar("select X from T where ID = 1"), c.workLeft);
        EXPECT_GT(storedNextTime(*conn, 1)->days(), due.days() + kSecond) << "the next due time moved on";
        EXPECT_TRUE(waitUntil([&] { return attachments() == baseline; }, 5s))
            << attachments() << " attachments, " << baseline << " before the run";
        EXPECT_TRUE(waitUntil([&] { return !worker->taskRunning(0); }, 5s));
        worker.reset();
        EXPECT_EQ(logRows(), 1u) << "nothing more was logged";
        EXPECT_EQ(log.contents(), "");
    }
}

// The server does not act on the cancel: the connection is closed 5 s after
// the limit, and the run logged on a connection of its own once the server
// answers again.
TEST_F(RunControlTest, ARunAtItsTimeLimitOnAFrozenServerIsCutAtTheLimitPlusFiveSeconds) {
    addTask(0, kLongStatement, "MAX_RUN_SECONDS = 2");
    const DateTime before = serverNow();
    auto worker = serve();
    ASSERT_TRUE(waitUntil([&] { return worker->taskRunning(0); })) << log.contents();
    const auto started = std::chrono::steady_clock::now();
    letTimePass(1s);
    server.freeze();
    letTimePass(2s + TaskRunner::kAbortAfter + 300ms);
    server.thaw();
    EXPECT_TRUE(waitUntil([&] { return !worker->taskRunning(0); }, 10s));
    // The fresh connection's log row waits for the server to end the old statement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + TaskRunner::kAbortAfter + 5s);
    reconnect();
    ASSERT_EQ(logRows(), 1u) << log.contents();
    EXPECT_EQ(logText(), "Timed out after 2 s");
    EXPECT_EQ(scalar("select X from T where ID = 1"), 0) << "the cut work went back";
    EXPECT_GT(storedNextTime(*conn, 1)->days(), before.days()) << "the next due time moved on";
    EXPECT_TRUE(log.linesContaining(" - TBGTask_0-1.").empty()) << log.contents();
}

// Another transaction holds the row the task updates for 3 s: with a 10 s
// lock wait the run waits and succeeds; without one it fails at once.
TEST_F(RunControlTest, TheLockWaitLetsARunWaitForARowAnotherTransactionHolds) {
    struct Case {
        const char* name;
        int taskType;
        const char* control;
        int errorFlag;
        double shortest, longest;  // seconds the run took
    };
    const Case cases[] = {
        {"sql, 10 s", 0, "LOCK_WAIT_SECONDS = 10", 0, 2.0, 3.9},
        {"script, 10 s", 1, "LOCK_WAIT_SECONDS = 10", 0, 2.0, 3.9},
        {"sql, none", 0, "LOCK_WAIT_SECONDS = 0", 1, 0, 0.8},
        {"script, none", 1, "", 1, 0, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from SHD$TASKS");
        exec("update T set X = 0");
        std::string code = "update T set X = X + 1 where ID = 1";
        if (c.taskType == 1) code += ";\n";
        addTask(c.taskType, code, c.control, DateTime::fromDate(2090, 1, 1));
        auto worker = serve();
        ASSERT_TRUE(waitUntil([&] { return worker->subscribed(); })) << log.contents();
        // The row held for 3 s by a transaction of its own, then the run requested.
        auto holder = server.connect(path);
        fb::Transaction hold(*holder, {"write", "nowait", "read_committed", "rec_version"});
        hold.start();
        fb::Query held(*holder, hold);
        held.setSql("update T set X = X where ID = 1");
        held.execute();
        exec("insert into SHD$RUN_NOW (ID) values (1)");
        letTimePass(3s);
        hold.commit();
        ASSERT_TRUE(waitUntil([&] { return logRows() == 1; }, 20s)) << log.contents();
        EXPECT_EQ(scalar("select ERROR_FLAG from SHD$LOG where ID = 1"), c.errorFlag) << logText();
        EXPECT_EQ(scalar("select X from T where ID = 1"), 1 - c.errorFlag);
        const double seconds = loggedSeconds();
        EXPECT_GE(seconds, c.shortest);
        EXPECT_LE(seconds, c.longest);
        worker.reset();
    }
}

}  // namespace
}  // namespace tavrix::test
