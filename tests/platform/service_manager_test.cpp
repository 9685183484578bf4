/*
 * Tests the systemd service functions against a fake systemctl script. The fixture creates a
 * temporary root with a unit directory and a state directory and points the three TAVRIX_
 * environment variables at the script and these directories. Tests then write a unit file with
 * install, set the state the fake reports with setState, and read back the commands it logged
 * through calls. The ParseUnitFile and UnitLocation tests run without the fixture.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/system_error.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

// Points the service manager at the fake systemctl with a unit directory and
// a state directory of its own.
class FakeSystemctlTest : public ::testing::Test {
  protected:
    // The root made by mkdtemp is removed again in TearDown.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavrix-systemctl-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(units());
        fs::create_directories(State());
        ::setenv("TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/support/fake_systemctl", 1);
        ::setenv("TAVRIX_UNIT_DIR", units().c_str(), 1);
        ::setenv("TAVRIX_FAKE_SYSTEMCTL_DIR", State().c_str(), 1);
    }
    // Unsetting the variables keeps later tests from reaching the fake script or the directories
    // just removed.
    void TearDown() override {
        ::unsetenv("TAVRIX_SYSTEMCTL");
        ::unsetenv("TAVRIX_UNIT_DIR");
        ::unsetenv("TAVRIX_FAKE_SYSTEMCTL_DIR");
        fs::remove_all(root_);
    }

    fs::path units() const { return root_ / "units"; }
    fs::path State() const { return root_ / "state"; }
    // The default unit has only a [Service] section with a long-running ExecStart.
    void install(const std::string& text = "[Service]\nExecStart=/bin/sleep 30\n") {
        std::ofstream(units() / "TavrixService.service") << text;
    }
    // Sets the active state and status text that the fake reports for TavrixService. An empty
    // status still writes its file.
    void setState(const std::string& active, const std::string& status = "") {
        std::ofstream(State() / "TavrixService.service.active") << active;
        std::ofstream(State() / "TavrixService.service.status") << status;
    }
    // Returns the whole log, with one line for each command line the fake received.
    std::string calls() const {
        std::ifstream in(State() / "calls.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(FakeSystemctlTest, StatesMapToTheirNumbers) {
    // Before install there is no unit file, so the state is not found.
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateNotFound);
    install();
    // Only the status text "paused" turns an active unit into Paused, while the other status shown
    // stays Running. failed counts as Stopped, and an unknown active state gives not found.
    const struct {
        const char* active;
        const char* status;
        int state;
    } cases[] = {
        {"inactive", "", kServiceStateStopped},
        {"failed", "", kServiceStateStopped},
        {"activating", "", kServiceStateStarting},
        {"deactivating", "", kServiceStateStopping},
        {"active", "", kServiceStateRunning},
        {"active", "Waiting for the next pass", kServiceStateRunning},
        {"active", "paused", kServiceStatePaused},
        {"reloading", "", kServiceStateRunning},
        {"maintenance", "", kServiceStateNotFound},
    };
    for (const auto& c : cases) {
        setState(c.active, c.status);
        EXPECT_EQ(queryServiceState("TavrixService"), c.state) << c.active << " / " << c.status;
    }
    // The state comes from one show call that asks for four properties at once.
    EXPECT_NE(calls().find("show -p LoadState,ActiveState,SubState,StatusText TavrixService.service\n"),
              std::string::npos);
}

TEST_F(FakeSystemctlTest, WithoutAWorkingSystemctlEveryStateIsNotFound) {
    install();
    setState("active");
    // The file named unavailable makes the fake fail the way systemctl does without systemd.
    // Querying then gives not found rather than an exception, and so does a missing program.
    std::ofstream(State() / "unavailable");
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateNotFound);
    ::setenv("TAVRIX_SYSTEMCTL", "/nonexistent/systemctl", 1);
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateNotFound);
}

// Both calls pass --no-block. The fake applies the change at once, so the state can be checked
// right afterwards.
TEST_F(FakeSystemctlTest, StartAndStopAskWithoutWaitingForTheJob) {
    install();
    startService("TavrixService");
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateRunning);
    stopService("TavrixService");
    EXPECT_EQ(queryServiceState("TavrixService"), kServiceStateStopped);
    EXPECT_NE(calls().find("start --no-block TavrixService.service\n"), std::string::npos);
    EXPECT_NE(calls().find("stop --no-block TavrixService.service\n"), std::string::npos);
}

TEST_F(FakeSystemctlTest, RefusedOrImpossibleControlIsASystemError) {
    const auto errorOf = [](auto control) -> std::string {
        try {
            control("TavrixService");
        } catch (const SystemError& e) {
            return e.what();
        }
        return "no error";
    };
    // Without a unit file, the failed call's code and error text become the SystemError message.
    EXPECT_EQ(errorOf(startService),
              "System Error.  Code: 5.\nFailed to start TavrixService.service: Unit TavrixService.service "
              "not found.");
    EXPECT_EQ(errorOf(stopService),
              "System Error.  Code: 5.\nFailed to stop TavrixService.service: Unit TavrixService.service not "
              "loaded.");

    install();
    std::ofstream(State() / "unavailable");
    EXPECT_EQ(errorOf(startService),
              "System Error.  Code: 1.\nSystem has not been booted with systemd as init system (PID 1). "
              "Can't operate.\nFailed to connect to bus: Host is down");

    ::setenv("TAVRIX_SYSTEMCTL", "/nonexistent/systemctl", 1);
    // A program that cannot be run gives ENOENT and its system text instead.
    EXPECT_EQ(errorOf(stopService), "System Error.  Code: 2.\nNo such file or directory");
}

TEST_F(FakeSystemctlTest, AUnitFileIsReadOnlyWhenItOpensForReadingAndWriting) {
    // There is no unit file yet, so there is nothing to open.
    EXPECT_FALSE(openUnitFileReadWrite("TavrixService"));

    // Exists, but cannot be opened for writing, not even by root.
    fs::create_directory(units() / "TavrixService.service");
    // findUnitFile finds the directory in the unit's place, but openUnitFileReadWrite refuses it.
    EXPECT_TRUE(findUnitFile("TavrixService"));
    EXPECT_FALSE(openUnitFileReadWrite("TavrixService"));
    fs::remove(units() / "TavrixService.service");

    install("[Unit]\nDescription=Scheduler\nX-Version=7\n[Service]\nExecStart=/opt/t/TavrixSvc\n");
    // The name is accepted with the .service suffix as well.
    const auto unit = openUnitFileReadWrite("TavrixService.service");
    ASSERT_TRUE(unit);
    // Description and X-Version come from [Unit], and ExecStart comes from [Service].
    EXPECT_EQ(unit->description, "Scheduler");
    EXPECT_EQ(unit->version, "7");
    EXPECT_EQ(unit->execStart, "/opt/t/TavrixSvc");
}

// Keys outside their own section are ignored. Spaces around the key, the = and the value are
// trimmed, CRLF endings are handled, and # and ; lines are skipped. For a repeated ExecStart the
// last line wins, with its quotes kept.
TEST(ParseUnitFileTest, TakesEachValueFromItsOwnSection) {
    const auto unit = parseUnitFile(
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
    EXPECT_EQ(unit.description, "Tavrix Service");
    EXPECT_EQ(unit.version, "1.2 beta");
    EXPECT_EQ(unit.execStart, "\"/opt/my dir/TavrixSvc\" -x");
}

// In a unit file, %% stands for one literal %.
TEST(ParseUnitFileTest, ReadsPercentAsTheInstallerWritesIt) {
    const auto unit =
        parseUnitFile("[Unit]\nDescription=100%% sure\n[Service]\nExecStart=/opt/50%%off/TavrixSvc\n");
    EXPECT_EQ(unit.description, "100% sure");
    EXPECT_EQ(unit.execStart, "/opt/50%off/TavrixSvc");
}

TEST(UnitLocationTest, NamesAndDirectories) {
    EXPECT_EQ(unitName("TavrixService"), "TavrixService.service");
    EXPECT_EQ(unitName("firebird3.0"), "firebird3.0.service");
    // A name already ending in .service is left as it is, and a dot elsewhere in the name is not
    // taken for a suffix.
    EXPECT_EQ(unitName("TavrixService.service"), "TavrixService.service");

    ::unsetenv("TAVRIX_UNIT_DIR");
    EXPECT_EQ(unitInstallDirectory(), "/etc/systemd/system");
    // Without the variable, five directories are searched.
    EXPECT_EQ(unitDirectories().size(), 5u);
    ::setenv("TAVRIX_UNIT_DIR", "/tmp/units", 1);
    // TAVRIX_UNIT_DIR replaces the whole list with that one directory.
    EXPECT_EQ(unitDirectories(), std::vector<fs::path>{"/tmp/units"});
    ::unsetenv("TAVRIX_UNIT_DIR");

    ::unsetenv("TAVRIX_SYSTEMCTL");
    // Without the variable, the plain name systemctl is used.
    EXPECT_EQ(systemctlProgram(), "systemctl");
}

}  // namespace

}  // namespace tavrix
