#include "service/service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/service/service_test_support.h"
#include "tests/service/virtual_clock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tavrix {

namespace {

// glibc's newlocale keeps the LOCPATH list it read and never frees it: not
// ours to fix, so the leak checker looks away while the test builds a
// locale from a folder of its own.
void reloadLogLocaleFromLocPath() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    reloadLogLocale();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

}  // namespace

using tavrix::test::TempLogFile;
using tavrix::test::VirtualClock;

namespace {

const DateTime kFifthOfMarch = DateTime::fromParts({2024, 3, 5, 14, 7, 9, 400});

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// LC_ALL=C for the time stamps of the entries, "03/05/24 14:07:09".
class CStamps {
  public:
    CStamps() : all_("LC_ALL", "C") { reloadLogLocale(); }

  private:
    ScopedEnv all_;
};

// Standard error of the process goes to a temporary file for the lifetime of
// the object.
class CapturedStderr {
  public:
    explicit CapturedStderr(const std::string& fileName) : fileName_(fileName) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Puts standard error back and returns what was written to it.
    std::string text() {
        restore();
        std::ifstream in(fileName_, std::ios::binary);
        std::stringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string fileName_;
    int saved_ = -1;
};

std::string readFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The lines of the log and of its older generations, oldest first.
std::vector<std::string> linesOfAllGenerations(const std::string& fileName) {
    std::vector<std::string> lines;
    for (int generation = kLogGenerations; generation >= 0; --generation) {
        std::istringstream in(readFile(generation ? logGenerationName(fileName, generation) : fileName));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// Compiles a locale from the system's sources into dir; false when the tools
// or sources are missing.
bool compileLocale(const std::string& dir, const std::string& source, const std::string& name) {
    if (std::filesystem::exists(dir + "/" + name + "/LC_TIME")) return true;
    const std::string command =
        "localedef -i " + source + " -f UTF-8 '" + dir + "/" + name + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(dir + "/" + name);
}

}  // namespace

TEST(ServiceLog, AnEntryIsTheLocalDateAndTimeOfTheLocaleThenTheMessage) {
    {
        CStamps stamps;
        EXPECT_EQ(formatLogEntry(kFifthOfMarch, "Service Started"), "03/05/24 14:07:09 - Service Started");
    }

    // A region with the short date dd.MM.yyyy and the long time HH:mm:ss.
    const std::string dir = (std::filesystem::temp_directory_path() / "tavrix-locales").string();
    std::filesystem::create_directories(dir);
    if (!compileLocale(dir, "de_DE", "de_DE.UTF-8")) GTEST_SKIP() << "localedef or its sources are missing";
    ScopedEnv path("LOCPATH", dir);
    ScopedEnv all("LC_ALL", "");
    ScopedEnv time("LC_TIME", "de_DE.UTF-8");
    // The locale is built once: a change of the environment shows only when it is built again.
    EXPECT_EQ(formatLogEntry(kFifthOfMarch, "Service Started"), "03/05/24 14:07:09 - Service Started");
    reloadLogLocaleFromLocPath();
    EXPECT_EQ(formatLogEntry(kFifthOfMarch, "Service Started"), "05.03.2024 14:07:09 - Service Started");
}

TEST(ServiceLog, WriteLogAppendsOneLineStampedByTheClockAndRecreatesADeletedFile) {
    CStamps stamps;
    VirtualClock clock(kFifthOfMarch, 0);
    ScopedClock scoped(clock);
    TempLogFile log;

    EXPECT_TRUE(writeLog("first"));
    // Messages are written as they come, Cyrillic text and the callers' own line end included.
    EXPECT_TRUE(writeLog("TBGTask_0-7. Ошибка при записи в QLog boom\n\r"));
    EXPECT_EQ(log.contents(),
              "03/05/24 14:07:09 - first\n"
              "03/05/24 14:07:09 - TBGTask_0-7. Ошибка при записи в QLog boom\n\r\n");

    std::filesystem::remove(log.path());
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(writeLog("again"));
    EXPECT_EQ(log.contents(), "03/05/24 14:07:11 - again\n");
}

TEST(ServiceLog, AFileThatCannotBeWrittenMakesWriteLogReturnFalse) {
    TempLogFile log;
    for (const std::string& unwritable :
         {log.path() + ".d/", std::string("/nonexistent-dir/TavrixLog.txt")}) {
        std::filesystem::create_directories(log.path() + ".d");
        setLogFileName(unwritable);
        EXPECT_FALSE(writeLog("lost")) << unwritable;
    }
}

TEST(ServiceLog, TwoThreadsWritingAtOnceProduceWholeLines) {
    TempLogFile log;
    constexpr int kLines = 400;
    auto writer = [](char mark) {
        for (int i = 0; i < kLines; ++i)
            writeLog(std::string(1, mark) + std::to_string(i) + std::string(3000, mark));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u * kLines);
    auto isWhole = [](const std::string& line) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) return false;
        const std::string message = line.substr(dash + 3);
        const char mark = message[0];
        size_t i = 1;
        while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) ++i;
        return (mark == 'a' || mark == 'b') && i > 1 && message.substr(i) == std::string(3000, mark);
    };
    for (const std::string& line : lines) ASSERT_TRUE(isWhole(line)) << line.substr(0, 80);
}

