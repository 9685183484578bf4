#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/system_error.h"

namespace {

namespace fs = std::filesystem;

// Points the service manager at the fake systemctl with a unit directory and
// a state directory of its own.
class FakeSystemctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavrix-systemctl-XXXXXX").string();
        FRoot = ::mkdtemp(pattern.data());
        fs::create_directories(Units());
        fs::create_directories(State());
        ::setenv("TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/support/fake_systemctl", 1);
        ::setenv("TAVRIX_UNIT_DIR", Units().c_str(), 1);
        ::setenv("TAVRIX_FAKE_SYSTEMCTL_DIR", State().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TAVRIX_SYSTEMCTL");
        ::unsetenv("TAVRIX_UNIT_DIR");
        ::unsetenv("TAVRIX_FAKE_SYSTEMCTL_DIR");
        fs::remove_all(FRoot);
    }

    fs::path Units() const { return FRoot / "units"; }
    fs::path State() const { return FRoot / "state"; }
    void Install(const std::string& text = "[Service]\nExecStart=/bin/sleep 30\n") {
        std::ofstream(Units() / "TavrixService.service") << text;
    }
    void SetState(const std::string& active, const std::string& status = "") {
        std::ofstream(State() / "TavrixService.service.active") << active;
        std::ofstream(State() / "TavrixService.service.status") << status;
    }
    std::string Calls() const {
        std::ifstream in(State() / "calls.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path FRoot;
};

TEST_F(FakeSystemctlTest, StatesMapToTheirNumbers) {
    EXPECT_EQ(QueryServiceState("TavrixService"), ServiceStateNotFound);
    Install();
    const struct {
        const char* active;
        const char* status;
        int state;
    } cases[] = {
        {"inactive", "", ServiceStateStopped},
        {"failed", "", ServiceStateStopped},
        {"activating", "", ServiceStateStarting},
        {"deactivating", "", ServiceStateStopping},
        {"active", "", ServiceStateRunning},
        {"active", "Waiting for the next pass", ServiceStateRunning},
        {"active", "paused", ServiceStatePaused},
        {"reloading", "", ServiceStateRunning},
        {"maintenance", "", ServiceStateNotFound},
    };
    for (const auto& c : cases) {
        SetState(c.active, c.status);
        EXPECT_EQ(QueryServiceState("TavrixService"), c.state) << c.active << " / " << c.status;
    }
    EXPECT_NE(Calls().find("show -p LoadState,ActiveState,SubState,StatusText TavrixService.service\n"),
              std::string::npos);
}

TEST_F(FakeSystemctlTest, WithoutAWorkingSystemctlEveryStateIsNotFound) {
    Install();
    SetState("active");
    std::ofstream(State() / "unavailable");
    EXPECT_EQ(QueryServiceState("TavrixService"), ServiceStateNotFound);
    ::setenv("TAVRIX_SYSTEMCTL", "/nonexistent/systemctl", 1);
    EXPECT_EQ(QueryServiceState("TavrixService"), ServiceStateNotFound);
}

TEST_F(FakeSystemctlTest, StartAndStopAskWithoutWaitingForTheJob) {
    Install();
    StartService("TavrixService");
    EXPECT_EQ(QueryServiceState("TavrixService"), ServiceStateRunning);
    StopService("TavrixService");
    EXPECT_EQ(QueryServiceState("TavrixService"), ServiceStateStopped);
    EXPECT_NE(Calls().find("start --no-block TavrixService.service\n"), std::string::npos);
    EXPECT_NE(Calls().find("stop --no-block TavrixService.service\n"), std::string::npos);
}

TEST_F(FakeSystemctlTest, RefusedOrImpossibleControlIsASystemError) {
    const auto errorOf = [](auto control) -> std::string {
        try {
            control("TavrixService");
        } catch (const ESystemError& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(errorOf(StartService),
              "System Error.  Code: 5.\nFailed to start TavrixService.service: Unit TavrixService.service "
              "not found.");
    EXPECT_EQ(errorOf(StopService),
              "System Error.  Code: 5.\nFailed to stop TavrixService.service: Unit TavrixService.service not "
              "loaded.");

    Install();
    std::ofstream(State() / "unavailable");
    EXPECT_EQ(errorOf(StartService),
              "System Error.  Code: 1.\nSystem has not been booted with systemd as init system (PID 1). "
              "Can't operate.\nFailed to connect to bus: Host is down");

    ::setenv("TAVRIX_SYSTEMCTL", "/nonexistent/systemctl", 1);
    EXPECT_EQ(errorOf(StopService), "System Error.  Code: 2.\nNo such file or directory");
}

TEST_F(FakeSystemctlTest, AUnitFileIsReadOnlyWhenItOpensForReadingAndWriting) {
    EXPECT_FALSE(OpenUnitFileReadWrite("TavrixService"));

    // Exists, but cannot be opened for writing, not even by root.
    fs::create_directory(Units() / "TavrixService.service");
    EXPECT_TRUE(FindUnitFile("TavrixService"));
    EXPECT_FALSE(OpenUnitFileReadWrite("TavrixService"));
    fs::remove(Units() / "TavrixService.service");

    Install("[Unit]\nDescription=Scheduler\nX-Version=7\n[Service]\nExecStart=/opt/t/TavrixSvc\n");
    const auto unit = OpenUnitFileReadWrite("TavrixService.service");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->Description, "Scheduler");
    EXPECT_EQ(unit->Version, "7");
    EXPECT_EQ(unit->ExecStart, "/opt/t/TavrixSvc");
}

TEST(ParseUnitFileTest, TakesEachValueFromItsOwnSection) {
    const auto unit = ParseUnitFile(
        "# TavrixService\r\n"
        "[Unit]\r\n"
        "Description = Tavrix Service \r\n"
        "X-Version=1.2 beta\r\n"
        "; ExecStart=/commented/out\r\n"
        "[Service]\r\n"
        "Type=notify\r\n"
        "X-Version=not this one\r\n"
        "ExecStart=/first/TavrixSvc\r\n"
        "ExecStart=\r\n"
        "ExecStart=\"/opt/my dir/TavrixSvc\" -x\r\n"
        "[Install]\r\n"
        "Description=not this one\r\n");
    EXPECT_EQ(unit.Description, "Tavrix Service");
    EXPECT_EQ(unit.Version, "1.2 beta");
    EXPECT_EQ(unit.ExecStart, "\"/opt/my dir/TavrixSvc\" -x");
}

TEST(ParseUnitFileTest, ReadsPercentAsTheInstallerWritesIt) {
    const auto unit = ParseUnitFile(
        "[Unit]\nDescription=100%% sure\n[Service]\nExecStart=/opt/50%%off/TavrixSvc\n");
    EXPECT_EQ(unit.Description, "100% sure");
    EXPECT_EQ(unit.ExecStart, "/opt/50%off/TavrixSvc");
}

TEST(UnitLocationTest, NamesAndDirectories) {
    EXPECT_EQ(UnitName("TavrixService"), "TavrixService.service");
    EXPECT_EQ(UnitName("firebird3.0"), "firebird3.0.service");
    EXPECT_EQ(UnitName("TavrixService.service"), "TavrixService.service");

    ::unsetenv("TAVRIX_UNIT_DIR");
    EXPECT_EQ(UnitInstallDirectory(), "/etc/systemd/system");
    EXPECT_EQ(UnitDirectories().size(), 5u);
    ::setenv("TAVRIX_UNIT_DIR", "/tmp/units", 1);
    EXPECT_EQ(UnitDirectories(), std::vector<fs::path>{"/tmp/units"});
    ::unsetenv("TAVRIX_UNIT_DIR");

    ::unsetenv("TAVRIX_SYSTEMCTL");
    EXPECT_EQ(SystemctlProgram(), "systemctl");
}

}  // namespace
