// Task runs against a real database: the run protocol, its log row and next
// due time, and how a run survives what a task or its database does.
#include "service/task_runner.h"
#include "service/run_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <thread>

#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/service/service_db_fixture.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::LogRow;
using tavrix::test::ServiceDbTest;
using tavrix::test::TaskRow;

namespace {

// Two seconds in DateTime's units, the slack allowed either side of the server time readings taken
// around a run.
constexpr double kTwoSeconds = 2 * DateTime::kOneSecond;

// Adds to the database fixture a single waited run, an event post and a reading of the server's
// own clock; runOnce is the step most tests put between setup and checks.
class TaskRunTest : public ServiceDbTest {
  protected:
    // One run through start, waited for.
    void runOnce(TaskRunner& task) {
        task.start();
        // ASSERT inside a void helper only returns from the helper; the calling test goes on after
        // a failure here.
        ASSERT_TRUE(eventually([&] { return task.idle(); }));
    }
    // The name goes into the SQL as is, so it must not contain a quote.
    void postEvent(const std::string& name) { exec("execute block as begin post_event '" + name + "'; end"); }
    // localtimestamp is the server's wall clock, the reference the log row times are compared
    // against.
    DateTime serverNow() { return *scalarDateTime("select localtimestamp from rdb$database"); }
};

// One run outcome and what it must leave in the log row and in T, which holds two rows (IDs 1 and
// 2) before each case.
struct OutcomeCase {
    const char* what;
    int taskType;  // as stored
    std::string code;
    std::string resultStart;  // EXEC_RESULT starts with this
    int errorFlag;
    int inserted, updated, deleted;
    int64_t rowsInT;  // afterwards; 2 before
};

// Task type 0 runs one statement, 1 a script; type 3 is unknown and must log an empty result with
// no error and change nothing. The failing block inserts ID 6 and then collides on ID 1, and the
// count staying 2 shows the whole block was undone. In the first case three inserts, two updates
// and one delete leave 2 + 3 - 1 = 4 rows.
const OutcomeCase kOutcomes[] = {
    {"SQL that works", 0,
     "execute block as begin "
     "insert into T (ID, X) values (3, 30); insert into T (ID, X) values (4, 40); "
     "insert into T (ID, X) values (5, 50); update T set X = X + 1 where ID in (1, 2); "
     "delete from T where ID = 5; end",
     "OK", 0, 3, 2, 1, 4},
    {"SQL that fails part way", 0,
     "execute block as begin insert into T (ID, X) values (6, 60); insert into T (ID, X) values (1, 0); end",
     "violation of PRIMARY or UNIQUE KEY", 1, 0, 0, 0, 2},
    {"garbage", 0, "this is not SQL at all", "Dynamic SQL Error", 1, 0, 0, 0, 2},
    {"an empty statement", 0, "", "No SQL text", 1, 0, 0, 0, 2},
    {"an unknown task type", 3, "update T set X = 0", "", 0, 0, 0, 0, 2},
    {"a script task", 1, "update T set X = 0;", "OK", 0, 0, 2, 0, 2},
};

}  // namespace

