// TavrixSvc under the confinement of its unit, as far as it can be had
// without systemd as PID 1: an account of no privilege (a scratch uid), no
// capabilities in any set, no_new_privs, and a seccomp allow-list of the
// unit's SystemCallFilter= (expanded by this machine's systemd-analyze) with
// EPERM for everything else. The service must still connect, run a due SQL
// task, log it and stop cleanly.
//
// Not exercised here: the mount namespace of ProtectSystem=, PrivateTmp=,
// PrivateDevices=, ProtectProc=, ProcSubset= and the state, log and
// configuration folders; PrivateUsers=; RestrictAddressFamilies=,
// RestrictNamespaces= and MemoryDenyWriteExecute= (seccomp rules systemd adds
// beside the allow-list); TasksMax=/MemoryMax= (cgroup limits).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/http_sink.h"
#include "tests/service/service_process.h"
#include "tests/service/task_servers.h"

namespace tavrix::test {
namespace {

using std::chrono::seconds;

constexpr uid_t kScratchId = 65534;

// The filter of the unit's [Service] section, word for word.
const std::vector<std::string> kUnitFilter{"@system-service", "~@privileged", "~@resources"};

std::string procStatusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) {
            const size_t value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return {};
}

class ConfinedServiceTest : public ServiceDbTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a scratch uid needs root";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
        if (::system("systemd-analyze --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "systemd-analyze is missing (apt-get install systemd)";
        ServiceDbTest::SetUp();
    }

    // The registration of the test database, its window open all day.
    void writeIni() {
        std::ostringstream ini;
        ini << "[Server]\nServer=localhost\nProtocol=TCP\n\n[Databases]\n"
            << "DBPath_0=" << db.path() << "\n"
            << "User_0=" << FbCredentials::get().user << "\n"
            << "Options_0=" << encodeStoredPassword(FbCredentials::get().password, cipherKey()) << "\n";
        for (int day = 0; day < 7; ++day) ini << "WeekDayStart_0_" << day << "=00:00\nWeekDayEnd_0_" << day << "=23:59:59\n";
        home.writeIni(ini.str());
        // Root's, readable by the scratch account; the folder is that account's, for the log.
        ::chmod((home.dir() / "Tavrix.ini").c_str(), 0644);
        ASSERT_EQ(::chown(home.dir().c_str(), kScratchId, kScratchId), 0);
        ::chmod(home.dir().c_str(), 0755);
    }

    std::vector<std::string> launcher() const {
        std::vector<std::string> words{"/usr/bin/setpriv",
                                       "--no-new-privs",
                                       "--inh-caps=-all",
                                       "--ambient-caps=-all",
                                       "--bounding-set=-all",
                                       "--reuid=" + std::to_string(kScratchId),
                                       "--regid=" + std::to_string(kScratchId),
                                       "--clear-groups",
                                       SECCOMP_EXEC_PATH};
        words.insert(words.end(), kUnitFilter.begin(), kUnitFilter.end());
        words.push_back("--");
        return words;
    }

    ServiceHome home;
};

TEST_F(ConfinedServiceTest, RunsADueSqlTaskWithoutPrivilegesUnderTheUnitsSystemCallFilter) {
    addTask({.id = 1});
    setNextTime(1, std::nullopt);  // due at the first poll
    writeIni();

    ServiceProcess service(home, {}, {{"LC_ALL", "C"}}, launcher());
    ASSERT_TRUE(waitUntil([&] { return !logRows(1).empty(); }, seconds(30)))
        << service.errorOutput() << "\nlog:\n" << ::testing::PrintToString(home.logMessages());
    EXPECT_EQ(logRows(1).front().execResult, "OK");
    EXPECT_EQ(scalarInt("select X from T where ID = 1"), 11);

    // What the process really runs under.
    const pid_t pid = service.pid();
    EXPECT_EQ(procStatusField(pid, "Seccomp"), "2");
    EXPECT_EQ(procStatusField(pid, "NoNewPrivs"), "1");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(procStatusField(pid, set), "0000000000000000") << set;
    EXPECT_EQ(procStatusField(pid, "Uid").substr(0, 5), "65534");
    struct stat log {};
    ASSERT_EQ(::stat(home.logFile().c_str(), &log), 0);
    EXPECT_EQ(log.st_uid, kScratchId);

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(seconds(20)), 0) << service.errorOutput();
    EXPECT_TRUE(home.logHas("Service Stopped"));
    // No system call was refused on the way: such a failure shows as a
    // "Operation not permitted" somewhere in what the service wrote.
    EXPECT_EQ(service.errorOutput().find("Operation not permitted"), std::string::npos) << service.errorOutput();
}

// [Metrics] Listen: the exposer's server and /health work under the same
// confinement, and refuse no system call.
TEST_F(ConfinedServiceTest, ServesMetricsAndHealthUnderTheUnitsSystemCallFilter) {
    addTask({.id = 1});
    setNextTime(1, std::nullopt);
    writeIni();
    const int port = freeLoopbackPort();
    std::ofstream(home.dir() / "Tavrix.ini", std::ios::app) << "\n[Metrics]\nListen=127.0.0.1:" << port << "\n";

    ServiceProcess service(home, {}, {{"LC_ALL", "C"}}, launcher());
    ASSERT_TRUE(waitUntil([&] { return !logRows(1).empty(); }, seconds(30))) << service.errorOutput();
    ASSERT_TRUE(waitUntil([&] { return httpGet(port, "/health").status == 200; }, seconds(30)))
        << service.errorOutput() << "\nlog:\n" << ::testing::PrintToString(home.logMessages());
    // The run's end is counted just after its log row.
    const std::string counted = db.path() + "\",outcome=\"ok\",task=\"1\"} 1";  // after the server's name
    HttpAnswer metrics;
    EXPECT_TRUE(waitUntil(
        [&] {
            metrics = httpGet(port, "/metrics");
            return metrics.body.find(counted) != std::string::npos;
        },
        seconds(10)))
        << metrics.body;
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\ntavrix_service_up 1"), std::string::npos) << metrics.body;

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(seconds(20)), 0) << service.errorOutput();
    EXPECT_EQ(service.errorOutput().find("Operation not permitted"), std::string::npos) << service.errorOutput();
    for (const std::string& line : home.logMessages())
        EXPECT_EQ(line.find("metrics cannot be served"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrix::test
