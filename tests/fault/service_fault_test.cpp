// The service under faults, on a private Firebird server: every due run
// happens once, and a run the fault cut short is reported. Each test counts
// the log rows of every due time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "service/database_set.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "service/database_worker.h"
#include "tests/fault/fault_fixture.h"

namespace tavrix::test {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

namespace {

class ServiceFaultTest : public FaultTest {
  protected:
    void postEvent(const std::string& name) { exec("execute block as begin post_event '" + name + "'; end"); }
    bool serving(DatabaseWorker& worker) {
        return worker.connected() && worker.subscribed() && worker.polling();
    }
    std::vector<std::string> errorLines(const std::string& text) { return log.linesContaining(text); }
};

// A configuration file of its own in a temporary folder.
class TempIni {
  public:
    TempIni() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-fault-ini-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;
    }
    ~TempIni() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string write(const std::string& text) const {
        const std::string file = dir_ + "/Tavrix.ini";
        std::ofstream(file) << text;
        return file;
    }

  private:
    std::string dir_;
};

// Registration n on a full connection string ("Local": the path as it is),
// its window open all day every day.
std::string registrationLines(int n, const std::string& connectionString, const std::string& user,
                              const std::string& storedPassword) {
    const std::string i = std::to_string(n);
    std::string text = "DBPath_" + i + "=" + connectionString + "\nUser_" + i + "=" + user + "\nOptions_" +
                       i + "=" + storedPassword + "\n";
    for (int day = 0; day < 7; ++day)
        text += "WeekDayStart_" + i + "_" + std::to_string(day) + "=00:00\nWeekDayEnd_" + i + "_" +
                std::to_string(day) + "=23:59:59\n";
    return text;
}

}  // namespace

TEST_F(ServiceFaultTest, TwoServicesOnOneDatabaseLogOneRunPerDueTime) {
    addTask({.id = 1});
    const std::vector<DateTime> due = useVirtualMinutes(1, 4);
    DatabaseWorker first(pool()), second(pool());
    first.setDbParams(dbParams(0));
    second.setDbParams(dbParams(1));
    first.checkWorkingWindow();
    second.checkWorkingWindow();
    ASSERT_TRUE(serving(first) && serving(second)) << log.contents();

    ASSERT_TRUE(runThrough(1, due)) << log.contents();
    const SlotCounts counts = rowsPerDueTime(1, due);
    EXPECT_EQ(counts.early, 0);
    EXPECT_THAT(counts.perDueTime, ElementsAre(1, 1, 1, 1));
    EXPECT_EQ(work(), 4);
    EXPECT_EQ(log.contents(), "");
}

TEST_F(ServiceFaultTest, AServerKilledDuringARunReportsTheRunAndTheNextDueTimesRunOnceAfterItsReturn) {
    addTask({.id = 1, .taskCode = gatedWorkSql()});
    const std::vector<DateTime> due = useVirtualMinutes(1, 3);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << log.contents();

    server.kill();
    ASSERT_TRUE(eventually([&] { return !worker.taskRunning(0); }));
    server.start();
    reconnect();
    // Read before the gate opens: a run of the due time again may be
    // waiting at the gate already.
    EXPECT_EQ(work(), 0) << "the cut run's work went with the server";
    openGate();  // the runs from now on end at once
    // The set's passes: the first finds the worker's connection gone, the
    // next one serves the database again.
    for (int pass = 0; pass < 2 && !serving(worker); ++pass) worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker)) << log.contents();

    ASSERT_TRUE(runThrough(1, due)) << log.contents();
    const SlotCounts counts = rowsPerDueTime(1, due);
    EXPECT_EQ(counts.early, 0);
    // The cut run's due time is run again once, not lost, and no later one twice.
    EXPECT_THAT(counts.perDueTime, ElementsAre(1, 1, 1)) << log.contents();
    EXPECT_EQ(work(), 3);
    // Never silent: the cut run is a line of the service log.
    const auto reported = log.linesContaining(" - TBGTask_0-1.");
    ASSERT_GE(reported.size(), 1u) << log.contents();
    EXPECT_THAT(reported.front(), ::testing::HasSubstr("connection")) << log.contents();
}

