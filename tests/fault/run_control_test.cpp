// How a task's runs are bounded and repeated, on a private Firebird server:
// the time limit (MAX_RUN_SECONDS) on a statement that runs on and on a
// server that answers nothing, and the lock wait of the work
// (LOCK_WAIT_SECONDS). Real time: the limit and the lock wait are the
// server's seconds as much as the service's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fb/query.h"
#include "fb/transaction.h"
#include "service/database_worker.h"
#include "tests/fault/fault_fixture.h"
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
// answers again, with its attempt and the retry that follows it.
TEST_F(RunControlTest, ARunAtItsTimeLimitOnAFrozenServerIsCutAtTheLimitPlusFiveSeconds) {
    addTask(0, kLongStatement, "MAX_RUN_SECONDS = 2, RETRY_COUNT = 1, RETRY_ON_TIMEOUT = 1, RETRY_DELAY = 3600");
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
    EXPECT_EQ(scalar("select ATTEMPT from SHD$LOG where ID = 1"), 1);
    EXPECT_EQ(scalar("select RETRY_ATTEMPT from SHD$LAST where ID = 1"), 2);
    const double retryIn =
        (*scalarDateTime(*conn, "select RETRY_AT from SHD$LAST where ID = 1") - before) / DateTime::kOneSecond;
    EXPECT_GT(retryIn, 3600);
    EXPECT_LT(retryIn, 3630);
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

// The service was down across the task's moment, 7 h 10 min ago (its
// NEXT_TIME still that moment): a past-due run starts once, or is skipped
// with one row that names the moments, by the policy and the deadline. A
// skipped row is neither a failure nor a success, and leaves the task's state.
TEST_F(RunControlTest, ARunMissedWhileTheServiceWasDownRunsOnceOrIsSkippedWithOneRow) {
    struct Case {
        const char* name;
        bool hourly;
        const char* control;
        bool runs;
        std::string text;  // the start of the skipped row's text
    };
    const Case cases[] = {
        {"daily, as before", false, "", true, ""},
        {"daily, skip", false, "MISFIRE_POLICY = 1", false, "Skipped 1 missed run, due at "},
        {"daily, 60 min deadline", false, "START_DEADLINE = 60", false, "Skipped 1 missed run, due at "},
        {"daily, 10 h deadline", false, "START_DEADLINE = 600", true, ""},
        {"hourly, skip", true, "MISFIRE_POLICY = 1", false, "Skipped 8 missed runs, due from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from SHD$TASKS");
        exec("update T set X = 0");
        insertTask(*conn, {.id = 1, .smtpPort = std::nullopt});
        const DateTime missedAt = serverNow() - (7 * 60 + 10) * DateTime::kOneMinute;
        if (c.hourly) {
            exec("update SHD$TASKS set SH_TYPE = 1, TIME_INTERVAL = '01:00:00', FIRST_RUN = current_date - 2 "
                 "where ID = 1");
        } else {
            fb::Transaction tr(*conn);
            tr.start();
            fb::Query q(*conn, tr);
            q.setSql("update SHD$TASKS set DATE_INTERVAL = 1, FIRST_RUN = current_date - 2, ABSOLUTE_TIME = :AT "
                     "where ID = 1");
            q.param("AT").setDateTime(DateTime(missedAt.days() - std::floor(missedAt.days())));
            q.execute();
            tr.commit();
        }
        if (!std::string(c.control).empty()) exec(std::string("update SHD$TASKS set ") + c.control + " where ID = 1");
        // The schedule's next moment, and the one the service missed: a day
        // before it, or eight hours for the hourly task (8 moments up to now).
        const DateTime next = *storedNextTime(*conn, 1);
        const DateTime missed = next - (c.hourly ? 8.0 / 24 : 1.0);
        setStoredNextTime(*conn, 1, missed);
        exec("update SHD$LAST set ERROR_FLAG = 0 where ID = 1");

        auto worker = serve();
        ASSERT_TRUE(waitUntil([&] { return logRows() == 1; }, 15s)) << log.contents();
        ASSERT_TRUE(waitUntil([&] { return !worker->taskRunning(0); }, 5s));
        letTimePass(1500ms);  // nothing more
        worker.reset();
        EXPECT_EQ(logRows(), 1u);
        EXPECT_EQ(scalar("select X from T where ID = 1"), c.runs ? 1 : 0);
        EXPECT_EQ(scalar("select ERROR_FLAG from SHD$LOG where ID = 1"), c.runs ? 0 : 2) << logText();
        if (!c.runs) {
            EXPECT_THAT(logText(), ::testing::StartsWith(c.text));
            EXPECT_THAT(logText(), ::testing::HasSubstr(missed.toIsoString().substr(0, 19)));
        }
        EXPECT_EQ(scalar("select ERROR_FLAG from SHD$LAST where ID = 1"), 0) << "the task's state stays";
        EXPECT_NEAR(storedNextTime(*conn, 1)->days(), next.days(), DateTime::kOneSecond) << "the next moment";
        EXPECT_EQ(log.contents(), "");
    }
}

// Retries under the virtual clock (a minute in three seconds), with two
// services on the database until the first retry has run and one service,
// started afresh, after it.
class RetryTest : public FaultTest {
  protected:
    struct Attempt {
        int attempt;
        int errorFlag;
        DateTime start, end;
    };
    std::vector<Attempt> attempts() {
        std::vector<Attempt> rows;
        fb::Transaction tr(*conn, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("select ATTEMPT, ERROR_FLAG, TIME_START, TIME_END from SHD$LOG where ID = 1 order by N");
        for (q.execute(); !q.eof(); q.next())
            rows.push_back({q.field(0).isNull() ? 0 : q.field(0).asInt(), q.field(1).asInt(),
                            q.field(2).asDateTime(), q.field(3).asDateTime()});
        q.close();
        tr.commit();
        return rows;
    }
    // Seconds of the virtual clock between two of the server's readings.
    static double virtualSeconds(DateTime from, DateTime to) { return (to - from) / DateTime::kOneSecond * kSpeed; }
    void addDueTime(DateTime due) {
        fb::Transaction tr(*conn);
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("insert into VIRTUAL_MINUTES (TASK_ID, DUE) values (1, :DUE)");
        q.param("DUE").setDateTime(due);
        q.execute();
        tr.commit();
    }
};

TEST_F(RetryTest, AFailedRunIsRetriedAfterItsDelaysOnceAcrossServicesAndAfterAServiceRestart) {
    exec("create sequence G_TRIES");
    // Fails twice (a division by zero), then adds one.
    addTask({.id = 1,
             .taskCode = "update T set X = X + 1 / (case when gen_id(G_TRIES, 1) < 3 then 0 else 1 end) where ID = 1"});
    exec("update SHD$TASKS set RETRY_COUNT = 3, RETRY_DELAY = 60, RETRY_BACKOFF = 2 where ID = 1");
    const DateTime first = clock.now() + 20 * DateTime::kOneSecond;
    const DateTime second = first + 10 * DateTime::kOneMinute;
    addDueTime(first);
    addDueTime(second);
    setNextTime(1, first);

    auto one = std::make_unique<DatabaseWorker>(pool());
    auto other = std::make_unique<DatabaseWorker>(pool());
    one->setDbParams(dbParams(0));
    other->setDbParams(dbParams(1));
    one->checkWorkingWindow();
    other->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRowCount(1) == 2; }, 30s)) << log.contents();
    one.reset();
    other.reset();
    auto restarted = std::make_unique<DatabaseWorker>(pool());
    restarted->setDbParams(dbParams(0));
    restarted->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRowCount(1) == 3; }, 30s)) << log.contents();
    letTimePass(3s);  // a virtual minute: nothing more comes
    restarted.reset();

    const std::vector<Attempt> rows = attempts();
    ASSERT_EQ(rows.size(), 3u) << log.contents();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rows[k].attempt, k + 1);
        EXPECT_EQ(rows[k].errorFlag, k < 2 ? 1 : 0);
    }
    const double firstDelay = virtualSeconds(rows[0].end, rows[1].start);
    const double secondDelay = virtualSeconds(rows[1].end, rows[2].start);
    EXPECT_GE(firstDelay, 59.0);
    EXPECT_LE(firstDelay, 75.0);
    EXPECT_GE(secondDelay, 119.0);
    EXPECT_LE(secondDelay, 135.0);
    EXPECT_EQ(work(), 1);
    ASSERT_TRUE(nextTime(1));
    EXPECT_NEAR(nextTime(1)->days(), second.days(), DateTime::kOneSecond) << "the schedule stayed";
    EXPECT_EQ(scalarInt("select count(*) from SHD$LAST where ID = 1 and RETRY_AT is null"), 1);
    EXPECT_EQ(log.contents(), "");
}