TEST(ServiceLog, EveryEntryGoesToStandardErrorWithThePriorityOfItsSeverity) {
    CStamps stamps;
    VirtualClock clock(kFifthOfMarch, 0);
    ScopedClock scoped(clock);
    TempLogFile log;
    const struct {
        std::string message;
        LogSeverity severity;
        std::string journal;
    } cases[] = {
        {"Service Started", LogSeverity::Info, "<6>03/05/24 14:07:09 - Service Started\n"},
        {"Database_1 Start Error: unavailable database", LogSeverity::Error,
         "<3>03/05/24 14:07:09 - Database_1 Start Error: unavailable database\n"},
        // Every line of a message carries the priority; empty ones are left out.
        // Line breaks inside a message are escaped; only the callers' own end breaks the line.
        {"TBGTask_0-7. Ошибка при записи в QLog boom\n\rdetail\n\r", LogSeverity::Error,
         "<3>03/05/24 14:07:09 - TBGTask_0-7. Ошибка при записи в QLog boom\\n\\rdetail\n"},
    };
    for (const auto& c : cases) {
        CapturedStderr captured(log.path() + ".stderr");
        EXPECT_TRUE(writeLog(c.message, c.severity));
        EXPECT_EQ(captured.text(), c.journal) << c.message;
    }
    // The file keeps its lines as they were, without priorities.
    EXPECT_EQ(log.contents(),
              "03/05/24 14:07:09 - Service Started\n"
              "03/05/24 14:07:09 - Database_1 Start Error: unavailable database\n"
              "03/05/24 14:07:09 - TBGTask_0-7. Ошибка при записи в QLog boom\\n\\rdetail\n\r\n");
}

