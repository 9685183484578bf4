// tavrixctl beside a real TavrixSvc, as installed: the service commands
// through the seam the manager uses (a fake systemctl and a temporary unit
// folder), and a task run now by the running service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/ctl/ctl_process.h"
#include "tests/ctl/json_reader.h"
#include "tests/service/service_process.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A service home with tavrixctl and Script.Zql beside TavrixSvc: tavrixctl
// works on the Tavrix.ini there without --ini.
class InstalledHome : public ServiceHome {
  public:
    InstalledHome() {
        fs::copy_file(TAVRIXCTL_PATH, ctl());
        fs::copy_file(TAVRIX_SOURCE_DIR "/schema/Script.Zql", dir() / "Script.Zql");
    }
    fs::path ctl() const { return dir() / "tavrixctl"; }
};

// --- Run now ---

class CtlRunNowTest : public ::testing::Test {
  protected:
    CtlRunNowTest() {
        ok({"db", "add", "--server", "localhost", "--path", db.path(), "--login", FbCredentials::get().user,
            "--password-stdin"},
           FbCredentials::get().password + "\n");
        ok({"db", "create-tables", "0"});
        execSql(*db.connect(), "create table T (X integer)");
        execSql(*db.connect(), "insert into T (X) values (1)");
        // Started by an event nobody posts: only a request runs it.
        const std::string added =
            ok({"task", "add", "0", "--name", "On request", "--schedule", "event", "--event", "NEVER_POSTED",
                "--active", "--code", "update T set X = X + 1"});
        std::sscanf(added.c_str(), "Added task %d", &taskId);
    }
    std::string ok(const std::vector<std::string>& words, const std::string& input = "") {
        const CtlResult result = runProgram(home.ctl(), words, input);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(words) << "\n" << result.err;
        return result.out;
    }
    int64_t x() { return scalarInt(*db.connect(), "select X from T"); }

    TempDatabase db;
    InstalledHome home;
    int taskId = -1;
};

TEST_F(CtlRunNowTest, WithoutAServingServiceTheCommandSaysSoAfterItsWait) {
    const auto start = std::chrono::steady_clock::now();
    const CtlResult result =
        runProgram(home.ctl(), {"task", "run", "0", std::to_string(taskId), "--timeout", "2"});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err,
        "tavrixctl task run: no service has taken the request: is TavrixSvc running and is the database in "
        "its working window?\n");
    EXPECT_GE(waited, seconds(2));
    // The request is withdrawn: a service that comes later does not run it behind the caller's back.
    EXPECT_EQ(scalarInt(*db.connect(), "select count(*) from SHD$RUN_NOW"), 0);
    EXPECT_EQ(x(), 1);

    // The service runs active tasks only: an inactive one is refused at once.
    ok({"task", "disable", "0", std::to_string(taskId)});
    const CtlResult inactive = runProgram(home.ctl(), {"task", "run", "0", std::to_string(taskId)});
    EXPECT_EQ(inactive.status, 1);
    EXPECT_THAT(inactive.err, HasSubstr("is not active"));
}

// A run of the task in progress (its row lock, held here for four seconds)
// holds the request up: the wait counts from its end.
TEST_F(CtlRunNowTest, TheWaitForAServiceCountsFromTheEndOfARunInProgress) {
    auto conn = db.connect();
    fb::Transaction run(*conn, {"write", "nowait", "read_committed", "rec_version"});
    run.start();
    fb::Query lock(*conn, run);
    lock.setSql("select LAST_TIME from SHD$LAST where ID = " + std::to_string(taskId) + " with lock");
    lock.execute();
    const auto start = std::chrono::steady_clock::now();
    auto command = std::async(std::launch::async, [&] {
        return runProgram(home.ctl(), {"task", "run", "0", std::to_string(taskId), "--timeout", "2"});
    });
    std::this_thread::sleep_for(seconds(4));
    lock.close();
    run.commit();
    const CtlResult result = command.get();
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("no service has taken the request"));
    // Without the run the command gives up after its 2 s; with it, about 2 s
    // after the end at 4 s (as last seen by its polls, hence the margin).
    EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(scalarInt(*db.connect(), "select count(*) from SHD$RUN_NOW"), 0);
}