TEST_F(TaskRunTest, ARunWritesOneLogRowWithServerTimesAndReadsTheNextDueTime) {
    int id = 0;
    for (const OutcomeCase& c : kOutcomes) {
        SCOPED_TRACE(c.what);
        ++id;
        // Removes rows an earlier case added, so each case starts from the two base rows.
        exec("delete from T where ID > 2");
        addTask({.id = id, .taskType = c.taskType, .taskCode = c.code});
        // No NEXT_TIME, so the task is due at once, as the check below expects.
        setNextTime(id, std::nullopt);
        TaskRunner task;
        task.setSettings(taskParams(id, ScheduleKind::Days, c.code, taskKindOf(c.taskType)));
        EXPECT_TRUE(task.isDue()) << "NEXT_TIME read as 0 is due at once";
        const DateTime before = serverNow();
        runOnce(task);
        const DateTime after = serverNow();

        const auto rows = logRows(id);
        ASSERT_EQ(rows.size(), 1u);
        const LogRow& row = rows[0];
        // A prefix match, because the server's error text goes on with details; an empty prefix
        // matches anything, so the next check demands an empty result outright.
        EXPECT_EQ(row.execResult.substr(0, c.resultStart.size()), c.resultStart) << row.execResult;
        if (c.resultStart.empty()) {
            EXPECT_EQ(row.execResult, "");
        }
        EXPECT_EQ(row.errorFlag, c.errorFlag);
        EXPECT_EQ(row.inserted, c.inserted);
        EXPECT_EQ(row.updated, c.updated);
        EXPECT_EQ(row.deleted, c.deleted);
        EXPECT_EQ(scalarInt("select count(*) from T"), c.rowsInT);
        // The server's times, not the service's virtual clock.
        EXPECT_LE(before - kTwoSeconds, row.timeStart);
        // The run's start and end must lie within the two-second slack around the readings taken
        // just before and after it.
        EXPECT_LE(row.timeStart, row.timeEnd);
        EXPECT_LE(row.timeEnd, after + kTwoSeconds);
        // SHD$LAST keeps the last run's error flag too, so it must agree with the log row.
        EXPECT_EQ(scalarInt("select ERROR_FLAG from SHD$LAST where ID = " + std::to_string(id)), c.errorFlag);

        // The next due time written back must be the one the runner now holds, and it must lie
        // after the run's end.
        const auto next = nextTime(id);
        ASSERT_TRUE(next);
        EXPECT_EQ(task.nextStartTime(), *next);
        EXPECT_GT(*next, row.timeEnd);
        // No outcome, failing SQL included, writes to the service log: a failure shows only in the
        // log row.
        EXPECT_EQ(log.contents(), "");
    }
}

// A chain: the log row of a task's run asks its followers to run, as each
// follower's AFTER_WHEN says, in the same transaction; an inactive follower
// and the tasks of another predecessor are left alone.
TEST_F(TaskRunTest, ARunRequestsTheTasksThatRunAfterItOnItsOutcome) {
    const struct {
        const char* code;
        std::vector<int> requested;
    } cases[] = {
        {"update T set X = X + 1", {2, 4}},       // success: followers on success and either way
        {"insert into T values (1, 0)", {3, 4}},  // failure: followers on failure and either way
    };
    addTask({.id = 2});
    addTask({.id = 3});
    addTask({.id = 4});
    addTask({.id = 5, .taskActive = 0});
    addTask({.id = 6});
    addTask({.id = 9});
    // AFTER_WHEN as the cases show: null on success, 1 on failure, 2 either way; task 5 is
    // inactive and task 6 follows task 9, so neither is ever requested.
    exec("update SHD$TASKS set AFTER_TASK = 1, AFTER_WHEN = null where ID = 2");  // NULL: on success
    exec("update SHD$TASKS set AFTER_TASK = 1, AFTER_WHEN = 1 where ID = 3");
    exec("update SHD$TASKS set AFTER_TASK = 1, AFTER_WHEN = 2 where ID = 4");
    exec("update SHD$TASKS set AFTER_TASK = 1, AFTER_WHEN = 2 where ID = 5");
    exec("update SHD$TASKS set AFTER_TASK = 9, AFTER_WHEN = 2 where ID = 6");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case starts with no pending requests and a fresh task 1, so only this case's
        // requests are counted.
        exec("delete from SHD$RUN_NOW");
        exec("delete from SHD$TASKS where ID = 1");
        // In the failing case the insert collides with the existing row ID 1 of T, so the run
        // fails on the key.
        addTask({.id = 1, .taskCode = c.code});
        TaskSettings p = taskParams(1, ScheduleKind::Days, c.code);
        p.runRequests = true;
        p.hasFollowers = true;
        TaskRunner runner;
        runner.setSettings(p);
        runOnce(runner);
        ASSERT_EQ(logRows(1).size(), 1u);
        std::vector<int> requested;
        // A separate read-committed transaction sees only committed requests, those committed
        // together with the log row.
        fb::Transaction tr(*conn, {"read", "nowait", "read_committed", "rec_version"});
        fb::Query q(*conn, tr);
        // tr is never started here; the query starts it on first use.
        q.setAutoStartTransaction(true);
        q.setSql("select ID from SHD$RUN_NOW order by ID");
        for (q.execute(); !q.eof(); q.next()) requested.push_back(q.field(0).asInt());
        q.close();
        tr.commit();
        EXPECT_EQ(requested, c.requested);
    }
}

