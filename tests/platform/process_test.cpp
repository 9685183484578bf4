#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/system_error.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TProcessRequest Shell(const std::string& script, std::chrono::milliseconds timeout = 5000ms) {
    TProcessRequest request;
    request.Program = "/bin/sh";
    request.Arguments = {"-c", script};
    request.Timeout = timeout;
    return request;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrix-process-XXXXXX").string();
        FPath = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(FPath); }
    const fs::path& Path() const { return FPath; }

  private:
    fs::path FPath;
};

TEST(RunProcessTest, CapturesBothOutputsAndTheExitStatus) {
    const auto result = RunProcess(Shell("echo out; echo err >&2; exit 3"));
    EXPECT_TRUE(result.Finished);
    EXPECT_EQ(result.ExitStatus, 3);
    EXPECT_EQ(result.Output, "out\n");
    EXPECT_EQ(result.ErrorOutput, "err\n");
    EXPECT_FALSE(result.Succeeded());
}

TEST(RunProcessTest, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Far more than a pipe holds, written to both streams in turns.
    const auto result = RunProcess(
        Shell("for i in 1 2 3 4; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done"));
    ASSERT_TRUE(result.Finished);
    EXPECT_EQ(result.Output.size(), 1200000u);
    EXPECT_EQ(result.ErrorOutput.size(), 1200000u);
}

TEST(RunProcessTest, AMissingProgramIsASystemErrorWithItsCode) {
    TProcessRequest request;
    request.Program = "/nonexistent/TavrixSvc";
    try {
        RunProcess(request);
        FAIL() << "no error";
    } catch (const ESystemError& e) {
        EXPECT_EQ(e.Code(), ENOENT);
        EXPECT_STREQ(e.what(), "System Error.  Code: 2.\nNo such file or directory");
    }
    request.Program = "tavrix-no-such-program";
    request.SearchPath = true;
    EXPECT_THROW(RunProcess(request), ESystemError);
}

TEST(RunProcessTest, AProgramPastItsTimeoutIsLeftRunningOrKilledAsAsked) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "left running");
        TempDir dir;
        const auto marker = dir.Path() / "done";
        auto request = Shell("sleep 0.6; echo late; echo done > '" + marker.string() + "'", 150ms);
        request.KillAtTimeout = kill;

        const auto started = std::chrono::steady_clock::now();
        const auto result = RunProcess(request);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_FALSE(result.Finished);
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 550ms);
        EXPECT_FALSE(fs::exists(marker));
        std::this_thread::sleep_for(1200ms);
        // Left running, it also outlives the pipe that no one reads any more.
        EXPECT_EQ(fs::exists(marker), !kill);
    }
}

TEST(RunProcessTest, TheProgramGetsNoDescriptorsAndNoSignalSettingsOfOurs) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

    const auto fds = RunProcess(Shell("ls /proc/self/fd"));
    const auto blocked = RunProcess(Shell("sed -n 's/^SigBlk:\\t//p' /proc/self/status"));
    const auto ignored = RunProcess(Shell("sed -n 's/^SigIgn:\\t//p' /proc/self/status"));

    ::signal(SIGPIPE, oldPipe);
    ::close(57);
    ::close(leaked);
    // ls lists its own directory descriptor besides 0, 1 and 2.
    EXPECT_EQ(fds.Output, "0\n1\n2\n3\n");
    EXPECT_EQ(std::stoull(blocked.Output, nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(ignored.Output, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored.Output;
}

}  // namespace