TEST_F(CtlRunNowTest, TheRunningServiceRunsTheTaskAndTheCommandPrintsTheLoggedRun) {
    ServiceProcess service(home);
    ASSERT_TRUE(waitUntil([&] { return home.logHas("Service Started"); }, seconds(20)))
        << service.errorOutput();

    const CtlResult run = runProgram(
        home.ctl(), {"task", "run", "0", std::to_string(taskId), "--wait", "--json"}, "", {}, seconds(60));
    ASSERT_EQ(run.status, 0) << run.err << "\n" << service.errorOutput();
    const ctl::JsonValue logged = JsonReader::parse(run.out);
    EXPECT_EQ(logged["task_id"].asInt(), taskId);
    EXPECT_EQ(logged["result"].asString(), "OK");
    EXPECT_EQ(logged["updated"].asInt(), 1);
    EXPECT_EQ(x(), 2);

    // Without --wait the command returns once the service has taken the request.
    const CtlResult taken = runProgram(home.ctl(), {"task", "run", "0", std::to_string(taskId)});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_THAT(taken.out, StartsWith("Task " + std::to_string(taskId) + " of database 0 "));
    ASSERT_TRUE(waitUntil([&] { return x() == 3; }, seconds(10)));

    // The schedule is what it was: an event task is never due by time.
    const ctl::JsonValue task =
        JsonReader::parse(ok({"task", "show", "0", std::to_string(taskId), "--json"}));
    EXPECT_TRUE(task["next_run"].isNull());
    EXPECT_EQ(task["result"].asString(), "OK");

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(seconds(20)), 0) << service.errorOutput();
}

// --- Dialect and character set of a registration ---

// "Привет" and "Иван Шишкин" in UTF-8; the second holds the byte 0x98, which
// is the one byte WIN1251 leaves undefined.
const std::string kHello = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string kIvan =
    "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\xA8\xD0\xB8\xD1\x88\xD0\xBA\xD0\xB8\xD0\xBD";

// A database registered through tavrixctl with the scheduler's tables, and
// the running service, whose tasks are run on request.
class CtlRegistrationTextTest : public ::testing::Test {
  protected:
    void registerDatabase(const TempDatabase& db, const std::vector<std::string>& options) {
        std::vector<std::string> words = {"db",      "add",   "--server", "localhost", "--path", db.path(),
                                          "--login", FbCredentials::get().user, "--password-stdin"};
        words.insert(words.end(), options.begin(), options.end());
        ok(words, FbCredentials::get().password + "\n");
        ok({"db", "create-tables", "0"});
    }
    int addTask(const std::string& code, const std::string& type = "sql") {
        const std::string added = ok({"task", "add", "0", "--name", "On request", "--schedule", "event",
                                      "--event", "NEVER_POSTED", "--active", "--type", type, "--code", code});
        int id = -1;
        std::sscanf(added.c_str(), "Added task %d", &id);
        return id;
    }
    // Runs the task through the service and returns the logged run; a
    // failed run makes the command exit 1.
    ctl::JsonValue runTask(int id, bool fails = false) {
        const CtlResult run = runProgram(home.ctl(), {"task", "run", "0", std::to_string(id), "--wait", "--json"},
                                         "", {}, seconds(60));
        EXPECT_EQ(run.status, fails ? 1 : 0) << run.err;
        return JsonReader::parse(run.out);
    }
    std::string ok(const std::vector<std::string>& words, const std::string& input = "") {
        const CtlResult result = runProgram(home.ctl(), words, input);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(words) << "\n" << result.err;
        return result.out;
    }
    void startService() {
        service.emplace(home);
        ASSERT_TRUE(waitUntil([&] { return home.logHas("Service Started"); }, seconds(20)))
            << service->errorOutput();
    }
    void TearDown() override {
        if (!service) return;
        service->signal(SIGTERM);
        EXPECT_EQ(service->waitForExit(seconds(20)), 0) << service->errorOutput();
    }