// Text that a message carries from outside (a task's SMTP server, a server's
// answer) cannot start a line of its own nor send a terminal its sequences.
TEST(ServiceLog, ControlCharactersOfAMessageAreEscapedSoAnEntryStaysOneLine) {
    const struct {
        std::string message;
        std::string logged;
    } cases[] = {
        {"plain text, Кириллица", "plain text, Кириллица"},
        {"SMTP server mail.example\r\n03/05/24 14:07:09 - Service Stopped",
         "SMTP server mail.example\\r\\n03/05/24 14:07:09 - Service Stopped"},
        {"a\tb\x1b[31mred\x7f\x01", "a\\tb\\x1b[31mred\\x7f\\x01"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        // The callers' own line end, at the very end only, stays.
        {"Error reading NEXT_TIME boom\n\r", "Error reading NEXT_TIME boom\n\r"},
        {"boom\r\n", "boom\\r\\n"},
        {"\n\r\n\r", "\\n\\r\n\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLogMessage(c.message), c.logged) << c.message;

    TempLogFile log;
    EXPECT_TRUE(writeLog("TBGTask_0-7. SMTP server evil\r\n01/01/24 00:00:00 - forged"));
    EXPECT_EQ(log.lines().size(), 1u);
}

// Root's service in the foreground writes its log beside the program or in
// the log folder, where the service account may write: a link planted there
// is not followed, a file that is not the running user's is not appended to,
// and a new file is readable by owner and group only.
TEST(ServiceLog, APlantedLinkOrAnotherUsersFileIsNotWrittenAndANewFileIs0640) {
    TempLogFile log;
    const std::string target = log.path() + ".target";
    std::ofstream(target) << "root only\n";
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_symlink(target, log.path());
    {
        CapturedStderr captured(log.path() + ".stderr");
        EXPECT_FALSE(writeLog("through the link"));
        EXPECT_NE(captured.text().find("is not written to: it is a symbolic link"), std::string::npos)
            << captured.text();
    }
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "root only\n");

    std::filesystem::remove(log.path());
    ASSERT_EQ(::mkfifo(log.path().c_str(), 0600), 0);
    EXPECT_FALSE(writeLog("into a FIFO"));  // at once, not waiting for a reader
    std::filesystem::remove(log.path());

    EXPECT_TRUE(writeLog("fresh"));
    struct stat status {};
    ASSERT_EQ(::stat(log.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(log.path().c_str(), 65534, 65534), 0);
        CapturedStderr captured(log.path() + ".stderr");
        EXPECT_FALSE(writeLog("into another user's file"));
        EXPECT_NE(captured.text().find("it belongs to another user"), std::string::npos) << captured.text();
    }
}

TEST(ServiceLog, AnEntryThatCannotBeWrittenToTheFileStillReachesStandardError) {
    TempLogFile log;
    setLogFileName("/nonexistent-dir/TavrixLog.txt");
    CapturedStderr captured(log.path() + ".stderr");
    EXPECT_FALSE(writeLog("Service Stopped"));
    EXPECT_NE(captured.text().find(" - Service Stopped\n"), std::string::npos);
}

TEST(ServiceLog, OlderGenerationsAreNumberedBeforeTheExtension) {
    const struct {
        std::string fileName;
        int generation;
        std::string expected;
    } cases[] = {
        {"/opt/tavrix/TavrixLog.txt", 1, "/opt/tavrix/TavrixLog.1.txt"},
        {"TavrixLog.txt", 3, "TavrixLog.3.txt"},
        {"/var/log/tavrix/service", 2, "/var/log/tavrix/service.2"},
        {"/var/log.d/service", 1, "/var/log.d/service.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(logGenerationName(c.fileName, c.generation), c.expected);
}

TEST(ServiceLog, TheSizeLimitIsTenMegabytesUnlessTheEnvironmentSetsAnother) {
    const struct {
        const char* value;
        std::uintmax_t limit;
    } cases[] = {
        {nullptr, 10u * 1024 * 1024}, {"", 10u * 1024 * 1024}, {"65536", 65536},
        {"0", 10u * 1024 * 1024},     {"-5", 10u * 1024 * 1024}, {"64k", 10u * 1024 * 1024},
    };
    const ScopedEnv restored(kLogMaxSizeVariable, "");
    for (const auto& c : cases) {
        std::optional<ScopedEnv> env;
        if (c.value) env.emplace(kLogMaxSizeVariable, c.value);
        else unsetenv(kLogMaxSizeVariable);
        setLogMaxSize(0);
        EXPECT_EQ(logMaxSize(), c.limit) << (c.value ? c.value : "(unset)");
    }
    setLogMaxSize(4096);
    EXPECT_EQ(logMaxSize(), 4096u);
    setLogMaxSize(0);
}

TEST(ServiceLog, AFileThatWouldPassTheLimitIsSetAsideAndTheOldestGenerationDropped) {
    CStamps stamps;
    VirtualClock clock(kFifthOfMarch, 0);
    ScopedClock scoped(clock);
    TempLogFile log;
    // Every entry is "03/05/24 14:07:09 - line NN\n", 28 bytes: three fit in a file.
    setLogMaxSize(3 * 28);
    for (int i = 10; i < 25; ++i) writeLog("line " + std::to_string(i));
    setLogMaxSize(0);
    auto entries = [](int first, int last) {
        std::string text;
        for (int i = first; i <= last; ++i) text += "03/05/24 14:07:09 - line " + std::to_string(i) + "\n";
        return text;
    };
    EXPECT_EQ(log.contents(), entries(22, 24));
    EXPECT_EQ(readFile(logGenerationName(log.path(), 1)), entries(19, 21));
    EXPECT_EQ(readFile(logGenerationName(log.path(), 2)), entries(16, 18));
    EXPECT_EQ(readFile(logGenerationName(log.path(), 3)), entries(13, 15));
    EXPECT_FALSE(std::filesystem::exists(logGenerationName(log.path(), 4)));
}

TEST(ServiceLog, ManyThreadsWritingAcrossSetAsidesLoseAndSplitNoLine) {
    CStamps stamps;
    TempLogFile log;
    // Entries of 121 bytes (a 20-byte stamp, 100 bytes of message, the line
    // end), 135 to a file of 16 KiB: 480 entries fill three files and part
    // of a fourth, so that every entry stays in one of the generations kept.
    constexpr int kThreads = 8, kLines = 60;
    setLogMaxSize(16384);
    auto writer = [](int thread) {
        for (int i = 0; i < kLines; ++i) {
            std::string message = "t" + std::to_string(thread) + " n" + std::to_string(i) + " ";
            writeLog(message + std::string(100 - message.size(), 'x'));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
    for (auto& thread : threads) thread.join();
    setLogMaxSize(0);

    ASSERT_TRUE(std::filesystem::exists(logGenerationName(log.path(), kLogGenerations)));
    for (int generation = 1; generation <= kLogGenerations; ++generation)
        EXPECT_LE(std::filesystem::file_size(logGenerationName(log.path(), generation)), 16384u);
    std::map<std::string, int> seen;
    for (const std::string& line : linesOfAllGenerations(log.path())) {
        ASSERT_EQ(line.size(), 120u) << line;
        ASSERT_EQ(line.substr(17, 3), " - ") << line;
        ++seen[line.substr(20, line.find(' ', line.find(' ', 20) + 1) - 20)];
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
    // Each thread's entries are in the order it wrote them.
    std::map<std::string, int> next;
    for (const std::string& line : linesOfAllGenerations(log.path())) {
        const size_t space = line.find(' ', 20);
        const std::string thread = line.substr(20, space - 20);
        const int number = std::stoi(line.substr(space + 2));
        EXPECT_EQ(number, next[thread]++) << line;
    }
}

TEST(ServiceLog, TheDefaultFileIsTavrixLogBesideTheProgram) {
    setLogFileName("");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(logFileName(), exe.substr(0, exe.rfind('/') + 1) + "TavrixLog.txt");
}

}  // namespace tavrix
