// The database worker against a real database: its working window, loading
// and polling the runners, SHD_RELOAD, and what it survives.
#include "service/database_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fb/query.h"
#include "service/run_slots.h"
#include "fb/transaction.h"
#include "tests/service/service_db_fixture.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::ServiceDbTest;
using tavrix::test::TaskRow;

namespace {

class DatabaseWorkerTest : public ServiceDbTest {
  protected:
    void postEvent(const std::string& name) { exec("execute block as begin post_event '" + name + "'; end"); }
    // Posts name until started() holds: a post that comes before the server
    // has answered a new subscription counts into its baseline and is not
    // delivered.
    bool postUntil(const std::string& name, const std::function<bool()>& started) {
        return eventually([&] {
            postEvent(name);
            letTimePass(100ms);
            return started();
        });
    }
    size_t startErrors(int registrationNumber) {
        return log.linesContaining(" - Database_" + std::to_string(registrationNumber) + " Start Error: ")
            .size();
    }
    bool serving(DatabaseWorker& worker) {
        return worker.connected() && worker.subscribed() && worker.polling();
    }
    DateTime farFuture() const { return DateTime::fromDate(2090, 1, 1); }
    // Task 1 time-driven (not due), task 2 on the event TASK_EV.
    void addTimeAndEventTasks() {
        addTask({.id = 1});
        addTask({.id = 2, .shType = 0, .eventName = "TASK_EV"});
        setNextTime(1, farFuture());
    }
    // The database's settings with an empty window tomorrow: a clock moved
    // to tomorrow finds the window closed.
    TaskSettings paramsClosedTomorrow() {
        TaskSettings params = dbParams();
        const size_t tomorrow = static_cast<size_t>((clock.now() + 1.0).dayOfWeek());
        params.weekTime[tomorrow] = {DateTime::fromTime(0, 0), DateTime::fromTime(0, 0)};
        return params;
    }
};

}  // namespace

TEST_F(DatabaseWorkerTest, APassInsideTheWindowLoadsTheActiveTasksAndStartsThoseThatAreDue) {
    addTask({.id = 1});                   // due: NEXT_TIME NULL
    addTask({.id = 2});                   // not due yet
    addTask({.id = 3, .taskActive = 0});  // inactive
    addTask({.id = -4});                  // a negative ID is ignored
    addTask({.id = 5});                   // without a SHD$LAST row
    addTask({.id = 6});                   // not yet in its date range
    addTask({.id = 8});                   // no first or last day: from today, without end
    setNextTime(1, std::nullopt);
    setNextTime(2, farFuture());
    setNextTime(3, std::nullopt);
    setNextTime(-4, std::nullopt);
    exec("delete from SHD$LAST where ID = 5");
    exec("update SHD$TASKS set FIRST_RUN = current_date + 1 where ID = 6");
    setNextTime(6, std::nullopt);
    exec("update SHD$TASKS set FIRST_RUN = null, END_RUN = null where ID = 8");
    setNextTime(8, farFuture());

    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    EXPECT_FALSE(worker.connected());
    worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(worker.taskCount(), 3u);
    EXPECT_EQ(worker.taskNextStartTime(1), farFuture());
    EXPECT_EQ(worker.taskNextStartTime(2), farFuture());

    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
    pumpVirtual(3s);
    EXPECT_EQ(logRows(1).size(), 1u) << "its next due time was read back";
    EXPECT_EQ(worker.taskNextStartTime(0), *nextTime(1));
    for (int id : {2, 3, -4, 5, 6, 8}) EXPECT_TRUE(logRows(id).empty()) << id;

    // Later passes leave the runners alone; a new task arrives with SHD_RELOAD.
    exec("alter trigger SHD$TASKS_RELOAD inactive");
    addTask({.id = 7});
    worker.checkWorkingWindow();
    EXPECT_EQ(worker.taskCount(), 3u);
    postEvent("SHD_RELOAD");
    ASSERT_TRUE(eventually([&] { return worker.taskCount() == 4; }));
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, AHeldTaskRowIsRetriedOnOneConnectionReportedOnceAfterAMinuteAndRunsOnceReleased) {
    addTask({.id = 1});
    // Due in ten seconds; the row is held once the task is loaded.
    setNextTime(1, clock.now() + 10 * DateTime::kOneSecond);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    fb::Transaction holder(*conn, {"write", "nowait", "read_committed", "rec_version"});
    holder.start();
    fb::Query lock(*conn, holder);
    lock.setSql("update SHD$LAST set LAST_TIME = LAST_TIME where ID = 1");
    lock.execute();
    ASSERT_FALSE(worker.taskRunning(0));
    ASSERT_TRUE(logRows(1).empty()) << "locked too late";

    const int64_t connectionsBefore = connectionCount();
    pumpVirtual(150s);
    EXPECT_EQ(connectionCount() - connectionsBefore, 1) << "the retries share the runner's one connection";
    const auto lines = log.linesContaining(" - TBGTask_0-1. Not run since ");
    ASSERT_EQ(lines.size(), 1u) << "one line after a minute, the next after ten: " << log.contents();
    EXPECT_NE(lines[0].find("held by another transaction"), std::string::npos) << lines[0];
    EXPECT_EQ(log.linesContaining(" - ").size(), 1u) << log.contents();
    EXPECT_TRUE(logRows(1).empty()) << "the held row takes no log row either";
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10);

    holder.commit();
    // The back-off has reached a minute at most.
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }, 10s));
    EXPECT_EQ(logRows(1)[0].execResult, "OK");
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);
}

