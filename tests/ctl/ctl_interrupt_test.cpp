// tavrixctl ended by Ctrl-C and SIGTERM, and facing a server that answers
// nothing: it ends within a second of the signal, within the connect
// time-out otherwise, and leaves no run request behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/ctl/ctl_process.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/private_server.h"
#include "tests/support/sql_helpers.h"
#include "tests/support/test_folder.h"

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

const fs::path kCtl = TAVRIXCTL_PATH;

// Time is measured on the monotonic clock, so a change of the wall clock cannot skew the limits
// checked against it.
milliseconds since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// A temporary Tavrix.ini; every command of the test runs with it.
class CtlFolder {
  public:
    CtlFolder() : dir_(makeTestFolder("tavrixctl-int-")), ini_(dir_ / "Tavrix.ini") {}
    ~CtlFolder() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Appends --ini with the test's own file, so no command reads or changes any other
    // configuration.
    std::vector<std::string> words(std::vector<std::string> command) const {
        command.insert(command.end(), {"--ini", ini_.string()});
        return command;
    }
    CtlResult run(const std::vector<std::string>& command, const std::string& input = "") const {
        return runProgram(kCtl, words(command), input);
    }
    // Returns standard output. On a nonzero status, the failure message shows the command and its
    // error output.
    std::string ok(const std::vector<std::string>& command, const std::string& input = "") const {
        const CtlResult result = run(command, input);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(command) << "\n" << result.err;
        return result.out;
    }
    // With the protocol Local, the path is the whole connection string:
    // registrations on different servers (and ports) side by side.
    void registerDatabase(const std::string& connection, const std::string& user,
                          const std::string& password) {
        // The password goes in on standard input with a newline, as --password-stdin reads it.
        ok({"db", "add", "--protocol", "Local", "--path", connection, "--login", user, "--password-stdin"},
           password + "\n");
    }

  private:
    fs::path dir_, ini_;
};

// --- An interrupted task run withdraws its request ---

class CtlInterruptedRunTest : public ::testing::Test {
  protected:
    // Registers database 0, creates its tables and adds one active daily task, taking its id from
    // "Added task N". No service serves this database, so a run request stays in SHD$RUN_NOW until
    // it is withdrawn.
    CtlInterruptedRunTest() {
        folder_.registerDatabase(db_.connectionString(), FbCredentials::get().user,
                                 FbCredentials::get().password);
        folder_.ok({"db", "create-tables", "0"});
        const std::string added =
            folder_.ok({"task", "add", "0", "--schedule", "days", "--every", "1", "--at", "06:00", "--active",
                        "--code", "select 1 from rdb$database"});
        std::sscanf(added.c_str(), "Added task %d", &taskId_);
    }
    // Counts the waiting run requests; zero after an interrupted run means the request was
    // withdrawn.
    int64_t waitingRequests() { return scalarInt(*db_.connect(), "select count(*) from SHD$RUN_NOW"); }

    TempDatabase db_;
    CtlFolder folder_;
    int taskId_ = -1;
};

TEST_F(CtlInterruptedRunTest, CtrlCAndSigtermWithdrawTheRequestAndExit130Or143) {
    // No service serves the database: the request waits for the 30 seconds
    // of --timeout, unless the signal ends the wait.
    const std::vector<std::string> run =
        folder_.words({"task", "run", "0", std::to_string(taskId_), "--timeout", "30"});
    struct Case {
        const char* how;
        int status;
    };
    // The expected statuses are 128 plus the signal number: SIGINT is 2 and SIGTERM is 15.
    for (const Case c : {Case{"Ctrl-C on the terminal", 130}, Case{"SIGTERM from timeout", 143}}) {
        const auto start = steady_clock::now();
        CtlResult result;
        if (c.status == 130) {
            // With an empty prompt, the Ctrl-C byte is typed 2 seconds after the start, and the
            // terminal turns it into SIGINT for the program.
            result = runOnTerminal(kCtl, run, "", "\x03", seconds(2));
        } else {
            // timeout sends SIGTERM after 2 seconds. With --preserve-status it exits with the
            // program's own status rather than its own 124.
            std::vector<std::string> words = {"--preserve-status", "-s", "TERM", "2", kCtl.string()};
            words.insert(words.end(), run.begin(), run.end());
            result = runProgram("/usr/bin/timeout", words);
        }
        const milliseconds took = since(start);
        EXPECT_EQ(result.status, c.status) << c.how << "\n" << result.out << result.err;
        // The signal comes at about 2 seconds, which leaves roughly a second to withdraw the
        // request and exit, far below the 30 seconds of --timeout.
        EXPECT_LT(took, milliseconds(3500)) << c.how;
        EXPECT_THAT(result.out + result.err, HasSubstr("withdrawn")) << c.how;
        EXPECT_EQ(waitingRequests(), 0) << c.how;
    }
}

