// Run requests and the pruning of the run history, as the database worker
// serves them against a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "schema/schema_installer.h"
#include "service/database_worker.h"
#include "tasks/run_requests.h"
#include "tests/service/service_db_fixture.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::ServiceDbTest;
using tavrix::test::TaskRow;

namespace {

class RunNowTest : public ServiceDbTest {
  protected:
    bool serving(DatabaseWorker& worker) { return worker.connected() && worker.subscribed() && worker.polling(); }
    void serve(DatabaseWorker& worker, TaskSettings params) {
        worker.setDbParams(params);
        worker.checkWorkingWindow();
        ASSERT_TRUE(serving(worker)) << log.contents();
    }
    RunRequestState state(int64_t request) { return runRequestState(*conn, request); }
    int64_t x() { return scalarInt("select X from T where ID = 1"); }
    // A slow run that counts itself in T.
    static std::string countedGatedSql() {
        std::string code = waitForGateSql();
        code.insert(code.size() - 3, "update T set X = X + 1 where ID = 1; ");
        return code;
    }
    // A log row of task 1 that started `days` days before the server's time.
    void logOldRun(int days) {
        exec("insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT) values (1, current_timestamp - " +
             std::to_string(days) + ", current_timestamp - " + std::to_string(days) + ", 'OK')");
    }
};

}  // namespace