TEST_F(TaskRunTest, ALongResultIsStoredAsItsFirst1024Characters) {
    exec("create exception E_LONG 'long'");
    // A 1000-character exception message plus the server's own text runs past 1024 characters, so
    // the stored result must be cut to exactly 1024 and still begin with the server's text.
    const std::string code = "execute block as begin exception E_LONG '" + std::string(1000, 'x') + "'; end";
    addTask({.id = 1, .taskCode = code});
    TaskRunner task;
    task.setSettings(taskParams(1, ScheduleKind::Days, code));
    runOnce(task);
    const auto rows = logRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].errorFlag, 1);
    EXPECT_EQ(rows[0].execResult.size(), 1024u);
    EXPECT_EQ(rows[0].execResult.find("exception"), 0u) << rows[0].execResult.substr(0, 80);
}

TEST_F(TaskRunTest, WhileAnotherTransactionHoldsTheTaskNoRunIsLoggedAndTheTaskStaysDue) {
    addTask({.id = 1});
    setNextTime(1, std::nullopt);
    TaskRunner task;
    task.setSettings(taskParams(1));
    {
        // The holder's update takes a row lock on task 1's SHD$LAST row and keeps it until commit,
        // so the run cannot lock that row.
        fb::Transaction holder(*conn, {"write", "nowait", "read_committed", "rec_version"});
        holder.start();
        fb::Query lock(*conn, holder);
        lock.setSql("update SHD$LAST set LAST_TIME = LAST_TIME where ID = 1");
        lock.execute();
        // A run made while the lock is held must log nothing, leave X at 10, and keep the due time
        // read as 0 so the task stays due.
        runOnce(task);
        EXPECT_TRUE(logRows(1).empty());
        EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10) << "the work did not run";
        EXPECT_EQ(task.nextStartTime(), DateTime(0.0));
        EXPECT_TRUE(task.isDue());
        EXPECT_EQ(log.contents(), "") << "a locked task is not a failure worth a line";
        holder.commit();
    }
    // After the commit the same runner runs normally: one row, and X goes from 10 to 11.
    runOnce(task);
    ASSERT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);
}

TEST_F(TaskRunTest, AStartAheadOfTheServersTimeWritesNothingAndTheTaskWaitsForTheServersMoment) {
    addTask({.id = 1});
    TaskSettings params = taskParams(1);
    // Due five minutes after the fixture clock's now; once the service clock is moved seven
    // minutes ahead, the task is two minutes overdue by the service's own reckoning.
    const DateTime due = clock.now() + 5 * DateTime::kOneMinute;
    setNextTime(1, due);
    params.nextTime = *nextTime(1);
    // The service's clock seven minutes ahead of the server's (the same
    // computer's clock, here), and no reading of the server's time yet.
    clock.setLocalTime(clock.now() + 7 * DateTime::kOneMinute);
    TaskRunner task;
    task.setSettings(params);
    ASSERT_TRUE(task.isDue()) << "by the service's own clock";
    // The run finds under the lock that the server is 420 s behind, so by the server's clock the
    // due time is still ahead; nothing is written and NEXT_TIME stays.
    runOnce(task);
    EXPECT_TRUE(logRows(1).empty());
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10) << "the work did not run";
    EXPECT_EQ(nextTime(1), params.nextTime);
    EXPECT_EQ(task.nextStartTime(), params.nextTime);
    EXPECT_FALSE(task.isDue()) << "the server's time read under the lock judges from now on";
    // The seven-minute offset, logged once as -420 s.
    EXPECT_EQ(log.linesContaining(" - Database_0 Server time: the server's clock is -420 s from the service's")
                  .size(),
              1u)
        << log.contents();

    clock.advance(5min);  // the time itself, the server's too, reaches the due time
    // With the offset known, isDue() judges by the server's time, and five more minutes reach the
    // due time.
    EXPECT_TRUE(task.isDue());
    runOnce(task);
    ASSERT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);
}

TEST_F(TaskRunTest, EveryNewNextDueTimeIsAnnounced) {
    addTask({.id = 1});
    // Task 7 against a database file that does not exist, so its run fails to start.
    TaskSettings missing = taskParams(7);
    missing.dbPath = "localhost:" + db.directory() + "/missing.fdb";
    for (const TaskSettings& params : {taskParams(1), missing}) {
        SCOPED_TRACE(params.dbPath);
        std::atomic<int> announced{0};
        TaskRunner task;
        // Atomic, because the run itself takes place on another thread.
        task.setRescheduleHandler([&] { ++announced; });
        task.setSettings(params);
        EXPECT_EQ(announced, 1) << "the due time of the load";
        runOnce(task);
        // One announcement for the load and one for the run, whether the run succeeded or failed
        // to start.
        EXPECT_EQ(announced, 2) << "the run's, or a minute later after a failed start";
    }
}

