#include "service/service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tests/service/service_test_support.h"
#include "tests/service/virtual_clock.h"

namespace tavrix {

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
        ScopedEnv all("LC_ALL", "C");
        EXPECT_EQ(formatLogEntry(kFifthOfMarch, "Service Started"), "03/05/24 14:07:09 - Service Started");
    }

    // A region with the short date dd.MM.yyyy and the long time HH:mm:ss.
    const std::string dir = (std::filesystem::temp_directory_path() / "tavrix-locales").string();
    std::filesystem::create_directories(dir);
    if (!compileLocale(dir, "de_DE", "de_DE.UTF-8")) GTEST_SKIP() << "localedef or its sources are missing";
    ScopedEnv path("LOCPATH", dir);
    ScopedEnv all("LC_ALL", "");
    ScopedEnv time("LC_TIME", "de_DE.UTF-8");
    EXPECT_EQ(formatLogEntry(kFifthOfMarch, "Service Started"), "05.03.2024 14:07:09 - Service Started");
}

TEST(ServiceLog, WriteLogAppendsOneLineStampedByTheClockAndRecreatesADeletedFile) {
    ScopedEnv all("LC_ALL", "C");
    VirtualClock clock(kFifthOfMarch, 0);
    ScopedClock scoped(clock);
    TempLogFile log;

    EXPECT_TRUE(writeLog("first"));
    // Messages are written as they come, Cyrillic text and line breaks included.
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

TEST(ServiceLog, TheDefaultFileIsTavrixLogBesideTheProgram) {
    setLogFileName("");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(logFileName(), exe.substr(0, exe.rfind('/') + 1) + "TavrixLog.txt");
}

}  // namespace tavrix