// The work of an SQL task commits with its log row: a refused row takes the
// work back with it, and the task waits for its schedule's next moment.
TEST_F(DatabaseWorkerTest, ADailyTaskWhoseLogRowIsRefusedLeavesNoWorkAndIsDueAtItsScheduleNextMoment) {
    exec("create exception E_NO_LOG 'no log rows today'");
    exec("create trigger NO_LOG for SHD$LOG before insert as begin exception E_NO_LOG; end");
    addTask({.id = 1});
    exec("update SHD$TASKS set DATE_INTERVAL = 1 where ID = 1");  // daily at 00:00
    const std::optional<DateTime> scheduled = nextTime(1);  // the next 00:00
    ASSERT_TRUE(scheduled);
    setNextTime(1, std::nullopt);  // due now
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    const std::string refused = " - TBGTask_0-1. Ошибка при записи в QLog ";
    ASSERT_TRUE(eventually([&] { return log.linesContaining(refused).size() == 1; })) << log.contents();
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
    EXPECT_EQ(worker.taskNextStartTime(0), *scheduled) << "as a logged run would have made it";
    pumpVirtual(150s);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 10) << "no work without its log row, and no run a minute later";
    EXPECT_TRUE(logRows(1).empty());
    EXPECT_EQ(log.linesContaining(" - TBGTask_0-1. Ошибка при записи в QLog ").size(), 1u) << log.contents();
    const auto said = log.linesContaining(" - TBGTask_0-1. The run was not logged: next due at ");
    ASSERT_EQ(said.size(), 1u) << log.contents();
    EXPECT_NE(said[0].find(scheduled->toIsoString()), std::string::npos) << said[0];
}

TEST_F(DatabaseWorkerTest, TwoServicesOnOneDatabaseRunEachDueTimeOnce) {
    // A slow run that counts itself in T.
    std::string code = waitForGateSql();
    code.insert(code.size() - 3, "update T set X = X + 1 where ID = 1; ");
    addTask({.id = 1, .taskCode = code});
    setNextTime(1, std::nullopt);  // due now
    DatabaseWorker first(pool()), second(pool());
    first.setDbParams(dbParams(0));
    second.setDbParams(dbParams(1));
    first.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return first.taskRunning(0); }));

    // The second loads while the first's run holds the task's row, and
    // tries it every second meanwhile.
    second.checkWorkingWindow();
    ASSERT_TRUE(serving(second)) << log.contents();
    ASSERT_EQ(second.taskCount(), 1u);
    letTimePass(1500ms);
    openGate();
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1 && !first.taskRunning(0); }));
    const DateTime firstRunNext = *nextTime(1);
    ASSERT_TRUE(eventually([&] { return second.taskNextStartTime(0) == firstRunNext; }))
        << "the second took the due time that the first's run set";
    letTimePass(1500ms);
    EXPECT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);

    // Due again for both at once; whichever locks second finds it run.
    setNextTime(1, clock.now() - DateTime::kOneMinute);
    postEvent("SHD_RELOAD");
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 2; }));
    ASSERT_TRUE(eventually([&] {
        return first.taskNextStartTime(0) == *nextTime(1) && second.taskNextStartTime(0) == *nextTime(1);
    }));
    letTimePass(2s);
    EXPECT_EQ(logRows(1).size(), 2u);
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 12);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, ATaskThatCannotBeSetUpIsLoggedAndLeftOutAndTheOthersRun) {
    addTask({.id = 1});                                   // due
    addTask({.id = 2, .shType = 0});                      // an event task without an event name
    addTask({.id = 3, .shType = std::nullopt});           // no schedule kind
    addTask({.id = 4, .shType = 0, .eventName = "TASK_EV"});
    setNextTime(1, std::nullopt);
    for (int id : {2, 3, 4}) setNextTime(id, farFuture());
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker)) << log.contents();
    EXPECT_EQ(worker.taskCount(), 2u);
    EXPECT_EQ(worker.taskEventSubscriptions(), 1u);
    EXPECT_EQ(startErrors(0), 0u) << log.contents();
    const std::string contents = log.contents();
    EXPECT_EQ(log.linesContaining(" - TBGTask_0-2. Load Error: Invalid event name ''").size(), 1u) << contents;
    EXPECT_EQ(log.linesContaining(" - TBGTask_0-3. Load Error: No schedule kind (SH_TYPE is NULL)").size(), 1u)
        << contents;
    EXPECT_EQ(log.linesContaining(" - ").size(), 2u) << contents;

    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
    ASSERT_TRUE(postUntil("TASK_EV", [&] { return logRows(4).size() == 1; }));
    for (int id : {2, 3}) EXPECT_TRUE(logRows(id).empty()) << id;
}

