// TavrixSvc killed (SIGKILL) in the middle of a run and started again, on a
// private Firebird server: committed work is never done twice for one due
// time, and a due time whose work left nothing behind runs once after the
// restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/fault/fault_fixture.h"
#include "tests/service/service_process.h"

namespace tavrix::test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::map<std::string, std::string> kCLocale{{"LC_ALL", "C"}};

class ServiceCrashTest : public FaultTest {
  protected:
    // The test database, its window open all day every day.
    void writeIni() {
        std::string ini = "[Server]\nServer=\nProtocol=Local\n\n[Databases]\nDBPath_0=" + connectionString() +
                          "\nUser_0=" + server.user() +
                          "\nOptions_0=" + encodeStoredPassword(server.password(), cipherKey()) + "\n";
        for (int day = 0; day < 7; ++day)
            ini += "WeekDayStart_0_" + std::to_string(day) + "=00:00\nWeekDayEnd_0_" + std::to_string(day) +
                   "=23:59:59\n";
        home.writeIni(ini);
    }
    void kill(ServiceProcess& service) {
        service.signal(SIGKILL);
        service.waitForExit(10s);
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        return waitUntil(done, timeout);
    }
    std::string logOf(int taskId, const char* column) {
        fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql(std::string("select ") + column + " from SHD$LOG where ID = " + std::to_string(taskId));
        q.execute();
        return q.eof() ? "" : q.field(0).asString();
    }
    bool marked(int taskId) {
        return scalarInt("select count(*) from SHD$LAST where RUN_STARTED is not null and ID = " +
                         std::to_string(taskId)) > 0;
    }

    ServiceHome home;
};

}  // namespace

// The script commits its first part, then sleeps; the service is killed in
// the sleep. Started again, it logs the run as interrupted and does not run
// the due time again, so the committed part is not done twice.
TEST_F(ServiceCrashTest, AKillDuringAScriptsSleepIsLoggedOnceAsInterruptedAndItsCommittedWorkIsNotRepeated) {
    addTask({.id = 1,
             .taskCode = "update T set X = X + 1 where ID = 1;\ncommit;\n{$sleep 30000}\n"
                         "update T set X = X + 100 where ID = 1;\n",
             .taskType = 1});
    setNextTime(1, std::nullopt);  // due now; a day apart afterwards
    writeIni();
    {
        ServiceProcess service(home, {}, kCLocale);
        ASSERT_TRUE(waitFor([&] { return work() == 1 && marked(1); })) << service.errorOutput();
        kill(service);
    }
    EXPECT_EQ(logRowCount(1), 0u);
    ServiceProcess again(home, {}, kCLocale);
    ASSERT_TRUE(waitFor([&] { return logRowCount(1) == 1; })) << again.errorOutput();
    std::this_thread::sleep_for(3s);  // time enough to run it again, which it must not
    EXPECT_EQ(logRowCount(1), 1u);
    EXPECT_EQ(scalarInt("select ERROR_FLAG from SHD$LOG where ID = 1"), 1);
    EXPECT_THAT(logOf(1, "EXEC_RESULT"),
                StartsWith("Interrupted: the service ended during the run started at "));
    EXPECT_EQ(work(), 1) << "the committed part ran once";
    EXPECT_FALSE(marked(1));
    const std::optional<DateTime> next = nextTime(1);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, DateTime::fromSystemTime(std::chrono::system_clock::now()))
        << "the next due time moved as after a logged run";
}

// The work of an SQL task commits with its log row: killed while the row is
// being written (a trigger holds it up), the service leaves neither work nor
// row, and runs the due time once when it is back.
TEST_F(ServiceCrashTest, AKillBeforeAnSqlTaskIsLoggedLeavesNoWorkAndNoRowAndItRunsOnceAfterTheRestart) {
    exec("create trigger SLOW_LOG for SHD$LOG active before insert as declare n integer; declare t0 timestamp; "
         "begin n = gen_id(G_GATE_ENTERED, 1); t0 = cast('NOW' as timestamp); "
         "while (not exists (select 1 from GATE where GATE_OPEN = 1) and "
         "datediff(second from t0 to cast('NOW' as timestamp)) < 20) do n = n + 1; end");
    addTask({.id = 1});
    setNextTime(1, std::nullopt);
    writeIni();
    {
        ServiceProcess service(home, {}, kCLocale);
        ASSERT_TRUE(waitFor([&] { return gateEntered(); })) << service.errorOutput();
        kill(service);
    }
    openGate();  // what the server still runs for the killed service ends now
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(work(), 0) << "the work went with its log row";
    EXPECT_EQ(logRowCount(1), 0u);
    ServiceProcess again(home, {}, kCLocale);
    ASSERT_TRUE(waitFor([&] { return logRowCount(1) == 1; })) << again.errorOutput();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(logRowCount(1), 1u);
    EXPECT_EQ(logOf(1, "EXEC_RESULT"), "OK");
    EXPECT_EQ(work(), 1);
}

}  // namespace tavrix::test
