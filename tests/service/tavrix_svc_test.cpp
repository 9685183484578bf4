// TavrixSvc as a program: run in the foreground as systemd runs it, stopped,
// paused and continued by signals, installed and removed as a systemd unit.
// Each test runs a copy of the built program in a temporary folder, where it
// finds its Tavrix.ini and writes its TavrixLog.txt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "platform/file_version.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/service_process.h"

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The child writes its log dates in the C locale, so that the test can read them.
const std::map<std::string, std::string> kCLocale{{"LC_ALL", "C"}};

// The last count lines, or all of them when there are fewer; the min keeps the start from going
// before begin(), so 5 lines with count 9 give all 5.
std::vector<std::string> tail(const std::vector<std::string>& lines, size_t count) {
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
}

// The first count lines, or all of them when there are fewer, cut the same way as tail().
std::vector<std::string> head(const std::vector<std::string>& lines, size_t count) {
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size()))};
}

// The local time of the last log line holding message, read as the C locale
// writes it ("12/31/25 23:59:58 - ...").
std::optional<DateTime> logTimeOf(const ServiceHome& home, const std::string& message) {
    // Every line of the log is read and each match overwrites time, so the last match wins; a
    // matching line whose start does not parse keeps the earlier time.
    std::ifstream in(home.logFile());
    std::optional<DateTime> time;
    for (std::string line; std::getline(in, line);) {
        // The message must be the whole text after " - ", not just a part of it.
        if (!line.ends_with(" - " + message)) continue;
        DateTime::Parts p;
        // Month, day and year come in that order, with a two-digit year, as the C locale writes
        // them.
        if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &p.month, &p.day, &p.year, &p.hour, &p.minute,
                        &p.second) == 6) {
            // The two-digit year is counted from 2000.
            p.year += 2000;
            time = DateTime::fromParts(p);
        }
    }
    return time;
}

// The files named core... in folder: the core files written there.
std::vector<std::string> coreFilesIn(const fs::path& folder) {
    // Only names are kept, not paths, and any file starting with "core" counts, which matches the
    // core_pattern check that decides where core files go.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("core")) names.push_back(entry.path().filename().string());
    return names;
}

// --- Serving a real database ---

class TavrixSvcDatabaseTest : public ServiceDbTest {
  protected:
    // Registration n: the test database, its window open all day every day,
    // after the registrations written in others.
    void writeIniForTestDatabase(int n = 0, const std::string& others = "") {
        // i is the suffix of every key of this registration, so n = 1 writes DBPath_1, User_1,
        // Options_1 and the windows WeekDayStart_1_0 to WeekDayEnd_1_6.
        const std::string i = std::to_string(n);
        std::ostringstream ini;
        ini << "[Server]\nServer=localhost\nProtocol=TCP\n\n[Databases]\n"
            << others << "DBPath_" << i << "=" << db.path() << "\n"
            << "User_" << i << "=" << FbCredentials::get().user << "\n"
            << "Options_" << i << "=" << encodeStoredPassword(FbCredentials::get().password, cipherKey()) << "\n";
        // Days 0 to 6 each get a window from 00:00 to 23:59:59, so a task is due whatever time the
        // test runs.
        for (int day = 0; day < 7; ++day) {
            ini << "WeekDayStart_" << i << "_" << day << "=00:00\n"
                << "WeekDayEnd_" << i << "_" << day << "=23:59:59\n";
        }
        home.writeIni(ini.str());
    }

    // The temporary folder holding the copied program, its Tavrix.ini and its TavrixLog.txt.
    ServiceHome home;
};