TEST(DatabaseWorkerPolling, TheLoopSleepsUntilTheEarliestDueTimeAndNeverLongerThanAnInterval) {
    const DateTime now = DateTime::fromParts({2026, 3, 4, 10, 0, 0});
    const struct {
        double dueAfterMs;
        int64_t sleepMs;
    } cases[] = {
        {0.3, 1}, {1, 1}, {250, 250}, {250.2, 251}, {999, 999}, {1000, 1000}, {1001, 1000},
        {3600e3, 1000},         // far ahead, or the local clock set back: an interval at most
        {0, 0}, {-5, 0}, {-3600e3, 0},  // passed meanwhile, or the clock set forward: at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dueAfterMs);
        const DateTime due = now + c.dueAfterMs / 86400000.0;
        EXPECT_EQ(DatabaseWorker::sleepBeforeNextPass(now, due).count(), c.sleepMs);
    }
}

TEST_F(DatabaseWorkerTest, TheLocalClockSetBackOrForwardMovesNoDueTimeAndNeitherStopsNorStormsThePolling) {
    addTask({.id = 1});
    addTask({.id = 2});
    const DateTime start = clock.now();
    setNextTime(1, start + 30 * DateTime::kOneMinute);
    setNextTime(2, start + 3 * DateTime::kOneHour);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    ASSERT_EQ(worker.taskCount(), 2u);
    // Clock readings over five virtual seconds: a pass reads the clock a few
    // times and comes about once a second, and a sleep looks at the clock
    // every kRescheduleCheck.
    const auto readingsOverFiveSeconds = [&] {
        const size_t before = clock.reads();
        letTimePass(std::chrono::milliseconds(static_cast<int64_t>(5000 / kSpeed)));
        return clock.reads() - before;
    };

    clock.setLocalTime(start - DateTime::kOneHour);
    const size_t afterBack = readingsOverFiveSeconds();
    EXPECT_GE(afterBack, 2u) << "the loop went on";
    const size_t mostReadings = 5000 / DatabaseWorker::kRescheduleCheck.count() + 40;
    EXPECT_LE(afterBack, mostReadings) << "the loop went on at its pace";

    // Due times are the server's: the local clock far ahead starts nothing.
    clock.setLocalTime(start + 4 * DateTime::kOneHour);
    EXPECT_LE(readingsOverFiveSeconds(), mostReadings);
    EXPECT_TRUE(logRows(1).empty() && logRows(2).empty()) << "run by the local clock";

    // The time itself goes on, the server's with it.
    clock.advance(30min);
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; })) << "due as the server's time got there";
    clock.advance(3h);
    ASSERT_TRUE(eventually([&] { return logRows(2).size() == 1; }));
    pumpVirtual(3s);
    EXPECT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(logRows(2).size(), 1u) << "each task that the jump passed ran once";
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, AnEventDrivenTaskDueAtLoadRunsOnceThenOnlyOnItsEvent) {
    addTask({.id = 1, .shType = 0, .eventName = "TASK_EV"});
    EXPECT_EQ(nextTime(1), DateTime::fromDate(9999, 12, 31)) << "never by the clock";
    setNextTime(1, std::nullopt);

    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
    pumpVirtual(3s);
    EXPECT_EQ(logRows(1).size(), 1u);
    EXPECT_GT(worker.taskNextStartTime(0), clock.now() + 9999.0);

    postEvent("TASK_EV");
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 2; }));
    EXPECT_EQ(logRows(1)[1].execResult, "OK");
}