TEST_F(ServiceFaultTest, ABadTaskRowAndABadRegistrationStopNoOtherTask) {
    addTask({.id = 1});
    addTask({.id = 2, .shType = 0});             // an event task without an event name
    addTask({.id = 3, .shType = std::nullopt});  // no schedule kind
    const std::vector<DateTime> due = useVirtualMinutes(1, 3);
    TempIni ini;
    const std::string file = ini.write(
        "[Server]\nServer=\nProtocol=Local\n\n[Databases]\n" +
        registrationLines(0, connectionString(), server.user(), "A") +  // a password that cannot be decoded
        registrationLines(1, connectionString(), server.user(),
                          encodeStoredPassword(server.password(), cipherKey())));
    DatabaseSet set;
    set.loadData(file);
    ASSERT_EQ(set.count(), 1u) << log.contents();
    set.start();

    ASSERT_TRUE(runThrough(1, due)) << log.contents();
    const SlotCounts counts = rowsPerDueTime(1, due);
    EXPECT_EQ(counts.early, 0);
    EXPECT_THAT(counts.perDueTime, ElementsAre(1, 1, 1)) << log.contents();
    set.stopDatabases();
    EXPECT_EQ(log.linesContaining(" - Database_0 Load Error: The stored password Options_0 cannot be decoded")
                  .size(),
              1u)
        << log.contents();
    EXPECT_EQ(log.linesContaining(" - TBGTask_1-2. Load Error: ").size(), 1u) << log.contents();
    EXPECT_EQ(log.linesContaining(" - TBGTask_1-3. Load Error: ").size(), 1u) << log.contents();
    EXPECT_EQ(log.linesContaining(" Start Error: ").size(), 0u) << log.contents();
}

// A worker that reconnects reloads its tasks and renews every event
// subscription on the live connection.
TEST_F(ServiceFaultTest,
       AfterTheServerReturnsEventTasksRunOnTheirEventsAndChangesMadeMeanwhileCount) {
    addTask({.id = 1, .shType = 0, .eventName = "TASK_EV"});
    addTask({.id = 2});
    setNextTime(1, DateTime::fromDate(2090, 1, 1));
    // Not due during the test: a due time that passed while the server was
    // back but before the pass would rightly run on the old settings.
    setNextTime(2, DateTime::fromDate(2090, 1, 1));
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));

    server.stop();
    server.start();
    reconnect();
    exec("update SHD$TASKS set TASK_ACTIVE = 0 where ID = 2");  // while the service was away
    worker.checkWorkingWindow();  // one pass notices the lost connection and serves again
    ASSERT_TRUE(serving(worker)) << log.contents();
    EXPECT_EQ(worker.taskCount(), 1u) << "the deactivated task was dropped at the reconnection";
    ASSERT_TRUE(eventually([&] {
        postEvent("TASK_EV");
        letTimePass(100ms);
        return logRowCount(1) >= 1;
    }));
    letTimePass(1s);
    EXPECT_EQ(logRowCount(1), 1u);
    EXPECT_EQ(logRowCount(2), 0u);
}

// A reload waits for a Script task sleeping in {$sleep} instead of cutting
// it short; only the service's stop cuts a sleep.
TEST_F(ServiceFaultTest, AReloadWaitsForAScriptSleepingInItsRun) {
    // A minute's sleep of the virtual clock: three seconds.
    addTask(
        {.id = 1,
         .taskCode =
             "update T set X = X + 1 where ID = 1;\n{$sleep 60000}\nupdate T set X = X + 1 where ID = 1;\n",
         .taskType = 1});
    setNextTime(1, std::nullopt);
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return worker.taskRunning(0); }));
    letTimePass(500ms);
    ASSERT_TRUE(worker.taskRunning(0)) << "the script has not reached its sleep";
    postEvent("SHD_RELOAD");
    ASSERT_TRUE(eventually([&] { return logRowCount(1) == 1; }));
    EXPECT_EQ(scalarInt("select ERROR_FLAG from SHD$LOG where ID = 1"), 0) << log.contents();
    EXPECT_EQ(work(), 2);
}