// Registration 0 has no user and Options_0=A, which cannot be decoded, while registration 1 is the
// test database; task 1 must still run there.
TEST_F(TavrixSvcDatabaseTest, AnUndecodablePasswordLeavesThatRegistrationOutAndTheOthersAreServed) {
    addTask({.id = 1});
    setNextTime(1, std::nullopt);
    writeIniForTestDatabase(1, "DBPath_0=/data/a.fdb\nOptions_0=A\n");
    ServiceProcess service(home, {}, kCLocale);
    // A row in task 1's log proves that registration 1 was served in spite of the bad one.
    ASSERT_TRUE(waitUntil([&] { return !logRows(1).empty(); }, seconds(20))) << service.errorOutput();
    EXPECT_EQ(logRows(1).front().execResult, "OK");
    const std::vector<std::string> messages = home.logMessages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with(
                                    "Database_0 Load Error: The stored password Options_0 cannot be decoded");
                            }),
              1);
    EXPECT_TRUE(home.logHas("TDBCollection.LoadData finished, 1 databases loaded"));
    // A SIGTERM must end the service with exit status 0.
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(seconds(20)), 0) << service.errorOutput();
}

// Task 1 finishes at once, while task 2 blocks on a gate; the stop must wait for task 2's
// statement and for its log row before "Service Stopped".
TEST_F(TavrixSvcDatabaseTest, RunsDueTasksAndStopsOnlyAfterTheRunningStatementIsLogged) {
    TaskRow quick;
    quick.id = 1;
    addTask(quick);
    TaskRow slow;
    slow.id = 2;
    slow.taskCode = waitForGateSql();
    addTask(slow);
    setNextTime(1, std::nullopt);  // due at the first poll
    setNextTime(2, std::nullopt);
    writeIniForTestDatabase();

    ServiceProcess service(home, {}, kCLocale);
    ASSERT_TRUE(waitUntil([&] { return !logRows(1).empty(); }, seconds(20))) << service.errorOutput();
    EXPECT_EQ(logRows(1).front().execResult, "OK");
    // Task 1's default code has set X to 11 in row 1, and its log row says OK.
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);
    // The signal is sent only once task 2 is inside its statement, so the stop has to wait for it.
    ASSERT_TRUE(waitUntil([&] { return gateEntered(); }, seconds(10)));

    service.signal(SIGTERM);
    // The status loop takes the stop within one round of 2 s; the stop then
    // waits for the statement, which is not cancelled.
    std::this_thread::sleep_for(milliseconds(3000));
    // After 3 s the stop has been taken, since one round is 2 s, yet the process is still running,
    // nothing is logged as stopped and task 2 has no row.
    EXPECT_TRUE(service.running());
    EXPECT_FALSE(home.logHas("Service Stopped"));
    EXPECT_TRUE(logRows(2).empty());

    // Releasing the gate lets the statement finish, and only then may the service stop.
    openGate();
    ASSERT_EQ(service.waitForExit(seconds(20)), 0) << service.errorOutput();
    const std::vector<LogRow> rows = logRows(2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].execResult, "OK");
    const std::optional<DateTime> stopped = logTimeOf(home, "Service Stopped");
    ASSERT_TRUE(stopped);
    // Both times are turned into seconds: the row's end is floored, since it may hold a fraction,
    // and the log time, written in whole seconds, is rounded to undo the error of the day
    // fraction. An end at 100.7 s thus counts as 100 and may equal a stop logged at 100 s.
    EXPECT_LE(std::floor(rows[0].timeEnd.days() * 86400.0), std::round(stopped->days() * 86400.0));

    const std::vector<std::string> log = home.logMessages();
    // At start a stop of the databases comes before the load and "Service Started".
    EXPECT_THAT(head(log, 3), ElementsAre("TDBCollection.StopDatabases finished",
                                          "TDBCollection.LoadData finished, 1 databases loaded",
                                          "Service Started"));
    // At the end the databases are stopped twice before "Service Stopped".
    EXPECT_THAT(tail(log, 3), ElementsAre("TDBCollection.StopDatabases finished",
                                          "TDBCollection.StopDatabases finished", "Service Stopped"));
    // Standard error, which the journal reads, has every line of the log at priority info.
    std::ifstream logFile(home.logFile());
    std::string journal;
    // "<6>" is the journal's prefix for priority info; stderr must hold these lines and nothing
    // else.
    for (std::string line; std::getline(logFile, line);) journal += "<6>" + line + "\n";
    EXPECT_EQ(service.errorOutput(), journal);
}