    InstalledHome home;
    std::optional<ServiceProcess> service;
};

// The examples of the README's task types, as written there.
TEST_F(CtlRegistrationTextTest, ReadmeExamplesRunOnADialect3DatabaseRegisteredWithDialect3) {
    TempDatabase db(3);
    registerDatabase(db, {"--dialect", "3"});
    for (const char* table : {"ORDERS", "ORDERS_ARCHIVE"})
        execSql(*db.connect(), std::string("create table ") + table +
                                   " (ID integer not null primary key, STATE varchar(10), DUE_DATE date, "
                                   "SALE_DAY date, AMOUNT numeric(12, 2))");
    execSql(*db.connect(), "create table DAILY_TOTALS (SALE_DAY date, AMOUNT numeric(12, 2))");
    execSql(*db.connect(), "insert into ORDERS values (1, 'open', current_date - 3, current_date, 10)");
    execSql(*db.connect(), "insert into ORDERS values (2, 'open', current_date + 3, current_date, 5)");
    execSql(*db.connect(), "insert into ORDERS values (3, 'done', current_date, current_date - 400, 1)");
    const int update = addTask("update ORDERS set STATE = 'late' where DUE_DATE < current_date and STATE = 'open'");
    const int script = addTask(
        "delete from DAILY_TOTALS where SALE_DAY = current_date;\n"
        "insert into DAILY_TOTALS (SALE_DAY, AMOUNT) select current_date, sum(AMOUNT) from ORDERS where "
        "SALE_DAY = current_date;\n"
        "commit;\n"
        "{$ifexists table ORDERS_ARCHIVE}\n"
        "insert into ORDERS_ARCHIVE select * from ORDERS where SALE_DAY < current_date - 365;\n"
        "delete from ORDERS where SALE_DAY < current_date - 365;\n"
        "{$endif}\n",
        "script");
    startService();

    const ctl::JsonValue run = runTask(update);
    EXPECT_EQ(run["result"].asString(), "OK");
    EXPECT_FALSE(run["error"].asBool());
    EXPECT_EQ(run["updated"].asInt(), 1);
    EXPECT_EQ(scalarInt(*db.connect(), "select count(*) from ORDERS where STATE = 'late'"), 1);
    EXPECT_EQ(scalarInt(*db.connect(), "select ID from ORDERS where STATE = 'late'"), 1);

    const ctl::JsonValue totals = runTask(script);
    EXPECT_EQ(totals["result"].asString(), "OK");
    EXPECT_EQ(totals["inserted"].asInt(), 2);
    EXPECT_EQ(totals["deleted"].asInt(), 1);
    EXPECT_EQ(
        scalarInt(*db.connect(), "select cast(AMOUNT as integer) from DAILY_TOTALS where SALE_DAY = current_date"),
        15);
    EXPECT_EQ(scalarInt(*db.connect(), "select ID from ORDERS_ARCHIVE"), 3);
}

// A database whose default character set is UTF8 or WIN1251, registered with it.
class CtlRegistrationCharsetTest : public CtlRegistrationTextTest,
                                   public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Charsets, CtlRegistrationCharsetTest, ::testing::Values("UTF8", "WIN1251"));