TEST_F(TaskRunTest, SettingsAreRefusedDuringARun) {
    // The task's SQL blocks until openGate(), keeping the run in progress while settings are
    // offered.
    addTask({.id = 1, .taskCode = waitForGateSql()});
    TaskRunner task;
    const TaskSettings params = taskParams(1, ScheduleKind::Days, waitForGateSql());
    task.setSettings(params);
    task.start();
    // The inner try checks the exact message and rethrows, so EXPECT_THROW still sees the
    // runtime_error.
    EXPECT_THROW(
        try { task.setSettings(params); } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Could not set ShdParams during Task execution");
            throw;
        },
        std::runtime_error);
    openGate();
    // The refused call does not cancel the run: it completes and logs its one row.
    ASSERT_TRUE(eventually([&] { return task.idle(); }));
    EXPECT_EQ(logRows(1).size(), 1u);
}

TEST_F(TaskRunTest, ARunThatCannotConnectIsLoggedAndDueAgainInAMinute) {
    TaskSettings params = taskParams(7);
    params.dbPath = "localhost:" + db.directory() + "/missing.fdb";
    TaskRunner task;
    task.setSettings(params);
    const DateTime before = clock.now();
    runOnce(task);
    const DateTime after = clock.now();
    // Firebird's message may span lines; the entry is one.
    const std::string contents = log.contents();
    EXPECT_EQ(log.linesContaining(" - ").size(), 1u) << contents;
    EXPECT_NE(contents.find(" - TBGTask_0-7. Start Error: "), std::string::npos) << contents;
    // The next start is one minute after the failure, bounded by the clock readings before and
    // after the run.
    EXPECT_GE(task.nextStartTime(), before + DateTime::kOneMinute);
    EXPECT_LE(task.nextStartTime(), after + DateTime::kOneMinute);
}

TEST_F(TaskRunTest, AStartThatKeepsFailingIsOneStartErrorThenOneLineAfterAMinuteAndEveryTenMinutes) {
    TaskSettings params = taskParams(7);
    params.dbPath = "localhost:" + db.directory() + "/missing.fdb";
    TaskRunner task;
    task.setSettings(params);
    // Tries about a minute apart, as the worker makes them: (virtual)
    // seconds after the first.
    const struct {
        int second;
        size_t notRunLines;  // "Not run since" lines so far
    } tries[] = {{0, 0}, {70, 1}, {130, 1}, {600, 1}, {700, 2}, {760, 2}};
    const DateTime first = clock.now();
    for (const auto& t : tries) {
        SCOPED_TRACE(t.second);
        // setNow moves the virtual clock, so the spell's timing needs no real waiting.
        clock.setNow(first + t.second * DateTime::kOneSecond);
        runOnce(task);
        EXPECT_EQ(log.linesContaining(" - TBGTask_0-7. Start Error: ").size(), 1u) << "the first of the spell";
        const auto notRun = log.linesContaining(" - TBGTask_0-7. Not run since ");
        EXPECT_EQ(notRun.size(), t.notRunLines) << log.contents();
        if (!notRun.empty()) {
            EXPECT_NE(notRun.back().find("it cannot connect: "), std::string::npos);
        }
    }
}