// --- Without a database ---

TEST(TavrixSvcProgram, RunsWithoutRegistrationsAndAnswersSignals) {
    // With no [Databases] section the service loads 0 databases and still starts, reports READY=1
    // and answers each signal through the listener's environment.
    ServiceHome home;
    home.writeIni("[Server]\nServer=localhost\nProtocol=TCP\n");
    NotifyListener systemd;
    ServiceProcess service(home, {}, systemd.environment());

    ASSERT_TRUE(systemd.waitFor("READY=1", seconds(10))) << service.errorOutput();
    EXPECT_THAT(home.logMessages(), ElementsAre("TDBCollection.StopDatabases finished",
                                                "TDBCollection.LoadData finished, 0 databases loaded",
                                                "Service Started"));

    // SIGUSR1 pauses and SIGUSR2 continues; a second pause checks that a continued service can be
    // paused again.
    service.signal(SIGUSR1);
    EXPECT_TRUE(systemd.waitFor("STATUS=paused", seconds(5)));
    service.signal(SIGUSR2);
    EXPECT_TRUE(systemd.waitFor("STATUS=running", seconds(5)));
    service.signal(SIGUSR1);
    EXPECT_TRUE(systemd.waitFor("STATUS=paused", seconds(5)));
    // A hang-up (a closed terminal, a stray kill -HUP) only asks for the
    // status: it neither stops the service nor changes its state.
    service.signal(SIGHUP);
    // The process is given time to act on the hang-up before the test checks that it still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(systemd.waitFor("STATUS=paused", seconds(5)));

    // SIGINT stops the service from the paused state: it reports STOPPING=1 and exits with 0.
    service.signal(SIGINT);  // a stop ends a pause too
    EXPECT_TRUE(systemd.waitFor("STOPPING=1", seconds(5)));
    ASSERT_EQ(service.waitForExit(seconds(10)), 0) << service.errorOutput();
    EXPECT_THAT(tail(home.logMessages(), 3), ElementsAre("TDBCollection.StopDatabases finished",
                                                         "TDBCollection.StopDatabases finished",
                                                         "Service Stopped"));
}

// A crash leaves no core file: it would hold the databases' passwords. Where
// the kernel writes core files beside the crashed program, a process that
// has not made itself non-dumpable leaves one there.
TEST(TavrixSvcProgram, ACrashLeavesNoCoreFile) {
    // Only a core_pattern starting with "core" writes a relative core file into the crashed
    // process's working folder; any other pattern sends core files elsewhere, so the test skips.
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    if (!pattern.starts_with("core")) GTEST_SKIP() << "core files go elsewhere: " << pattern;
    ServiceHome home;
    home.writeIni("[Server]\nServer=localhost\nProtocol=TCP\n");

    // The soft core limit is raised to the hard one so that a core file can be written; saved is
    // restored once the service has been spawned.
    rlimit saved{};
    getrlimit(RLIMIT_CORE, &saved);
    rlimit unlimited = saved;
    unlimited.rlim_cur = unlimited.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    const fs::path testDir = fs::current_path();
    fs::current_path(home.dir());  // a child's core file goes to its working folder

    // A child that aborts at once shows whether a plain process leaves a core file in this folder
    // under these settings.
    const pid_t control = fork();
    if (control == 0) abort();
    int status = 0;
    waitpid(control, &status, 0);
    const std::vector<std::string> controlCores = coreFilesIn(home.dir());
    // The control's core files are removed, so that the folder is empty before the service
    // crashes.
    for (const std::string& name : controlCores) fs::remove(home.dir() / name);

    NotifyListener systemd;
    // The service is spawned while the working folder and core limit are set, so it starts with
    // them; the optional lets it be destroyed before the folder is listed.
    std::optional<ServiceProcess> service(std::in_place, home, std::vector<std::string>{}, systemd.environment());
    // The test's own folder and limit come back right after the spawn, also when the test skips.
    fs::current_path(testDir);
    setrlimit(RLIMIT_CORE, &saved);
    if (controlCores.empty()) GTEST_SKIP() << "no core file even from a plain process";

    ASSERT_TRUE(systemd.waitFor("READY=1", seconds(10))) << service->errorOutput();
    // SIGABRT crashes the service, and waitForExit must give -1 rather than an exit status.
    service->signal(SIGABRT);
    EXPECT_EQ(service->waitForExit(seconds(10)), -1);
    service.reset();
    EXPECT_EQ(coreFilesIn(home.dir()), std::vector<std::string>{});
}