TEST_F(DatabaseWorkerTest, EventTasksShareOneListeningConnectionAndAnEventStartsItsOwnTasks) {
    // 32 tasks on 16 names: more names than one subscription takes.
    for (int id = 1; id <= 32; ++id) {
        addTask({.id = id, .shType = 0, .eventName = "EV_" + std::to_string(id % 16)});
        setNextTime(id, farFuture());
    }
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    ASSERT_EQ(worker.taskCount(), 32u);
    EXPECT_EQ(worker.taskEventSubscriptions(), 2u);
    const auto otherAttachments = [&] {
        return scalarInt(
            "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
            "and MON$REMOTE_PROTOCOL is not null");
    };
    EXPECT_EQ(otherAttachments(), 2) << "the worker's and the listening one only";

    ASSERT_TRUE(postUntil("EV_3", [&] { return !logRows(3).empty() && !logRows(19).empty(); }));
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(2) && !worker.taskRunning(18); }));
    EXPECT_EQ(scalarInt("select count(*) from SHD$LOG where ID not in (3, 19)"), 0) << "no other task ran";
    EXPECT_EQ(otherAttachments(), 2) << "each run connected for itself and let go";
    EXPECT_EQ(log.contents(), "");
}

// Posts that arrive during a run, in one delivery or in several, make one
// more run after it; the subscription outlives the runs.
TEST_F(DatabaseWorkerTest, PostsDuringTheRunOfItsTaskMakeOneMoreRunAfterIt) {
    addTask({.id = 1, .shType = 0, .taskCode = waitForGateSql(), .eventName = "TASK_EV"});
    setNextTime(1, farFuture());
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));

    ASSERT_TRUE(postUntil("TASK_EV", [&] { return worker.taskRunning(0); })) << "the event started a run";
    for (int post = 0; post < 2; ++post) {  // two deliveries while the run waits for the gate
        postEvent("TASK_EV");
        letTimePass(300ms);
    }
    ASSERT_TRUE(worker.taskRunning(0)) << "the run ended too early to show anything";
    openGate();  // the runs from now on end at once
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 2; })) << "the posts during the run ran once";
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
    letTimePass(1500ms);
    EXPECT_EQ(logRows(1).size(), 2u) << "one more run, not one per post";
    EXPECT_NEAR(worker.taskNextStartTime(0).days(), clock.now().days() + 10000, 1.0 / 24);

    postEvent("TASK_EV");
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 3; }));
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, SHD_RELOADDuringARunWaitsForItThenLoadsFreshDueTimes) {
    addTask({.id = 1, .taskCode = waitForGateSql()});
    addTask({.id = 2});
    setNextTime(1, std::nullopt);
    setNextTime(2, farFuture());

    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    // The run has connected and waits for the gate.
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << log.contents();
    ASSERT_TRUE(worker.taskRunning(0));

    // The reload runs on this thread and waits for the run there, so the
    // gate is opened from another one.
    const DateTime freshDueTime = DateTime::fromDate(2080, 6, 1);
    std::thread opener = openGateLater(500ms);
    {
        fb::Transaction tr(*conn);
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("update SHD$LAST set NEXT_TIME = :T where ID = 2");
        q.param("T").setDateTime(freshDueTime);
        q.execute();
        q.setSql("update SHD$TASKS set NAME = 'renamed' where ID = 2");  // posts SHD_RELOAD
        q.execute();
        tr.commit();
    }
    const bool reloaded =
        eventually([&] { return worker.taskCount() == 2 && worker.taskNextStartTime(1) == freshDueTime; });
    opener.join();
    ASSERT_TRUE(reloaded);
    const auto rows = logRows(1);
    ASSERT_EQ(rows.size(), 1u) << "the run was waited for, not cut short";
    EXPECT_EQ(rows[0].execResult, "OK");
    EXPECT_EQ(worker.taskNextStartTime(0), *nextTime(1));
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, ClosingTheWindowStopsTheRunnersAndDisconnects) {
    addTimeAndEventTasks();
    const TaskSettings params = paramsClosedTomorrow();

    DatabaseWorker worker(pool());
    worker.setDbParams(params);
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    ASSERT_EQ(worker.taskCount(), 2u);

    clock.advance(24h);
    worker.checkWorkingWindow();
    EXPECT_FALSE(worker.connected());
    EXPECT_FALSE(worker.subscribed());
    EXPECT_FALSE(worker.polling());
    EXPECT_EQ(worker.taskCount(), 0u);
    postEvent("TASK_EV");
    letTimePass(300ms);
    EXPECT_TRUE(logRows(2).empty()) << "the runners' subscriptions ended with them";
    worker.checkWorkingWindow();  // still closed: nothing to do
    EXPECT_FALSE(worker.connected());

    clock.advance(24h);
    worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(worker.taskCount(), 2u);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, UnderKeepConnectedEachRunnerHoldsItsConnectionUntilTheWindowCloses) {
    addTask({.id = 1});  // due at once
    setNextTime(1, std::nullopt);
    TaskSettings params = paramsClosedTomorrow();
    params.keepConnected = true;
    DatabaseWorker worker(pool());
    worker.setDbParams(params);
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1 && !worker.taskRunning(0); }));
    const auto otherAttachments = [&] {
        return scalarInt(
            "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
            "and MON$REMOTE_PROTOCOL is not null");
    };
    EXPECT_EQ(otherAttachments(), 3) << "the worker's, the listening one and the runner's";

    clock.advance(24h);
    worker.checkWorkingWindow();
    EXPECT_EQ(otherAttachments(), 0);
    EXPECT_EQ(log.contents(), "");
}