// --- A server that answers nothing ---

// Registration 0 on a private server that is frozen (SIGSTOP) once its
// tables are made, registration 1 on the machine's server.
class CtlFrozenServerTest : public ::testing::Test {
  protected:
    // All setup must happen before freeze: both registrations, both table sets and the task on
    // database 1. Once frozen, the private server answers nothing.
    CtlFrozenServerTest() {
        server_.start();
        const std::string path = server_.createDatabase("frozen.fdb");
        folder_.registerDatabase(server_.connectionString(path), server_.user(), server_.password());
        folder_.registerDatabase(db_.connectionString(), FbCredentials::get().user,
                                 FbCredentials::get().password);
        folder_.ok({"db", "create-tables", "0"});
        folder_.ok({"db", "create-tables", "1"});
        folder_.ok({"task", "add", "1", "--name", "Reachable", "--schedule", "interval", "--interval",
                    "00:15", "--active", "--code", "select 1 from rdb$database"});
        server_.freeze();
    }
    // The server is thawed before its member is destroyed, so it is running again when its own
    // destructor runs.
    ~CtlFrozenServerTest() override { server_.thaw(); }

    PrivateServer server_;
    TempDatabase db_;
    CtlFolder folder_;
};

// Each command needs database 0. Agenda reads every registration, 0 among them.
const std::vector<std::vector<std::string>> kCommandsOnDatabaseZero = {
    {"db", "test", "0"}, {"task", "list", "0"}, {"agenda"}, {"task", "run", "0", "1"}, {"log", "0"}};

TEST_F(CtlFrozenServerTest, EveryCommandGivesUpAfterTheConnectTimeout) {
    for (const auto& command : kCommandsOnDatabaseZero) {
        std::vector<std::string> words = command;
        // With a 2-second connect timeout, each command must fail with status 1 within 8 seconds
        // and name database 0 in its error.
        words.insert(words.end(), {"--connect-timeout", "2"});
        const auto start = steady_clock::now();
        const CtlResult result = folder_.run(words);
        const milliseconds took = since(start);
        const std::string line = ::testing::PrintToString(command);
        EXPECT_EQ(result.status, 1) << line << "\n" << result.err;
        EXPECT_LT(took, seconds(8)) << line;
        EXPECT_THAT(result.err, HasSubstr("database 0")) << line;
    }
}

TEST_F(CtlFrozenServerTest, AgendaNamesTheUnreachableDatabaseAndListsTheOthers) {
    // The time-out of the file, as the service reads it.
    const CtlResult result = folder_.run({"agenda", "--hours", "2", "--connect-timeout", "2"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("database 0"));
    // The unreachable database gives status 1, yet the task of the reachable database 1 is still
    // listed.
    EXPECT_THAT(result.out, HasSubstr("Reachable"));
}

TEST_F(CtlFrozenServerTest, CtrlCAndSigtermEndAnyCommandWithinASecond) {
    for (const auto& command : kCommandsOnDatabaseZero) {
        for (const int signalNumber : {SIGINT, SIGTERM}) {
            // No connect timeout is given here, so only the signal can end the command quickly.
            BackgroundProgram program(kCtl, folder_.words(command));
            // The 700 ms wait lets the program start and get stuck on the frozen server before the
            // signal arrives.
            std::this_thread::sleep_for(milliseconds(700));
            const auto start = steady_clock::now();
            program.signal(signalNumber);
            const int status = program.waitForExit(seconds(10));
            const milliseconds took = since(start);
            const std::string line =
                ::testing::PrintToString(command) + " signal " + std::to_string(signalNumber);
            // The signal number plus 128 is the status the program must exit with, within 1.5
            // seconds of the signal.
            EXPECT_EQ(status, 128 + signalNumber) << line << "\n" << program.errorOutput();
            EXPECT_LT(took, milliseconds(1500)) << line;
        }
    }
}

}  // namespace
}  // namespace tavrix::test