// --- Installing under systemd (a fake systemctl and a temporary unit directory) ---

class TavrixSvcInstallTest : public ::testing::Test {
  protected:
    // Each of the five variables is saved, or marked as unset, before the test points them at its
    // own unit folder, fake systemctl and fake useradd.
    TavrixSvcInstallTest() {
        for (const char* name :
             {"TAVRIX_UNIT_DIR", "TAVRIX_SYSTEMCTL", "TAVRIX_FAKE_SYSTEMCTL_DIR", "TAVRIX_USERADD", "TAVRIX_PASSWD"}) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        // The unit and state folders exist before the program or the fake systemctl writes into
        // them.
        fs::create_directories(units_);
        fs::create_directories(state_);
        ::setenv("TAVRIX_UNIT_DIR", units_.c_str(), 1);
        ::setenv("TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/support/fake_systemctl", 1);
        ::setenv("TAVRIX_FAKE_SYSTEMCTL_DIR", state_.c_str(), 1);
        // The service account is "created" in a passwd file of the test's own.
        ::setenv("TAVRIX_USERADD", TAVRIX_SOURCE_DIR "/tests/service/fake_useradd", 1);
        ::setenv("TAVRIX_PASSWD", (state_ / "passwd").c_str(), 1);
    }
    // A variable that was unset before the test is unset again instead of being left with an empty
    // value.
    ~TavrixSvcInstallTest() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    struct Outcome {
        std::optional<int> status;
        std::string out, err;
    };
    // Runs the program in home with these arguments, allows it 15 s to exit, and returns its
    // status with everything it wrote to stdout and stderr.
    Outcome run(const std::vector<std::string>& arguments) {
        ServiceProcess program(home, arguments);
        const std::optional<int> status = program.waitForExit(seconds(15));
        return {status, program.output(), program.errorOutput()};
    }

    fs::path unitFile() const { return units_ / "TavrixService.service"; }
    // The file is deleted after reading, so each call returns only the systemctl calls made since
    // the previous one.
    std::vector<std::string> calls() const {
        std::ifstream in(state_ / "calls.log");
        std::vector<std::string> calls;
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        fs::remove(state_ / "calls.log");
        return calls;
    }
    // The exact text written to stderr when action fails with errnoValue, ending with a newline.
    static std::string failure(const char* action, int errnoValue) {
        return std::string("Service \"Tavrix Service\" failed to ") + action + " with error: \"" +
               systemErrorText(errnoValue, std::strerror(errnoValue)) + "\"\n";
    }

    ServiceHome home;
    // Declared after home, so home.dir() already exists when these paths are built.
    fs::path units_ = home.dir() / "units";
    fs::path state_ = home.dir() / "systemctl";

  private:
    // nullopt marks a variable that was unset when the test began.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(TavrixSvcInstallTest, InstallAndUninstallInEverySpelling) {
    struct Case {
        std::vector<std::string> install, uninstall;
        bool silent;
    };
    // Slash or dash and any case spell the same command; /silent only hides the success lines, not
    // the errors.
    const Case cases[] = {
        {{"/install"}, {"/uninstall"}, false},
        {{"-INSTALL"}, {"-UnInstall"}, false},
        {{"/Install", "/SILENT"}, {"-uninstall", "-silent"}, true},
    };
    // Each case ends uninstalled, so the next case starts without a unit file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.install.front());
        Outcome installed = run(c.install);
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_EQ(installed.out, c.silent ? "" : "Service installed successfully\n");
        EXPECT_EQ(installed.err, "");
        ASSERT_TRUE(fs::exists(unitFile()));
        // Installing reloads systemd first and then enables the unit.
        EXPECT_THAT(calls(), ElementsAre("daemon-reload", "enable TavrixService.service"));