TEST_F(ServiceFaultTest, TheServicesStopCutsASleepShortAndLogsTheRunAsFailed) {
    // Half an hour of the virtual clock: longer than any test.
    addTask({.id = 1,
             .taskCode = "update T set X = X + 1 where ID = 1;\n{$sleep 1800000}\n",
             .taskType = 1});
    setNextTime(1, std::nullopt);
    auto worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams());
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return worker->taskRunning(0); }));
    letTimePass(500ms);
    const auto start = std::chrono::steady_clock::now();
    worker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the sleep was cut at once";
    ASSERT_EQ(logRowCount(1), 1u) << log.contents();
    EXPECT_EQ(scalarInt("select ERROR_FLAG from SHD$LOG where ID = 1"), 1);
    EXPECT_EQ(work(), 0) << "the uncommitted work went back";
}

// Statements are cut when the service stops, so that a stop ends within
// 10 s whatever the server does, the cut run logged as failed.
TEST_F(ServiceFaultTest, AStopEndsWithinTenSecondsOnAFrozenServerAndTheCutRunIsLogged) {
    addTask({.id = 1, .taskCode = gatedWorkSql()});
    setNextTime(1, std::nullopt);
    auto worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams());
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return gateEntered(); }));
    server.freeze();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        worker.reset();
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10s)) << "the stop waited for the frozen server";
    server.thaw();
    // The rest of the stop, once the server answers again.
    eventually([&] { return stopped.load(); }, 30s);
    stopping.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(logRowCount(1) + log.linesContaining(" - TBGTask_0-1.").size(), 1u) << log.contents();
}

// The cancel at 2 s does not end the run's statement (the server does not
// act on it: frozen until just after the run's connection is closed at 5 s);
// the run is logged all the same, in SHD$LOG on a connection of its own, as
// stopped by the service, and its work goes back.
TEST_F(ServiceFaultTest, ARunTheStopCannotCancelIsLoggedInTheRunLogOnAConnectionOfItsOwn) {
    addTask({.id = 1, .taskCode = gatedWorkSql()});
    setNextTime(1, std::nullopt);
    auto worker = std::make_unique<DatabaseWorker>(pool());
    worker->setDbParams(dbParams());
    worker->checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << log.contents();
    server.freeze();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        worker.reset();
        stopped = true;
    });
    letTimePass(TaskRunner::kAbortAfter + 300ms);
    server.thaw();
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 15s));
    stopping.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    reconnect();
    ASSERT_EQ(logRowCount(1), 1u) << log.contents();
    EXPECT_EQ(scalarInt("select ERROR_FLAG from SHD$LOG where ID = 1"), 1);
    EXPECT_EQ(scalarInt("select count(*) from SHD$LOG where ID = 1 and EXEC_RESULT starting with "
                        "'Run stopped by the service: '"),
              1);
    EXPECT_EQ(work(), 0) << "the cut work went back";
    EXPECT_TRUE(log.linesContaining(" - TBGTask_0-1.").empty()) << log.contents();
}

TEST_F(ServiceFaultTest, APassGivesUpOnAFrozenServerWithinTheConnectTimeOutAndServesItOnceItAnswers) {
    addTask({.id = 1});
    setNextTime(1, DateTime::fromDate(2090, 1, 1));
    TaskSettings params = dbParams();
    params.connectTimeout = 2s;
    DatabaseWorker worker(pool());
    worker.setDbParams(params);
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker));
    letTimePass(200ms);  // the polling loop at work on the connection

    server.freeze();
    // The loop's look for run requests, the probe and the new connect each
    // give up after the time-out.
    const auto start = std::chrono::steady_clock::now();
    worker.checkWorkingWindow();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(worker.lastPassFailed());
    EXPECT_EQ(log.linesContaining(" - Database_0 Start Error: ").size(), 1u) << log.contents();

    server.thaw();
    worker.checkWorkingWindow();
    EXPECT_TRUE(serving(worker)) << log.contents();
    EXPECT_EQ(worker.taskCount(), 1u);
}