TEST_P(CtlRegistrationCharsetTest, CyrillicRunsAndErrorsReachTheLogAsUtf8) {
    TempDatabase db(3, GetParam());
    registerDatabase(db, {"--dialect", "3", "--charset", GetParam()});
    execSql(*db.connect(), "create table PEOPLE (ID integer not null primary key, NAME varchar(20))");
    execSql(*db.connect(), "insert into PEOPLE values (1, 'x')");
    const int rename = addTask("update PEOPLE set NAME = '" + kHello + "' where ID = 1");
    const int failing = addTask("update PEOPLE set ID = '" + kIvan + "'");
    startService();

    const ctl::JsonValue renamed = runTask(rename);
    EXPECT_EQ(renamed["result"].asString(), "OK");
    EXPECT_EQ(renamed["updated"].asInt(), 1);
    const auto utf8 = db.connect("UTF8");
    fb::Transaction tr(*utf8);
    tr.start();
    fb::Query name(*utf8, tr);
    name.setSql("select NAME from PEOPLE where ID = 1");
    name.execute();
    EXPECT_EQ(name.field(0).asString(), kHello);
    name.close();
    tr.commit();

    const ctl::JsonValue failed = runTask(failing, true);
    EXPECT_TRUE(failed["error"].asBool());
    const std::string expected = "conversion error from string \"" + kIvan + "\"";
    EXPECT_THAT(failed["result"].asString(), HasSubstr(expected));
    // As the log viewer and tavrixctl log read it.
    tr.start();
    fb::Query logged(*utf8, tr);
    logged.setSql("select EXEC_RESULT from SHD$LOG where ID = " + std::to_string(failing));
    logged.execute();
    ASSERT_FALSE(logged.eof());
    EXPECT_THAT(logged.field(0).asString(), HasSubstr(expected));
    EXPECT_EQ(logged.field(0).asString().find('\0'), std::string::npos);
    logged.close();
    tr.commit();
    const std::string log = ok({"log", "0", "--task", std::to_string(failing), "--json"});
    EXPECT_THAT(log, Not(HasSubstr("\\u0000")));
    const ctl::JsonValue rows = JsonReader::parse(log);
    ASSERT_EQ(rows.items().size(), 1u) << log;
    EXPECT_THAT(rows.items()[0]["result"].asString(), HasSubstr(expected));
}

// --- The service commands ---

class CtlServiceTest : public ::testing::Test {
  protected:
    CtlServiceTest() {
        fs::create_directories(units_);
        home.writeIni("[Server]\nServer=localhost\nProtocol=TCP\n");
    }
    ~CtlServiceTest() override {
        runProgram(home.ctl(), {"service", "stop", "--wait", "5"}, "", environment());
        std::error_code ignored;
        fs::remove_all(units_.parent_path(), ignored);
    }
    std::map<std::string, std::string> environment() const {
        return {{"TAVRIX_UNIT_DIR", units_.string()},
                {"TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/ctl/fake_systemctl_kill"},
                {"TAVRIX_FAKE_SYSTEMCTL_DIR", state_.string()}};
    }
    CtlResult ctl(const std::vector<std::string>& words) {
        return runProgram(home.ctl(), words, "", environment());
    }
    // The scheduler's status; its exit status, as systemctl is-active's, in `exit`.
    ctl::JsonValue status(int* exit = nullptr) {
        const CtlResult result = ctl({"service", "status", "--json"});
        EXPECT_TRUE(result.status == 0 || result.status == 3 || result.status == 4) << result.err;
        if (exit) *exit = result.status;
        return JsonReader::parse(result.out)["scheduler"];
    }
    int statusExit() {
        int exit = -1;
        status(&exit);
        return exit;
    }
    std::string calls() const { return fileText(state_ / "calls.log"); }

    InstalledHome home;
    fs::path units_ = home.dir().parent_path() / (home.dir().filename().string() + "-systemd") / "units";
    fs::path state_ = units_.parent_path() / "state";
};