        std::ifstream in(unitFile());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const UnitFile unit = parseUnitFile(text);
        EXPECT_EQ(unit.execStart, home.executable().string());
        EXPECT_EQ(unit.version, readFileVersion(home.executable()));
        EXPECT_FALSE(unit.version.empty());
        EXPECT_FALSE(unit.description.empty());
        EXPECT_THAT(text, HasSubstr("\nType=notify\n"));
        for (const char* line : {"\nRestart=on-failure\n", "\nRestartSec=5\n", "\nLimitCORE=0\n", "\nLimitNOFILE=65536\n"})
            EXPECT_THAT(text, HasSubstr(line));

        // Over an existing unit: the system's own text, silent or not.
        Outcome again = run(c.install);
        // A second install fails with EEXIST, prints nothing to stdout even without /silent, and
        // leaves the unit as it was.
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, failure("install", EEXIST));
        std::ifstream after(unitFile());
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), text);
        // Drops whatever systemctl calls the failed install made, so the uninstall's list starts
        // empty.
        calls();

        Outcome removed = run(c.uninstall);
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.out, c.silent ? "" : "Service uninstalled successfully\n");
        EXPECT_FALSE(fs::exists(unitFile()));
        // Uninstalling runs in the opposite order: disable, then reload.
        EXPECT_THAT(calls(), ElementsAre("disable TavrixService.service", "daemon-reload"));

        Outcome removedAgain = run(c.uninstall);
        // Uninstalling twice fails with ENOENT.
        EXPECT_EQ(removedAgain.status, 1);
        EXPECT_EQ(removedAgain.err, failure("uninstall", ENOENT));
    }
}

TEST_F(TavrixSvcInstallTest, WithoutSystemdNothingStaysInstalled) {
    // An empty file named "unavailable" makes the fake systemctl fail, so that systemd looks
    // absent.
    std::ofstream(state_ / "unavailable");
    const Outcome outcome = run({"/install"});
    EXPECT_EQ(outcome.status, 1);
    // The error passes on the systemctl message, and no unit file is left behind.
    EXPECT_THAT(outcome.err, StartsWith("Service \"Tavrix Service\" failed to install with error: \"System "
                                        "Error.  Code: 1.\nSystem has not been booted with systemd"));
    EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(TavrixSvcInstallTest, UnitFilePassesSystemdVerification) {
    ASSERT_EQ(run({"/install", "/silent"}).status, 0);
    ProcessRequest verify;
    verify.program = "systemd-analyze";
    // systemd-analyze is looked up on PATH; if it cannot be started, runProcess throws SystemError
    // and the test skips.
    verify.searchPath = true;
    verify.arguments = {"verify", unitFile().string()};
    verify.timeout = seconds(30);
    verify.killAtTimeout = true;
    ProcessResult result;
    try {
        result = runProcess(verify);
    } catch (const SystemError& e) {
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd): " << e.what();
    }
    EXPECT_TRUE(result.succeeded()) << result.errorOutput;
    // Any warning on stderr counts as a failure, even when the verify succeeds.
    EXPECT_EQ(result.errorOutput, "");
}

TEST_F(TavrixSvcInstallTest, InstalledUnitStartsAndStopsTheService) {
    ASSERT_EQ(run({"/install"}).status, 0);
    // The unit is started, stopped and queried by name through the fake systemctl.
    startService("TavrixService");  // the fake systemctl starts execStart=
    EXPECT_TRUE(waitUntil([&] { return home.logHas("Service Started"); }, seconds(10)));
    // The state must read as running once "Service Started" is logged, and as stopped after the
    // stop.
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateRunning);
    stopService("TavrixService");  // SIGTERM, and waits for the end
    EXPECT_TRUE(home.logHas("Service Stopped"));
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateStopped);
}

}  // namespace
}  // namespace tavrix::test