// An event-driven task's retries: due by the clock only for them, and kept
// across a restart of the service as a time-driven task's.
TEST_F(RetryTest, AnEventTasksFailedRunIsRetriedAfterItsDelaysAndAfterAServiceRestart) {
    exec("create sequence G_TRIES");
    addTask({.id = 1,
             .shType = 0,
             .taskCode = "update T set X = X + 1 / (case when gen_id(G_TRIES, 1) < 3 then 0 else 1 end) where ID = 1",
             .eventName = "RETRY_EV"});
    exec("update SHD$TASKS set RETRY_COUNT = 3, RETRY_DELAY = 60, RETRY_BACKOFF = 2 where ID = 1");
    auto worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams(0));
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] {
        exec("execute block as begin post_event 'RETRY_EV'; end");
        return eventually([&] { return logRowCount(1) >= 1; }, 1s);
    }));
    ASSERT_TRUE(eventually([&] { return logRowCount(1) == 2; }, 30s)) << log.contents();
    worker.reset();
    worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams(0));
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRowCount(1) == 3; }, 30s)) << log.contents();
    letTimePass(3s);
    worker.reset();

    const std::vector<Attempt> rows = attempts();
    ASSERT_EQ(rows.size(), 3u) << log.contents();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rows[k].attempt, k + 1);
    EXPECT_EQ(rows[2].errorFlag, 0);
    EXPECT_GE(virtualSeconds(rows[0].end, rows[1].start), 59.0);
    EXPECT_LE(virtualSeconds(rows[0].end, rows[1].start), 75.0);
    EXPECT_GE(virtualSeconds(rows[1].end, rows[2].start), 119.0);
    EXPECT_LE(virtualSeconds(rows[1].end, rows[2].start), 135.0);
    EXPECT_EQ(work(), 1);
}

}  // namespace
}  // namespace tavrix::test