TEST_F(TaskRunTest, RunsConnectOnTheirOwnThreadsSideBySide) {
    // Every new connection waits until G_GATE is raised (a sequence: seen at
    // once, whatever the trigger's transaction), at most a few seconds.
    exec("create sequence G_GATE");
    // The trigger loops up to 3,000,000 rounds while G_GATE is 0, so each new connection stays in
    // its connect step until the gate is raised or the loop ends.
    exec("create trigger GATED_CONNECT on connect as declare i integer = 0; begin "
         "while (i < 3000000 and gen_id(G_GATE, 0) = 0) do i = i + 1; end");
    // Each on a row of its own: the runs overlap.
    const auto ownRow = [](int id) { return "update T set X = X + 1 where ID = " + std::to_string(id); };
    addTask({.id = 1, .taskCode = ownRow(1)});
    addTask({.id = 2, .taskCode = ownRow(2)});
    TaskRunner first, second;
    first.setSettings(taskParams(1, ScheduleKind::Days, ownRow(1)));
    second.setSettings(taskParams(2, ScheduleKind::Days, ownRow(2)));

    const auto started = std::chrono::steady_clock::now();
    first.start();
    second.start();
    // Both start() calls must return at once; the 500 ms bound fails if either one waits for its
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "start waited for a connection";
    EXPECT_FALSE(first.idle());
    EXPECT_FALSE(second.idle());
    // Two remote attachments besides the test's own show that both runs are connecting at the same
    // time.
    EXPECT_TRUE(eventually([&] {
        return scalarInt("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                         "and MON$REMOTE_PROTOCOL is not null") == 2;
    })) << "both runs connect at the same time";
    // gen_id with step 1 raises G_GATE to 1, which ends every waiting trigger loop.
    exec("execute block as declare n bigint; begin n = gen_id(G_GATE, 1); end");
    ASSERT_TRUE(eventually([&] { return first.idle() && second.idle(); }));
    for (int id : {1, 2}) {
        ASSERT_EQ(logRows(id).size(), 1u) << id;
        EXPECT_EQ(logRows(id)[0].execResult, "OK");
    }
    EXPECT_EQ(log.contents(), "");
}

TEST_F(TaskRunTest, AKeptConnectionServesEveryRunAndOneTheServerDroppedIsReplacedWithoutAFailedRun) {
    addTask({.id = 1});
    TaskRunner task;
    // Each run due now again: a run moves the due time days ahead.
    const auto runDue = [&] {
        TaskSettings params = taskParams(1);
        params.keepConnected = true;
        task.setSettings(params);
        runOnce(task);
    };
    const int64_t connectionsBefore = connectionCount();
    runDue();
    runDue();
    // Both runs together add one connection, so the second run reused the first one's.
    EXPECT_EQ(connectionCount() - connectionsBefore, 1) << "one connection for both runs";
    const std::string otherAttachment =
        "from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection and MON$REMOTE_PROTOCOL is not null";
    ASSERT_EQ(scalarInt("select count(*) " + otherAttachment), 1) << "kept after the run";

    // Deleting the other attachment's MON$ATTACHMENTS row makes the server drop the kept
    // connection.
    exec("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = " +
         std::to_string(scalarInt("select MON$ATTACHMENT_ID " + otherAttachment)));
    runDue();
    // The third run finds its kept connection gone, connects anew and still logs OK, so no run
    // fails.
    EXPECT_EQ(connectionCount() - connectionsBefore, 2) << "a new connection in place of the dropped one";
    const auto rows = logRows(1);
    ASSERT_EQ(rows.size(), 3u);
    for (const LogRow& row : rows) {
        EXPECT_EQ(row.execResult, "OK");
        EXPECT_EQ(row.errorFlag, 0);
    }
    // Three runs, each adding 1 to X: from 10 to 13.
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 13);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(TaskRunTest, AFailedLogRowIsReportedAndTheTaskIsDueAtItsScheduleNextMoment) {
    exec("create exception E_NO_LOG 'no log rows today'");
    // The trigger refuses every SHD$LOG insert, so the run's log row fails.
    exec("create trigger NO_LOG for SHD$LOG before insert as begin exception E_NO_LOG; end");
    addTask({.id = 7});
    // NEXT_TIME as addTask set it, read before the run; after the refused log row the runner must
    // fall back on it.
    const std::optional<DateTime> scheduled = nextTime(7);  // the schedule's next moment
    ASSERT_TRUE(scheduled);
    TaskRunner task;
    task.setSettings(taskParams(7));
    runOnce(task);
    const std::string contents = log.contents();
    EXPECT_NE(contents.find(" - TBGTask_0-7. Ошибка при записи в QLog "), std::string::npos) << contents;
    EXPECT_NE(contents.find("no log rows today"), std::string::npos) << contents;
    EXPECT_NE(contents.find("\n\r\n"), std::string::npos) << "the message's own LF CR, then the line end";
    EXPECT_NE(contents.find(" - TBGTask_0-7. The run was not logged: next due at " + scheduled->toIsoString()),
              std::string::npos)
        << contents;
    EXPECT_EQ(task.nextStartTime(), *scheduled);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10) << "the work went back with its refused log row";
}