TEST_F(RunNowTest, ARequestRunsTheTaskWithinTwoSecondsWhateverItsScheduleAndKeepsTheSchedule) {
    const struct {
        const char* what;
        TaskRow task;
    } cases[] = {
        {"a time-driven task due in days", {.id = 1}},
        {"an event-driven task", {.id = 1, .shType = 0, .eventName = "TASK_EV"}},
        {"a monthly task in no month, never due", {.id = 1, .shType = 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("delete from SHD$TASKS");
        addTask(c.task);
        const DateTime due = *nextTime(1);
        ASSERT_GT(due, clock.now() + 1.0);
        DatabaseWorker worker(pool());
        serve(worker, dbParams());
        const int64_t xBefore = x();

        const auto asked = std::chrono::steady_clock::now();
        const int64_t request = requestRunNow(*conn, 1);
        ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(logRows(1)[0].execResult, "OK");
        EXPECT_EQ(x(), xBefore + 1);
        EXPECT_EQ(state(request), RunRequestState::Done) << "consumed with the log row";
        EXPECT_EQ(nextTime(1), due) << "the schedule is what it was";
        ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
        if (c.task.shType != 0) {
            EXPECT_EQ(worker.taskNextStartTime(0), due);
        }
        pumpVirtual(3s);
        EXPECT_EQ(logRows(1).size(), 1u) << "run once";
    }
    EXPECT_EQ(log.contents(), "");
}

// Real seconds count here: the event wakes the polling loop at once, and a
// missed event is made up for by the next pass, a second later at most.
TEST_F(RunNowTest, ARequestIsTakenUpOnItsEventOrElseAtTheNextPass) {
    const struct {
        const char* what;
        double clockSpeed;  // the event's case: passes ten real seconds apart
        bool eventPosted;
    } cases[] = {
        {"on its event", 0.1, true},
        {"at the next pass", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("delete from SHD$TASKS");
        exec(std::string("alter trigger SHD$RUN_NOW_AI ") + (c.eventPosted ? "active" : "inactive"));
        addTask({.id = 1});
        test::VirtualClock slow(clock.now(), c.clockSpeed);
        ScopedClock scoped(slow);
        DatabaseWorker worker(pool());
        serve(worker, dbParams());
        letTimePass(300ms);  // the loop is asleep

        const auto asked = std::chrono::steady_clock::now();
        requestRunNow(*conn, 1);
        ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
}

TEST_F(RunNowTest, TwoServicesRunARequestOnceAndOneMadeDuringTheRunRunsOnceAfterIt) {
    addTask({.id = 1, .taskCode = countedGatedSql()});
    DatabaseWorker first(pool()), second(pool());
    serve(first, dbParams(0));
    serve(second, dbParams(1));

    const int64_t request = requestRunNow(*conn, 1);
    ASSERT_TRUE(eventually([&] { return gateEntered(); }));
    EXPECT_EQ(state(request), RunRequestState::Running);
    const int64_t duringRun = requestRunNow(*conn, 1);
    letTimePass(1500ms);  // both workers see both requests meanwhile
    EXPECT_EQ(state(duringRun), RunRequestState::Waiting) << "not taken by the run under way";
    EXPECT_EQ(scalarInt("select gen_id(G_GATE_ENTERED, 0) from rdb$database"), 1) << "one service runs it";

    openGate();
    ASSERT_TRUE(eventually([&] { return state(duringRun) == RunRequestState::Done; }));
    EXPECT_EQ(state(request), RunRequestState::Done);
    ASSERT_TRUE(eventually([&] { return !first.taskRunning(0) && !second.taskRunning(0); }));
    letTimePass(1500ms);
    EXPECT_EQ(logRows(1).size(), 2u) << "one run per request";
    EXPECT_EQ(x(), 12);
    EXPECT_EQ(log.contents(), "");
}

// A request made during a run waits for its end (and a caller can tell that
// a run holds it up); the run it gets then does not bring the schedule's next
// moment forward, however often the worker has seen the request meanwhile.
TEST_F(RunNowTest, ARequestDuringARunIsTakenAfterItAndTheNextScheduledRunStartsOnTime) {
    exec("create sequence G_RUNS");
    // Run n waits until GATE_OPEN reaches n (at most 20 s), then counts itself in T.
    addTask({.id = 1,
             .taskCode = "execute block as declare n integer; declare i integer = 0; declare t0 timestamp; "
                         "begin n = gen_id(G_RUNS, 1); t0 = cast('NOW' as timestamp); "
                         "while (not exists (select 1 from GATE where GATE_OPEN >= :n) and "
                         "datediff(second from t0 to cast('NOW' as timestamp)) < 20) do i = i + 1; "
                         "update T set X = X + 1 where ID = 1; end"});
    setNextTime(1, std::nullopt);  // due now, then daily at 00:00
    const auto runs = [&] { return scalarInt("select gen_id(G_RUNS, 0) from rdb$database"); };
    const auto letThrough = [&](int n) { exec("update GATE set GATE_OPEN = " + std::to_string(n)); };
    test::VirtualClock realTime(clock.now(), 1);
    ScopedClock scoped(realTime);
    DatabaseWorker worker(pool());
    serve(worker, dbParams());
    ASSERT_TRUE(eventually([&] { return runs() == 1; }));

    const int64_t request = requestRunNow(*conn, 1);
    letTimePass(1500ms);  // the worker sees the request during the run
    EXPECT_EQ(state(request), RunRequestState::Waiting) << "not taken by the run under way";
    EXPECT_TRUE(taskRunInProgress(*conn, 1)) << "a caller sees why it waits";
    letThrough(1);
    ASSERT_TRUE(eventually([&] { return runs() == 2; })) << "taken when the run ended";
    letTimePass(1500ms);  // and sees it, started, during its own run
    EXPECT_EQ(state(request), RunRequestState::Running);
    letThrough(2);
    ASSERT_TRUE(eventually([&] { return state(request) == RunRequestState::Done; }));
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
    EXPECT_FALSE(taskRunInProgress(*conn, 1));
    EXPECT_EQ(logRows(1).size(), 2u);

    // The next scheduled moment, 4 s on: its run connects ahead and waits.
    const DateTime due = worker.taskNextStartTime(0);
    ASSERT_GT(due, realTime.now() + 0.5);
    realTime.setNow(due - 4 * DateTime::kOneSecond);
    letTimePass(2500ms);
    EXPECT_EQ(runs(), 2) << "the next scheduled run started early";
    ASSERT_TRUE(eventually([&] { return runs() == 3; }, 5s)) << "the scheduled run at its moment";
    EXPECT_GE(realTime.now(), due);
    letThrough(3);
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 3; }));
    EXPECT_EQ(x(), 13);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(RunNowTest, ARequestForATaskWithoutARunnerReloadsOrIsDroppedWithALine) {
    addTask({.id = 1});
    DatabaseWorker worker(pool());
    serve(worker, dbParams());

    // Added behind the worker's back (no SHD_RELOAD): the request brings a reload, then the run.
    exec("alter trigger SHD$TASKS_RELOAD inactive");
    addTask({.id = 2});
    const int64_t added = requestRunNow(*conn, 2);
    ASSERT_TRUE(eventually([&] { return logRows(2).size() == 1; })) << log.contents();
    EXPECT_EQ(state(added), RunRequestState::Done);
    EXPECT_EQ(worker.taskCount(), 2u);

    // A request left for a task since deactivated: the service does not run it, and says so.
    exec("update SHD$TASKS set TASK_ACTIVE = 0 where ID = 1");
    exec("execute block as begin post_event 'SHD_RELOAD'; end");
    ASSERT_TRUE(eventually([&] { return worker.taskCount() == 1; }));
    exec("insert into SHD$RUN_NOW (ID) values (1)");
    const int64_t deactivated = scalarInt("select max(N) from SHD$RUN_NOW");
    ASSERT_TRUE(eventually([&] { return state(deactivated) == RunRequestState::Done; }));
    // The line follows the commit that deletes the request.
    const std::string dropped =
        " - TBGTask_0-1. Run request " + std::to_string(deactivated) + " dropped: the task is not active";
    EXPECT_TRUE(eventually([&] { return log.linesContaining(dropped).size() == 1; })) << log.contents();
    letTimePass(300ms);
    EXPECT_EQ(log.linesContaining(dropped).size(), 1u) << log.contents();
    EXPECT_TRUE(logRows(1).empty());
}

TEST_F(RunNowTest, TablesWithoutRunRequestsAreServedAsBeforeAndTakeRequestsOnceUpgraded) {
    exec("drop trigger SHD$TASKS_RUN_NOW");
    exec("drop table SHD$RUN_NOW");
    addTask({.id = 1});
    setNextTime(1, std::nullopt);
    DatabaseWorker worker(pool());
    serve(worker, dbParams());
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));

    // The script run again while the worker serves: within a minute it takes requests.
    exec("alter trigger SHD$TASKS_RELOAD inactive");
    SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
    const int64_t request = requestRunNow(*conn, 1);
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 2; })) << log.contents();
    EXPECT_EQ(state(request), RunRequestState::Done);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(RunNowTest, TheHistoryOlderThanKeepLogDaysIsPrunedSoonAfterServingStartsThenDaily) {
    addTask({.id = 1});
    for (int days : {10, 9, 4}) logOldRun(days);
    logOldRun(1);
    TaskSettings params = dbParams();
    params.keepLogDays = 3;
    DatabaseWorker worker(pool());
    serve(worker, params);
    const std::string pruned = " - Database_0 Log pruned: ";
    ASSERT_TRUE(eventually([&] { return log.linesContaining(pruned).size() == 1; }));
    EXPECT_EQ(log.linesContaining(pruned + "3 rows older than 3 days deleted").size(), 1u) << log.contents();
    EXPECT_EQ(scalarInt("select count(*) from SHD$LOG"), 1);

    // Not again within the day, however often the history grows.
    logOldRun(5);
    pumpVirtual(2min);
    EXPECT_EQ(log.linesContaining(pruned).size(), 1u);
    clock.setNow(clock.now() + 1.0);
    ASSERT_TRUE(eventually([&] { return log.linesContaining(pruned).size() == 2; }));
    EXPECT_EQ(log.linesContaining(pruned + "1 rows older than 3 days deleted").size(), 1u) << log.contents();
    EXPECT_EQ(scalarInt("select count(*) from SHD$LOG"), 1);

    // KeepLogDays 0 keeps everything.
    DatabaseWorker keepAll(pool());
    serve(keepAll, dbParams(1));
    pumpVirtual(3s);
    EXPECT_TRUE(log.linesContaining(" - Database_1 Log pruned").empty());
}

}  // namespace tavrix