// A database's own bound on runs at once, within the service's: the runs
// beyond it wait, holding no attachment, and take their turns by due time.
TEST_F(DatabaseWorkerTest, ADatabaseBoundHoldsItsRunsToItAndTheyTakeTurnsByDueTime) {
    constexpr int kTasks = 8;
    constexpr int kBound = 3;
    const DateTime now = *scalarDateTime("select current_timestamp from rdb$database");
    for (int id = 1; id <= kTasks; ++id) {
        addTask({.id = id, .taskCode = waitForGateSql()});
        // Due in the order 8, 7, ... 1: the reverse of their IDs.
        setNextTime(id, now - (id + 10) * DateTime::kOneSecond);
    }
    RunSlots service(64);
    TaskSettings params = dbParams();
    params.maxParallelRuns = kBound;
    DatabaseWorker worker(pool());
    worker.setDbParams(params);
    worker.setRunSlots(&service);
    worker.checkWorkingWindow();

    const auto entered = [&] { return scalarInt("select gen_id(G_GATE_ENTERED, 0) from rdb$database"); };
    ASSERT_TRUE(eventually([&] { return entered() == kBound; }));
    letTimePass(500ms);  // time for a run beyond the bound to show
    EXPECT_EQ(entered(), kBound) << "a run beyond the database's bound";
    EXPECT_EQ(scalarInt("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                        "and MON$REMOTE_PROTOCOL is not null"),
              2 + kBound)
        << "the worker's, the listening one and one per run going";
    EXPECT_EQ(service.figures().inUse, kBound);

    openGate();
    ASSERT_TRUE(eventually([&] {
        for (int id = 1; id <= kTasks; ++id)
            if (logRows(id).size() != 1) return false;
        return true;
    }));
    std::vector<std::pair<double, int>> starts;
    for (int id = 1; id <= kTasks; ++id) starts.emplace_back(logRows(id).at(0).timeStart.days(), -id);
    std::sort(starts.begin(), starts.end());
    std::vector<int> order;
    for (const auto& start : starts) order.push_back(-start.second);
    // The first to go are those due first; after them, up to kBound at a
    // time start side by side, so the order among those is the server's.
    std::vector<int> first(order.begin(), order.begin() + kBound);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{6, 7, 8})) << ::testing::PrintToString(order);
    for (size_t at = 0; at < order.size(); ++at)
        EXPECT_LT(std::abs(static_cast<int>(at) - (kTasks - order[at])), kBound) << ::testing::PrintToString(order);
    EXPECT_EQ(service.figures().highWater, kBound);
    EXPECT_EQ(service.figures().inUse, 0);
    EXPECT_EQ(log.contents(), "");
}

// A chain served end to end: the run of task 1 asks for task 2, which runs
// once although its own schedule is far off, and its own follower, task 3,
// after it.
TEST_F(DatabaseWorkerTest, TasksOfAChainRunOnceEachAfterTheirPredecessor) {
    addTask({.id = 1});
    addTask({.id = 2});
    addTask({.id = 3});
    setNextTime(1, std::nullopt);  // due at once
    setNextTime(2, farFuture());
    setNextTime(3, farFuture());
    exec("update SHD$TASKS set AFTER_TASK = 1 where ID = 2");
    exec("update SHD$TASKS set AFTER_TASK = 2, AFTER_WHEN = 2 where ID = 3");
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRows(3).size() == 1; }));
    letTimePass(1500ms);
    for (int id : {1, 2, 3}) EXPECT_EQ(logRows(id).size(), 1u) << id;
    EXPECT_LT(logRows(1).at(0).timeStart.days(), logRows(2).at(0).timeStart.days());
    EXPECT_LE(logRows(2).at(0).timeStart.days(), logRows(3).at(0).timeStart.days());
    EXPECT_EQ(scalarInt("select count(*) from SHD$RUN_NOW"), 0);
}