TEST_F(ServiceFaultTest, AtTheEndOfTheWindowARunOnAFrozenServerIsCutAndReported) {
    addTask({.id = 1, .taskCode = gatedWorkSql()});
    setNextTime(1, std::nullopt);
    TaskSettings params = dbParams();
    params.connectTimeout = 2s;
    const DateTime::Parts today = clock.now().parts();
    const int weekDay = DateTime::fromDate(today.year, today.month, today.day).dayOfWeek();
    for (int day = 0; day < 7; ++day)
        if (day != weekDay) params.weekTime[static_cast<size_t>(day)] = {};
    DatabaseWorker worker(pool());
    worker.setDbParams(params);
    worker.checkWorkingWindow();
    ASSERT_TRUE(eventually([&] { return gateEntered(); })) << log.contents();

    server.freeze();
    clock.advance(24h);
    const auto start = std::chrono::steady_clock::now();
    worker.checkWorkingWindow();  // the window has ended
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(worker.connected());
    EXPECT_FALSE(worker.polling());
    EXPECT_EQ(worker.taskCount(), 0u);
    server.thaw();
    EXPECT_EQ(log.linesContaining(" - TBGTask_0-1.").size(), 1u) << log.contents();
    EXPECT_EQ(work(), 0);
}

TEST_F(ServiceFaultTest, AReadOnlyDatabaseIsOneLineAfterAMinuteAndTheRetriesKeepOneConnection) {
    addTask({.id = 1});
    setNextTime(1, std::nullopt);  // due now
    // gfix changes the mode only while nobody is attached.
    conn.reset();
    const std::string gfix = "gfix -user " + server.user() + " -password " + server.password() + " -mode ";
    ASSERT_EQ(std::system((gfix + "read_only " + connectionString()).c_str()), 0);
    reconnect();
    DatabaseWorker worker(pool());
    worker.setDbParams(dbParams());
    worker.checkWorkingWindow();
    ASSERT_TRUE(serving(worker)) << log.contents();

    // The connections of the service, told apart by when each was made: a
    // retry that connected anew would add one.
    std::set<std::string> attachedAt;
    const auto noteAttachments = [&] {
        fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("select MON$TIMESTAMP from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                 "and MON$REMOTE_PROTOCOL is not null");
        for (q.execute(); !q.eof(); q.next()) attachedAt.insert(q.field(0).asDateTime().toIsoString());
        q.close();
        tr.commit();
    };
    const DateTime end = clock.now() + 150 * DateTime::kOneSecond;
    while (clock.now() < end) {
        noteAttachments();
        letTimePass(100ms);
    }
    EXPECT_LE(attachedAt.size(), 3u) << "the worker's connection, the listening one and the runner's";
    const auto lines = log.linesContaining(" - TBGTask_0-1. Not run since ");
    ASSERT_EQ(lines.size(), 1u) << log.contents();
    EXPECT_NE(lines[0].find("read-only"), std::string::npos) << lines[0];
    EXPECT_EQ(work(), 0);
    EXPECT_EQ(logRowCount(1), 0u) << "a read-only database takes no row";
}

// The stalled connect gives up after the file's ConnectTimeout (15 s by
// default, 3 here, so that the stop does not wait for a connect under way).
TEST_F(ServiceFaultTest, ARegistrationWhoseServerNeverAnswersDelaysNoOtherDatabase) {
    StallingSocket stall;
    addTask({.id = 1});
    const std::vector<DateTime> due = useVirtualMinutes(1, 3);
    TempIni ini;
    const std::string stored = encodeStoredPassword(server.password(), cipherKey());
    const std::string file =
        ini.write("[Server]\nServer=\nProtocol=Local\nConnectTimeout=3\n\n[Databases]\n" +
                  registrationLines(0, stall.connectionString("/stalled.fdb"), "SYSDBA", stored) +
                  registrationLines(1, connectionString(), server.user(), stored));
    DatabaseSet set;
    set.loadData(file);
    set.start();
    ASSERT_TRUE(runThrough(1, due)) << log.contents();
    EXPECT_THAT(rowsPerDueTime(1, due).perDueTime, ElementsAre(1, 1, 1));
    const auto start = std::chrono::steady_clock::now();
    set.stopDatabases();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GE(stall.accepted(), 1u);
    EXPECT_GE(log.linesContaining(" - Database_0 Start Error: ").size(), 1u) << log.contents();
}

}  // namespace tavrix::test