TEST_F(CtlServiceTest, InstallStartStopUninstallThroughTheSystemsServiceManager) {
    EXPECT_FALSE(status()["installed"].asBool());
    EXPECT_EQ(status()["state"].asString(), "not installed");
    EXPECT_EQ(statusExit(), 3);

    const CtlResult install = ctl({"service", "install"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_TRUE(fs::exists(units_ / "TavrixService.service"));
    EXPECT_TRUE(status()["installed"].asBool());
    EXPECT_EQ(status()["state"].asString(), "stopped");
    EXPECT_EQ(statusExit(), 3);

    const CtlResult start = ctl({"service", "start"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, "TavrixService: running\n");
    // The fake started the very program beside tavrixctl.
    EXPECT_TRUE(waitUntil([&] { return home.logHas("Service Started"); }, seconds(20)));
    const CtlResult text = ctl({"service", "status"});
    EXPECT_THAT(text.out, StartsWith("TavrixService: installed, running"));
    EXPECT_EQ(text.status, 0);

    // Pause and continue are the service's signals, sent to its main process through systemctl.
    const CtlResult pause = ctl({"service", "pause"});
    EXPECT_EQ(pause.status, 0) << pause.err;
    EXPECT_EQ(pause.out, "TavrixService: paused\n");
    EXPECT_EQ(statusExit(), 0) << "paused is still active";
    EXPECT_THAT(fileText(state_ / "calls.log"),
                HasSubstr("kill --kill-whom=main --signal=SIGUSR1 TavrixService.service\n"));
    const CtlResult resume = ctl({"service", "continue"});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(resume.out, "TavrixService: running\n");
    EXPECT_EQ(status()["state"].asString(), "running");  // the signals paused the service, not ended it

    // Restart: stopped, then started again, which reads Tavrix.ini anew.
    const CtlResult restart = ctl({"service", "restart"});
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(restart.out, "TavrixService: running\n");
    const std::string log = calls();
    const size_t stopCall = log.rfind("\nstop ");
    EXPECT_NE(stopCall, std::string::npos) << log;
    EXPECT_NE(log.find("\nstart ", stopCall), std::string::npos) << log;
    EXPECT_TRUE(waitUntil([&] { return home.logHas("Service Stopped"); }, seconds(20)));

    const CtlResult stop = ctl({"service", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;

    const CtlResult uninstall = ctl({"service", "uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_FALSE(fs::exists(units_ / "TavrixService.service"));
}

TEST_F(CtlServiceTest, WithoutSystemdStartFailsWithTheSystemsMessage) {
    ASSERT_EQ(ctl({"service", "install"}).status, 0);
    fs::create_directories(state_);
    std::ofstream(state_ / "unavailable") << "";
    const CtlResult start = ctl({"service", "start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_THAT(start.err, StartsWith("tavrixctl service start: "));
    EXPECT_THAT(start.err, HasSubstr("System has not been booted with systemd"));
    EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
    // Every query fails: what the state is, is not known.
    int exit = -1;
    EXPECT_EQ(status(&exit)["state"].asString(), "unknown");
    EXPECT_EQ(exit, 4);
    const CtlResult text = ctl({"service", "status"});
    EXPECT_THAT(text.out, StartsWith("TavrixService: installed, unknown"));
    EXPECT_THAT(text.out, Not(HasSubstr("installed, not installed")));
    const CtlResult pause = ctl({"service", "pause"});
    EXPECT_EQ(pause.status, 1);
    EXPECT_THAT(pause.err, StartsWith("tavrixctl service pause: "));
    EXPECT_EQ(std::count(pause.err.begin(), pause.err.end(), '\n'), 1) << pause.err;
}

TEST_F(CtlServiceTest, OptionsAreCheckedBeforeSystemdIsAsked) {
    for (const char* verb : {"start", "stop", "restart", "pause", "continue"}) {
        const CtlResult result = ctl({"service", verb, "--wait", "-1"});
        EXPECT_EQ(result.status, 2) << verb;
        EXPECT_THAT(result.err, HasSubstr("--wait must be a whole number")) << verb;
    }
    EXPECT_FALSE(fs::exists(state_ / "calls.log")) << calls();
}

}  // namespace
}  // namespace tavrix::test