TEST_F(DatabaseWorkerTest, ARunDueSoonConnectsAheadAndIsDroppedByAReloadOrAStopBeforeItsWork) {
    // On real time, so that the server's start time of the run can be held
    // against the due time.
    test::VirtualClock realTime(clock.now(), 1);
    ScopedClock scoped(realTime);
    addTask({.id = 1});
    const auto dueIn = [&](std::chrono::milliseconds ahead) {
        const DateTime due = realTime.now() + ahead.count() * DateTime::kOneSecond / 1000.0;
        setNextTime(1, due);
        return due;
    };
    // Serves the database; true once the task's run, started ahead, has
    // connected beside the worker's own connection and waits.
    const auto serveUntilWaitingAhead = [&](DatabaseWorker& worker) {
        worker.setDbParams(dbParams());
        const int64_t before = connectionCount();
        worker.checkWorkingWindow();
        return eventually([&] {
            return worker.taskCount() == 1 && worker.taskRunning(0) && connectionCount() == before + 2;
        }, 2s);
    };

    {
        SCOPED_TRACE("connected ahead, the work at the due time");
        const DateTime due = dueIn(3s);
        DatabaseWorker worker(pool());
        ASSERT_TRUE(serveUntilWaitingAhead(worker));
        EXPECT_LT(realTime.now(), due - DateTime::kOneSecond);
        EXPECT_TRUE(logRows(1).empty());
        ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }, 6s));
        EXPECT_GT(logRows(1)[0].timeStart, due - 0.5 * DateTime::kOneSecond) << "not before its due time";
    }
    exec("delete from SHD$LOG");
    {
        SCOPED_TRACE("a reload while the run waits");
        const DateTime due = dueIn(3s);
        DatabaseWorker worker(pool());
        ASSERT_TRUE(serveUntilWaitingAhead(worker));
        exec("update SHD$TASKS set TASK_ACTIVE = 0 where ID = 1");  // posts SHD_RELOAD
        ASSERT_TRUE(eventually([&] { return worker.taskCount() == 0; }, 1500ms)) << "the reload did not wait";
        EXPECT_LT(realTime.now(), due);
        letTimePass(std::chrono::milliseconds(static_cast<int64_t>((due - realTime.now()) / DateTime::kOneSecond * 1000)) +
                500ms);
        EXPECT_TRUE(logRows(1).empty()) << "the deactivated task did not run";
    }
    exec("update SHD$TASKS set TASK_ACTIVE = 1 where ID = 1");
    {
        SCOPED_TRACE("the service's stop while the run waits");
        dueIn(3s);
        auto worker = std::make_unique<DatabaseWorker>(pool());
        ASSERT_TRUE(serveUntilWaitingAhead(*worker));
        const auto asked = std::chrono::steady_clock::now();
        worker->beginStop();
        worker.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        letTimePass(3s);
        EXPECT_TRUE(logRows(1).empty());
    }
    EXPECT_EQ(log.contents(), "");
}

TEST_F(DatabaseWorkerTest, ADatabaseThatCannotBeReachedGivesOneStartErrorPerPass) {
    const std::string unreachable[] = {"localhost:" + db.directory() + "/gone.fdb",
                                       "127.0.0.1/1:" + db.path()};
    for (const std::string& path : unreachable) {
        SCOPED_TRACE(path);
        TaskSettings params = dbParams(4);
        params.dbPath = path;
        DatabaseWorker worker(pool());
        worker.setDbParams(params);
        const size_t before = startErrors(4);
        for (int pass = 1; pass <= 3; ++pass) {
            worker.checkWorkingWindow();
            EXPECT_EQ(startErrors(4), before + pass);
            EXPECT_TRUE(worker.lastPassFailed());
            EXPECT_FALSE(worker.connected());
            EXPECT_FALSE(worker.polling());
        }
        // Once it can be reached, the next pass serves it and logs nothing.
        worker.setDbParams(dbParams(4));
        worker.checkWorkingWindow();
        EXPECT_TRUE(serving(worker));
        EXPECT_FALSE(worker.lastPassFailed());
        EXPECT_EQ(startErrors(4), before + 3);
    }
}

