/*
 * Tests runProcess through /bin/sh scripts built by shell. It covers captured output on both
 * streams, the exit status, start failures reported as SystemError, time-outs with and without
 * killing, and the descriptors and signal settings the child starts with. TempDir gives a test a
 * fresh directory and removes it when destroyed. Several checks read Linux /proc files or depend
 * on wall-clock timing.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/system_error.h"

namespace tavrix {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the script with /bin/sh -c under the given time-out, which is 5 s unless stated.
ProcessRequest shell(const std::string& script, std::chrono::milliseconds timeout = 5000ms) {
    ProcessRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    request.timeout = timeout;
    return request;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrix-process-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(RunProcessTest, CapturesBothOutputsAndTheExitStatus) {
    const auto result = runProcess(shell("echo out; echo err >&2; exit 3"));
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
    // The script finished, but exit status 3 does not count as success.
    EXPECT_FALSE(result.succeeded());
}

// Each pair writes 300000 bytes to stdout and then 300000 to stderr. A runner that drained only
// one pipe would stall once the other pipe filled.
TEST(RunProcessTest, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Far more than a pipe holds, written to both streams in turns.
    const auto result = runProcess(
        shell("for i in 1 2 3 4; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.output.size(), 1200000u);
    EXPECT_EQ(result.errorOutput.size(), 1200000u);
}

TEST(RunProcessTest, AMissingProgramIsASystemErrorWithItsCode) {
    ProcessRequest request;
    request.program = "/nonexistent/TavrixSvc";
    try {
        runProcess(request);
        FAIL() << "no error";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        // ENOENT is code 2, the code named in the message.
        EXPECT_STREQ(e.what(), "System Error.  Code: 2.\nNo such file or directory");
    }
    // With searchPath set, the bare name is looked up, and a name found nowhere is also a
    // SystemError.
    request.program = "tavrix-no-such-program";
    request.searchPath = true;
    EXPECT_THROW(runProcess(request), SystemError);
}

TEST(RunProcessTest, AProgramPastItsTimeoutIsLeftRunningOrKilledAsAsked) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "left running");
        TempDir dir;
        const auto marker = dir.path() / "done";
        // The script sleeps 0.6 s, well past the 150 ms time-out, and writes the marker only at
        // its end.
        auto request = shell("sleep 0.6; echo late; echo done > '" + marker.string() + "'", 150ms);
        request.killAtTimeout = kill;

        const auto started = std::chrono::steady_clock::now();
        const auto result = runProcess(request);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_FALSE(result.finished);
        EXPECT_GE(took, 150ms);
        // Returning in under 550 ms shows that runProcess returned at the time-out, not when the
        // script ended at about 600 ms.
        EXPECT_LT(took, 550ms);
        EXPECT_FALSE(fs::exists(marker));
        // 1.2 s is enough for the sleep to end, so the marker exists exactly when the child was
        // left running.
        std::this_thread::sleep_for(1200ms);
        // Left running, it also outlives the pipe that no one reads any more.
        EXPECT_EQ(fs::exists(marker), !kill);
    }
}

TEST(RunProcessTest, TheProgramGetsNoDescriptorsAndNoSignalSettingsOfOurs) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // A second copy at a high descriptor number must not be open in the child either.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    // SIGPIPE is ignored here, and the child must not inherit that. The old handler is restored
    // once the three runs are done.
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

    const auto fds = runProcess(shell("ls /proc/self/fd"));
    const auto blocked = runProcess(shell("sed -n 's/^SigBlk:\\t//p' /proc/self/status"));
    const auto ignored = runProcess(shell("sed -n 's/^SigIgn:\\t//p' /proc/self/status"));

    ::signal(SIGPIPE, oldPipe);
    ::close(57);
    ::close(leaked);
    // ls lists its own directory descriptor besides 0, 1 and 2.
    EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
    // SigBlk is a hexadecimal mask, and zero means the child blocks no signal.
    EXPECT_EQ(std::stoull(blocked.output, nullptr, 16), 0u);
    // Bit SIGPIPE - 1 is SIGPIPE's place in the SigIgn mask, and it must be clear.
    EXPECT_EQ(std::stoull(ignored.output, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored.output;
}

}  // namespace

}  // namespace tavrix