TEST_F(TaskRunTest, ANextDueTimeThatCannotBeReadIsReportedAndDueAgainInAMinute) {
    // A runner of a task that has no SHD$LAST row (deleted meanwhile).
    TaskRunner task;
    task.setSettings(taskParams(99));
    const DateTime before = clock.now();
    runOnce(task);
    const DateTime after = clock.now();
    // The log row is written even though SHD$LAST has no row for task 99; only the reading of
    // NEXT_TIME fails.
    EXPECT_EQ(logRows(99).size(), 1u);
    const std::string contents = log.contents();
    EXPECT_NE(contents.find(" - TBGTask_0-99. Error reading NEXT_TIME "), std::string::npos) << contents;
    // The entry ends with the error's LF CR, followed by the log line end.
    EXPECT_EQ(contents.substr(contents.size() - 3), "\n\r\n");
    EXPECT_GE(task.nextStartTime(), before + DateTime::kOneMinute);
    EXPECT_LE(task.nextStartTime(), after + DateTime::kOneMinute);
}

TEST_F(TaskRunTest, AConnectionKilledDuringARunIsReportedAndTheTaskRunsAgainLater) {
    addTask({.id = 1, .taskCode = waitForGateSql()});
    TaskRunner task;
    task.setSettings(taskParams(1, ScheduleKind::Days, waitForGateSql()));
    task.start();
    // gateEntered() means the run is inside the blocking SQL, so the kill lands during the run.
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << log.contents();
    // Deletes every attachment except the test's own, the run's included.
    exec("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection");
    ASSERT_TRUE(eventually([&] { return task.idle(); }));
    EXPECT_TRUE(logRows(1).empty());
    const auto lines = log.linesContaining(" - ");
    ASSERT_EQ(lines.size(), 1u) << log.contents();
    EXPECT_NE(lines[0].find(" - TBGTask_0-1.connection shutdown"), std::string::npos) << lines[0];
    // The message follows the full stop directly, with no blank between them.
    EXPECT_EQ(lines[0].find(" - TBGTask_0-1. "), std::string::npos) << "no blank after the full stop";

    // With the gate already open, the next run passes its SQL at once.
    openGate();
    runOnce(task);
    ASSERT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(logRows(1)[0].execResult, "OK");
}

}  // namespace tavrix

namespace tavrix {

// The mark of a Script run that never ended (the service was killed during
// it): the first run that finds it leaves it for a second look, since the
// run that set it may be about to lock the row again; the second logs the
// cut run once, as interrupted, and does not run the due time again. A run
// that ends normally leaves no mark behind.
TEST_F(TaskRunTest, AScriptRunThatNeverEndedIsLoggedOnceAsInterruptedAndNotRunAgain) {
    addTask({.id = 1, .taskType = 1, .taskCode = "update T set X = X + 1 where ID = 1;"});
    // The moment stored as RUN_STARTED below; the interrupted result must quote it.
    const DateTime started = DateTime::fromParts({2026, 3, 4, 5, 6, 7});
    // RUN_STARTED is set, with LAST_TIME a day earlier: the mark of a script run that began and
    // never finished.
    exec("update SHD$LAST set LAST_TIME = '2026-03-03 05:06:07', RUN_STARTED = '2026-03-04 05:06:07' "
         "where ID = 1");
    setNextTime(1, std::nullopt);
    const TaskSettings script =
        taskParams(1, ScheduleKind::Days, "update T set X = X + 1 where ID = 1;", TaskKind::Script);
    TaskRunner task;
    task.setSettings(script);
    // On the first look the mark is left alone: nothing is logged and the task stays due.
    runOnce(task);
    EXPECT_TRUE(logRows(1).empty()) << "a mark seen once is looked at again";
    EXPECT_TRUE(task.isDue());
    runOnce(task);
    const auto rows = logRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].execResult,
              "Interrupted: the service ended during the run started at " + started.toIsoString());
    EXPECT_EQ(rows[0].errorFlag, 1);
    // The cut run is only logged; its update of X is not made.
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10) << "the cut run's due time is not run again";
    EXPECT_EQ(scalarInt("select count(*) from SHD$LAST where RUN_STARTED is not null"), 0);
    EXPECT_GT(task.nextStartTime(), serverNow()) << "due as after a logged run";

    // With a fresh due time and the same settings, a normal script run now runs, logs its row and
    // leaves no mark.
    setNextTime(1, std::nullopt);
    task.setSettings(script);
    runOnce(task);
    ASSERT_EQ(logRows(1).size(), 2u);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);
    EXPECT_EQ(scalarInt("select count(*) from SHD$LAST where RUN_STARTED is not null"), 0);
    EXPECT_EQ(log.contents(), "");
}

}  // namespace tavrix