TEST_F(DatabaseWorkerTest, AConnectionLostWhilePollingIsReplacedByTheNextPassWithItsTasksAndSubscriptions) {
    addTask({.id = 1});
    setNextTime(1, farFuture());
    addTask({.id = 2, .shType = 0, .eventName = "TASK_EV"});
    setNextTime(2, farFuture());
    addTask({.id = 3});
    setNextTime(3, farFuture());
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    ASSERT_EQ(worker.taskCount(), 3u);

    exec("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection");
    exec("update SHD$TASKS set TASK_ACTIVE = 0 where ID = 3");  // while the worker could not hear of it
    worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker));
    EXPECT_FALSE(worker.lastPassFailed());
    EXPECT_EQ(startErrors(0), 0u) << log.contents();
    EXPECT_EQ(worker.taskCount(), 2u) << "the tasks are loaded again on the new connection";
    EXPECT_EQ(worker.taskEventSubscriptions(), 1u);
    // The tasks' events and SHD_RELOAD are heard on the new connection.
    ASSERT_TRUE(postUntil("TASK_EV", [&] { return !logRows(2).empty(); }));
    setNextTime(1, std::nullopt);
    postEvent("SHD_RELOAD");
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
}

TEST_F(DatabaseWorkerTest, AListeningConnectionLostWhileTheWorkersOwnAnswersIsReplacedByTheNextPass) {
    addTask({.id = 1});
    setNextTime(1, farFuture());
    addTask({.id = 2, .shType = 0, .eventName = "TASK_EV"});
    setNextTime(2, farFuture());
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));

    // The listening connection is made after the worker's own: the newest.
    exec("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = (select max(MON$ATTACHMENT_ID) from "
         "MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection)");
    worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(worker.taskCount(), 2u);
    EXPECT_EQ(startErrors(0), 0u) << log.contents();
    // The tasks' events and SHD_RELOAD are heard again.
    ASSERT_TRUE(postUntil("TASK_EV", [&] { return !logRows(2).empty(); }));
    setNextTime(1, std::nullopt);
    postEvent("SHD_RELOAD");
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
}

TEST_F(DatabaseWorkerTest, BadTaskRowsAreReportedAndTheWorkerGoesOn) {
    // NULLs where numbers belong: read as 0, so a SQL task that runs.
    addTask({.id = 1, .taskType = std::nullopt, .sendEmail = std::nullopt, .smtpPort = std::nullopt});
    setNextTime(1, std::nullopt);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return logRows(1).size() == 1; }));
    EXPECT_EQ(logRows(1)[0].execResult, "OK");

    // A schedule kind of NULL: the reload that this row causes leaves that
    // task out with a line, and everything else goes on.
    addTask({.id = 2, .shType = std::nullopt});
    ASSERT_TRUE(eventually([&] { return !log.linesContaining(" - TBGTask_0-2. Load Error: ").empty(); }));
    EXPECT_EQ(log.linesContaining("TBGTask_0-2. Load Error: No schedule kind (SH_TYPE is NULL)").size(), 1u)
        << log.contents();
    EXPECT_EQ(worker.taskCount(), 1u) << "the other task is loaded";
    EXPECT_TRUE(serving(worker));
    worker.checkWorkingWindow();
    EXPECT_EQ(startErrors(0), 0u);
    EXPECT_TRUE(log.linesContaining("Reload Error").empty()) << log.contents();

    exec("update SHD$TASKS set SH_TYPE = 2 where ID = 2");
    setNextTime(2, std::nullopt);
    postEvent("SHD_RELOAD");  // the mend's own may have come before the due time was set
    // The mend's own SHD_RELOAD may bring a second reload, which waits for
    // the run of the mended task before it loads again.
    ASSERT_TRUE(eventually([&] { return worker.taskCount() == 2 && serving(worker); }))
        << "SHD_RELOAD after the mend";
    ASSERT_TRUE(eventually([&] { return logRows(2).size() == 1; }));
}

TEST_F(DatabaseWorkerTest, PassesFromTheSetsThreadAndReloadsTakeTurnsOnTheWorkersStrand) {
    addTimeAndEventTasks();
    const TaskSettings params = paramsClosedTomorrow();
    DatabaseWorker worker(pool());
    worker.setDbParams(params);

    // The database set's thread opens and closes the window over and over,
    // while SHD_RELOAD keeps arriving on this thread.
    std::atomic<bool> passesDone{false};
    std::thread databaseSet([&] {
        for (int round = 0; round < 15; ++round) {
            worker.checkWorkingWindow();  // open
            std::this_thread::sleep_for(10ms);
            clock.advance(24h);
            worker.checkWorkingWindow();  // closed
            clock.advance(-24h);
        }
        worker.checkWorkingWindow();
        passesDone = true;
    });
    while (!passesDone) {
        postEvent("SHD_RELOAD");
        letTimePass(5ms);
    }
    databaseSet.join();
    letTimePass(200ms);
    EXPECT_TRUE(serving(worker));
    EXPECT_EQ(worker.taskCount(), 2u);
    EXPECT_TRUE(log.linesContaining("Error").empty()) << log.contents();
    postEvent("TASK_EV");  // and the runners work
    ASSERT_TRUE(eventually([&] { return logRows(2).size() == 1; }));
}