namespace tavrix {

TEST_F(TaskRunTest, RunsBeyondTheBoundWaitForASlotAndTakeItInDueOrder) {
    // At most one run holds a slot at a time.
    RunSlots slots(1);
    const DateTime now = serverNow();
    // Task 1 takes the one slot; the others, due in the order 5, 4, 3, 2,
    // wait for it and take it in that order, whatever order they asked in.
    std::vector<std::unique_ptr<TaskRunner>> runners;
    for (int id = 1; id <= 5; ++id) {
        addTask({.id = id, .taskCode = waitForGateSql()});
        // Task 1 is due 60 s ago and each other task id seconds ago, from 5 s for task 5 down to 2
        // s for task 2, so after task 1 the earliest due is task 5.
        const DateTime due = now - (id == 1 ? 60 : id) * DateTime::kOneSecond;
        setNextTime(id, due);
        TaskSettings p = taskParams(id, ScheduleKind::Days, waitForGateSql());
        p.nextTime = due;
        runners.push_back(std::make_unique<TaskRunner>());
        runners.back()->setRunSlots(&slots);
        runners.back()->setSettings(p);
    }
    // Started in id order, yet after task 1 the waiters must be served by due time.
    for (const auto& runner : runners) runner->start();
    ASSERT_TRUE(eventually([&] { return gateEntered(); }));
    // Long enough for a second run to enter the gate if the bound let it through.
    std::this_thread::sleep_for(300ms);
    // G_GATE_ENTERED counts runs that reached the blocking SQL; 1 means only the slot holder got
    // in.
    EXPECT_EQ(scalarInt("select gen_id(G_GATE_ENTERED, 0) from rdb$database"), 1) << "a run beyond the bound";
    EXPECT_EQ(slots.figures().waiting, 4);

    openGate();
    ASSERT_TRUE(eventually([&] {
        for (const auto& runner : runners)
            if (!runner->idle() || logRows(runner->settings().taskId).size() != 1) return false;
        return true;
    }));
    std::vector<std::pair<double, int>> starts;
    // Runs are ordered by the server start time in each log row; days() gives a number that sorts.
    for (int id = 1; id <= 5; ++id) starts.emplace_back(logRows(id).at(0).timeStart.days(), id);
    std::sort(starts.begin(), starts.end());
    std::vector<int> order;
    for (const auto& [start, id] : starts) order.push_back(id);
    EXPECT_EQ(order, (std::vector<int>{1, 5, 4, 3, 2}));
    // A high water mark of 1 shows the bound held all along, and 0 in use shows every slot came
    // back.
    EXPECT_EQ(slots.figures().highWater, 1);
    EXPECT_EQ(slots.figures().inUse, 0);
}

TEST_F(TaskRunTest, AStoppedRunnerGivesUpItsWaitAndAFreedOneItsSlot) {
    RunSlots slots(1);
    addTask({.id = 1, .taskCode = waitForGateSql()});
    addTask({.id = 2});
    setNextTime(1, serverNow());
    setNextTime(2, serverNow());
    TaskRunner holder, waiter;
    for (TaskRunner* runner : {&holder, &waiter}) runner->setRunSlots(&slots);
    holder.setSettings(taskParams(1, ScheduleKind::Days, waitForGateSql()));
    waiter.setSettings(taskParams(2));
    holder.start();
    ASSERT_TRUE(eventually([&] { return gateEntered(); }));
    // The waiter finds the one slot taken and waits.
    waiter.start();
    EXPECT_EQ(slots.figures().waiting, 1);
    waiter.askToStop();  // the stop, the window's end, a reload
    // The stop removes the wait at once, before the slot frees.
    EXPECT_EQ(slots.figures().waiting, 0);
    openGate();
    ASSERT_TRUE(eventually([&] { return holder.idle() && slots.figures().inUse == 0; }));
    // When the slot frees, the stopped waiter does not take it, so task 2 never logs.
    EXPECT_TRUE(logRows(2).empty());
}

}  // namespace tavrix