TEST_F(DatabaseWorkerTest, FreeingTheWorkerWaitsForTheRunInProgress) {
    addTask({.id = 1, .taskCode = waitForGateSql()});
    setNextTime(1, std::nullopt);
    auto worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams());
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << "the run is in its statement";

    // The service stops on a thread of its own, while this thread watches.
    std::atomic<bool> freed{false};
    std::thread stopper([&] {
        worker.reset();
        freed = true;
    });
    letTimePass(300ms);
    EXPECT_FALSE(freed) << "the run is still going";
    openGate();
    ASSERT_TRUE(eventually([&] { return freed.load(); }));
    stopper.join();
    ASSERT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(logRows(1)[0].execResult, "OK");
    EXPECT_EQ(
        scalarInt("select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection and "
                  "MON$REMOTE_PROTOCOL is not null"),
        0)
        << "every connection of the worker and its runners is closed";
}

TEST_F(DatabaseWorkerTest, AReloadArrivingWhileAPassHoldsTheWorkerWaitsItsTurn) {
    addTask({.id = 1, .taskCode = waitForGateSql()});
    setNextTime(1, std::nullopt);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return worker.taskRunning(0); }));

    // Another thread waits for the worker to stop its tasks, which waits for
    // the run; the reloads that arrive meanwhile come after it.
    std::atomic<bool> stopped{false};
    std::thread setThread([&] {
        worker.stopTasks(false);
        stopped = true;
    });
    std::thread opener = openGateLater(300ms);
    letTimePass(50ms);
    worker.onReloadEvent("SHD_RELOAD", 1);  // as the subscription delivers it
    worker.onReloadEvent("SHD_RELOAD", 1);
    const bool reloaded = eventually([&] { return stopped && worker.polling() && worker.taskCount() == 1; });
    setThread.join();
    opener.join();
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(logRows(1)[0].execResult, "OK");
    EXPECT_EQ(worker.taskNextStartTime(0), *nextTime(1));
    EXPECT_EQ(log.contents(), "");
}

// A worker that waits for its runs (here a reload waiting for a long run)
// holds no thread of the pool: on a pool of one thread another worker is
// served meanwhile and its task runs.
TEST_F(DatabaseWorkerTest, AWorkerWaitingForItsRunsHoldsNoThreadOfThePool) {
    // On real time, so that the other worker's retries of the gated task do
    // not make a minute-long spell of failed starts meanwhile.
    test::VirtualClock realTime(clock.now(), 1);
    ScopedClock scoped(realTime);
    addTask({.id = 1, .taskCode = waitForGateSql()});
    addTask({.id = 2});
    setNextTime(1, std::nullopt);
    setNextTime(2, std::nullopt);
    ExecutorPool onePool(1);
    DatabaseWorker waiting(onePool);
    waiting.setDbParams(dbParams(1));
    waiting.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return gateEntered(); }));
    ASSERT_TRUE(eventually([&] { return logRows(2).size() == 1; }));
    waiting.onReloadEvent("SHD_RELOAD", 1);  // waits for the gated run
    EXPECT_TRUE(eventually([&] { return !waiting.polling(); })) << "nothing is started while the reload waits";

    setNextTime(2, std::nullopt);
    DatabaseWorker other(onePool);
    other.setDbParams(dbParams(2));
    other.checkWorkingWindow();
    EXPECT_TRUE(serving(other));
    EXPECT_TRUE(eventually([&] { return logRows(2).size() == 2; }, 10s))
        << "the other worker's task ran while the first one waits";
    EXPECT_TRUE(waiting.taskRunning(0)) << "the gated run is still going";

    openGate();
    ASSERT_TRUE(eventually([&] { return waiting.polling() && !waiting.taskRunning(0); }))
        << "the reload came once the run had ended";
    EXPECT_EQ(logRows(1).size(), 1u);
    EXPECT_EQ(logRows(1)[0].execResult, "OK");
}

}  // namespace tavrix
