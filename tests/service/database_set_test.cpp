// The database set without a server: loading the registrations, connection
// strings, and the pass loop with a virtual clock.
#include "service/database_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "common/clock.h"
#include "config/cipher_key.h"
#include "config/registration.h"
#include "config/time_of_day.h"
#include "tests/service/service_test_support.h"

namespace tavrix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Drops everything up to the first " - " so that only the message remains; "a - b - c" gives "b -
// c". A line without " - " is returned whole.
std::string messageOf(const std::string& line) {
    const size_t dash = line.find(" - ");
    return dash == std::string::npos ? line : line.substr(dash + 3);
}

std::vector<std::string> messages(const TempLogFile& log) {
    std::vector<std::string> messages;
    for (const std::string& line : log.lines()) messages.push_back(messageOf(line));
    return messages;
}

// Calls value() on both parses, so an unparseable literal throws; use only valid times of day
// here.
TimeInterval window(const char* from, const char* to) {
    return {parseTimeOfDay(from).value(), parseTimeOfDay(to).value()};
}

// Each test gets its own folder from mkdtemp for Tavrix.ini, and the destructor removes it with
// its errors ignored. log collects the lines the code under test writes.
class DatabaseSetTest : public ::testing::Test, protected ExecutorPoolFixture {
  protected:
    DatabaseSetTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-ini-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so pattern holds the real folder name afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;
        ini_ = dir_ + "/Tavrix.ini";
    }
    ~DatabaseSetTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void writeIni(const std::string& text) { std::ofstream(ini_) << text; }
    // Encodes the password with the same cipherKey() the loader uses to decode Options_, so it
    // round-trips to the plain text.
    static std::string stored(const std::string& password) { return encodeStoredPassword(password, cipherKey()); }

    TempLogFile log;
    std::string dir_;
    std::string ini_;
};

TEST(DatabaseSetConnectionString, EveryProtocolNameOfTheFile) {
    struct Case {
        const char* protocol;
        const char* expected;
    };
    // TCP gives "server:path", SPX gives "server@path", NetBEUI and NamedPipe give a UNC form, and
    // Local gives the bare path. Protocol names are matched case-insensitively, and an unknown or
    // empty name gives an empty string.
    const Case cases[] = {
        {"TCP", "srv:C:\\db\\x.fdb"},       {"tcp", "srv:C:\\db\\x.fdb"},
        {"SPX", "srv@C:\\db\\x.fdb"},       {"NetBEUI", "\\\\srv\\C:\\db\\x.fdb"},
        {"NamedPipe", "\\\\srv\\C:\\db\\x.fdb"}, {"NAMEDPIPE", "\\\\srv\\C:\\db\\x.fdb"},
        {"Local", "C:\\db\\x.fdb"},          {"local", "C:\\db\\x.fdb"},
        {"IPX", ""},                         {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DatabaseSet::buildFullPath("srv", c.protocol, "C:\\db\\x.fdb"), c.expected) << c.protocol;
    }
}

TEST_F(DatabaseSetTest, LoadsRegistrationsUpToTheFirstGap) {
    // DBPath_2 is absent, so DBPath_3 is never read: loading ends at the first missing
    // registration number.
    writeIni("[Server]\nServer=fbhost\nProtocol=tcp\n\n[Databases]\n"
             "DBPath_0=/data/a.fdb\nUser_0=SYSDBA\nOptions_0=" + stored("secret") + "\n"
             "WeekDayStart_0_2=08:30\nWeekDayEnd_0_2=17:45\nWeekDayEnd_0_3=bad\n"
             "DBPath_1=alias_b\nUser_1=OTHER\nKeepConnected_1=1\nKeepLogDays_1=30\n"
             "DBPath_3=/data/d.fdb\n");
    DatabaseSet set;
    set.loadData(ini_);

    ASSERT_EQ(set.count(), 2u);
    const DatabaseSettings& first = set.databases(0).dbParams();
    EXPECT_EQ(first.registrationNumber, 0);
    EXPECT_EQ(first.dbPath, "fbhost:/data/a.fdb");
    EXPECT_EQ(first.dbLogin, "SYSDBA");
    EXPECT_EQ(first.dbPass, "secret");
    EXPECT_EQ(first.weekTime[2], window("08:30", "17:45"));
    // Only the end of day 3 is bad, yet the whole day falls back to the default 10:00–19:00, not
    // just its end.
    EXPECT_EQ(first.weekTime[3], window("10:00", "19:00"));  // a value that does not convert
    EXPECT_FALSE(first.keepConnected) << "no key reads as off";
    EXPECT_EQ(first.keepLogDays, 0) << "no key keeps the whole run history";

    const DatabaseSettings& second = set.databases(1).dbParams();
    EXPECT_EQ(second.registrationNumber, 1);
    EXPECT_EQ(second.dbPath, "fbhost:alias_b");
    EXPECT_EQ(second.dbPass, "");
    EXPECT_TRUE(second.keepConnected);
    EXPECT_EQ(second.keepLogDays, 30);
    for (const TimeInterval& day : second.weekTime) EXPECT_EQ(day, window("10:00", "19:00"));

    // loadData stops any databases already loaded before it reads the file, which is why that line
    // comes before the load summary.
    EXPECT_THAT(messages(log), ElementsAre("TDBCollection.StopDatabases finished",
                                           "TDBCollection.LoadData finished, 2 databases loaded"));
}

TEST_F(DatabaseSetTest, MissingFileAndUnknownProtocol) {
    DatabaseSet set;
    // A missing file is not an error; it simply loads no registrations.
    set.loadData(ini_);  // no file at all
    EXPECT_EQ(set.count(), 0u);
    EXPECT_THAT(messages(log).back(), "TDBCollection.LoadData finished, 0 databases loaded");

    writeIni("[Server]\nServer=fbhost\nProtocol=IPX\n[Databases]\nDBPath_0=/data/a.fdb\n");
    set.loadData(ini_);
    ASSERT_EQ(set.count(), 1u);
    // An unknown protocol still loads the registration, but with an empty connection string.
    EXPECT_EQ(set.databases(0).dbParams().dbPath, "");  // its connection fails at each pass
}

TEST_F(DatabaseSetTest, ConnectTimeOutOfTheFileOrFifteenSecondsWithALineForABadValue) {
    const struct {
        const char* line;
        long seconds;
        bool reported;
    } cases[] = {
        {"", 15, false},
        {"ConnectTimeout=5\n", 5, false},
        {"ConnectTimeout= 3600 \n", 3600, false},
        {"ConnectTimeout=0\n", 15, true},
        {"ConnectTimeout=3601\n", 15, true},
        {"ConnectTimeout=10s\n", 15, true},
        {"ConnectTimeout=-2\n", 15, true},
    };
    // The log accumulates across cases, so each case counts only the bad-value lines added since
    // its own start. Values from 1 to 3600 are accepted with surrounding spaces, and 0, 3601, a
    // unit suffix or a negative number each fall back to 15 with one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const char* const badValue = "is not a number of seconds from 1 to 3600; 15 is used";
        const size_t before = log.linesContaining(badValue).size();
        writeIni(std::string("[Server]\nProtocol=Local\n") + c.line + "[Databases]\nDBPath_0=/data/a.fdb\n");
        DatabaseSet set;
        set.loadData(ini_);
        ASSERT_EQ(set.count(), 1u);
        EXPECT_EQ(set.databases(0).dbParams().connectTimeout.count(), c.seconds);
        EXPECT_EQ(log.linesContaining(badValue).size() - before, c.reported ? 1u : 0u)
            << log.contents();
    }
}

// A bad dialect or character set drops only its own registration, not the ones after it:
// registration 3 loads although 2 was refused. The defaults are dialect 1 and NONE, and utf8 is
// read as UTF8.
TEST_F(DatabaseSetTest, DialectAndCharsetReachTheWorkersAndAWrongValueLeavesThatRegistrationOut) {
    writeIni("[Databases]\nDBPath_0=/data/a.fdb\n"
             "DBPath_1=/data/b.fdb\nSqlDialect_1=3\nCharset_1=utf8\n"
             "DBPath_2=/data/c.fdb\nSqlDialect_2=2\n"
             "DBPath_3=/data/d.fdb\nCharset_3=WIN1251\n"
             "DBPath_4=/data/e.fdb\nCharset_4=KOI8R\n");
    DatabaseSet set;
    set.loadData(ini_);
    ASSERT_EQ(set.count(), 3u);
    const struct {
        int registration, dialect;
        const char* charset;
    } served[] = {{0, 1, "NONE"}, {1, 3, "UTF8"}, {3, 1, "WIN1251"}};
    for (size_t i = 0; i < 3; ++i) {
        const DatabaseSettings& params = set.databases(i).dbParams();
        EXPECT_EQ(params.registrationNumber, served[i].registration);
        EXPECT_EQ(params.sqlDialect, served[i].dialect);
        EXPECT_EQ(params.charset, served[i].charset);
    }
    EXPECT_THAT(messages(log),
                ElementsAre("TDBCollection.StopDatabases finished",
                            "Database_2 Load Error: SqlDialect_2: the SQL dialect must be 1 or 3, not \"2\"",
                            "Database_4 Load Error: Charset_4: the character set must be NONE, UTF8 or WIN1251, "
                            "not \"KOI8R\"",
                            "TDBCollection.LoadData finished, 3 databases loaded"));
    set.stopDatabases();
}

// Options_4 has no DBPath_4 before it, so the gap at 3 ends loading first and that value is never
// decoded or reported.
TEST_F(DatabaseSetTest, AnUndecodablePasswordLeavesThatRegistrationOutWithALine) {
    // A stray undecodable Options_ past the end of the list is no registration.
    writeIni("[Databases]\nDBPath_0=/data/a.fdb\nDBPath_1=/data/b.fdb\nOptions_1=A\nDBPath_2=/data/c.fdb\n"
             "Options_4=A\n");
    DatabaseSet set;
    set.loadData(ini_);
    ASSERT_EQ(set.count(), 2u);
    EXPECT_EQ(set.databases(0).dbParams().registrationNumber, 0);
    EXPECT_EQ(set.databases(1).dbParams().registrationNumber, 2);
    // Without a [Server] section the path takes the colon form with an empty server name.
    EXPECT_EQ(set.databases(1).dbParams().dbPath, ":/data/c.fdb");  // no server named
    const auto lines = messages(log);
    ASSERT_EQ(lines.size(), 3u) << log.contents();
    EXPECT_EQ(lines[0], "TDBCollection.StopDatabases finished");
    EXPECT_THAT(lines[1],
                ::testing::StartsWith("Database_1 Load Error: The stored password Options_1 cannot be decoded"));
    EXPECT_EQ(lines[2], "TDBCollection.LoadData finished, 2 databases loaded");

    set.stopDatabases();
    // stopDatabases also empties the set.
    EXPECT_EQ(set.count(), 0u);
}

// The passes a set has made, recorded from the pass threads.
class PassLog {
  public:
    // Records a pass of the registration at the clock's time; how many of
    // its passes came before.
    size_t record(int registrationNumber) {
        std::lock_guard lock(mutex_);
        passes_.push_back({registrationNumber, Clock::current().now()});
        // Returns the index of this pass among the registration's passes, so 0 marks its first
        // pass. The lock covers both the append and the count.
        return timesOfLocked(registrationNumber).size() - 1;
    }
    // The times of the registration's passes, in their order.
    std::vector<DateTime> timesOf(int registrationNumber) {
        std::lock_guard lock(mutex_);
        return timesOfLocked(registrationNumber);
    }

  private:
    struct Pass {
        int registrationNumber;
        DateTime time;
    };
    // Callers must hold mutex_; record() and timesOf() both take it before calling this.
    std::vector<DateTime> timesOfLocked(int registrationNumber) const {
        std::vector<DateTime> times;
        for (const Pass& pass : passes_)
            if (pass.registrationNumber == registrationNumber) times.push_back(pass.time);
        return times;
    }

    std::mutex mutex_;
    std::vector<Pass> passes_;
};

// Records every pass; the passes of registration 0 fail.
class RecordingSet : public DatabaseSet {
  public:
    PassLog log;

  protected:
    void checkDatabase(DatabaseWorker& database) override {
        log.record(database.dbParams().registrationNumber);
        // The exception must reach the set's error handling as a Check Error and must not stop
        // later passes of any registration.
        if (database.dbParams().registrationNumber == 0) throw std::runtime_error("the server went away");
    }
};

// Monday noon, where the pass loop's stepping clock starts.
const DateTime kPassClockStart = DateTime::fromDate(2025, 3, 3) + DateTime::kOneHour * 12;

// A clock whose time moves only by the sleeps of the one thread that sleeps
// on it, each taking exactly its duration: the rounds of the loop can be
// counted in its time.
class SteppingClock final : public Clock {
  public:
    // Time is stored as days in an atomic double, so now() and sleepFor() can run from different
    // threads.
    explicit SteppingClock(DateTime start) : now_(start.days()) {}
    DateTime now() override { return DateTime(now_.load()); }
    void sleepFor(std::chrono::milliseconds duration) override {
        double expected = now_.load();
        // The compare-exchange loop adds the duration in days, at 86,400,000 ms per day; 1000 ms
        // adds 1/86400 of a day, which is one second.
        while (!now_.compare_exchange_weak(expected, expected + duration.count() / 86400000.0)) {
        }
        // A short real pause lets the pass threads run without the loop spinning flat out.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

  private:
    std::atomic<double> now_;
};

// The pass of registration 0 is slow: it waits (at most five seconds) for
// the pass of registration 1 to have been made.
class SlowFirstDatabaseSet : public DatabaseSet {
  public:
    std::atomic<bool> secondPassed{false};
    std::atomic<bool> firstSawSecond{false};
    std::atomic<int> passes{0};

  protected:
    void checkDatabase(DatabaseWorker& database) override {
        if (database.dbParams().registrationNumber == 1) secondPassed = true;
        if (database.dbParams().registrationNumber == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Registration 0 polls for up to five real seconds. firstSawSecond comes out true only
            // if registration 1's pass ran while this one was still in progress.
            while (!secondPassed && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            firstSawSecond = secondPassed.load();
        }
        ++passes;
    }
};

TEST_F(DatabaseSetTest, ADatabaseSlowToPassHoldsUpNoOtherPass) {
    writeIni("[Databases]\nDBPath_0=/data/slow.fdb\nDBPath_1=/data/b.fdb\n");
    SlowFirstDatabaseSet set;
    set.loadData(ini_);
    set.start();
    ASSERT_TRUE(waitUntil([&] { return set.passes == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(set.firstSawSecond) << "the second database waited for the first one's pass";
    set.stopDatabases();
}

// The first pass of registration 0 hangs until released (at most twenty
// seconds); every pass is recorded.
class HangingFirstPassSet : public DatabaseSet {
  public:
    HangingFirstPassSet() : DatabaseSet(std::chrono::milliseconds(50)) {}
    std::atomic<bool> released{false};
    PassLog log;

  protected:
    void checkDatabase(DatabaseWorker& database) override {
        const int n = database.dbParams().registrationNumber;
        // Only registration 0's first recorded pass hangs; its later passes and all passes of
        // registration 1 return at once.
        const bool first = log.record(n) == 0 && n == 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The real-time deadline bounds the hang, so a failing test cannot block forever.
        while (first && !released && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST_F(DatabaseSetTest, APassThatHangsHoldsUpNoLaterPassOfTheOthersAndItsOwnAreLeftOutUntilItEnds) {
    writeIni("[Databases]\nDBPath_0=/data/hangs.fdb\nDBPath_1=/data/b.fdb\n");
    SteppingClock clock(kPassClockStart);
    const ScopedClock useClock(clock);
    HangingFirstPassSet set;
    set.loadData(ini_);
    set.start();
    const auto passesOf = [&](int registrationNumber) { return set.log.timesOf(registrationNumber); };
    ASSERT_TRUE(waitUntil([&] { return passesOf(1).size() >= 3; }, std::chrono::seconds(10)))
        << "the other database's passes waited for the hanging one";
    // A registration whose pass is still running gets no further pass.
    EXPECT_EQ(passesOf(0).size(), 1u) << "no second pass while the first is under way";
    const std::vector<DateTime> others = passesOf(1);
    for (size_t i = 1; i < others.size(); ++i)
        EXPECT_NEAR((others[i] - others[i - 1]) / DateTime::kOneSecond, 61.0, 0.001);

    set.released = true;
    ASSERT_TRUE(waitUntil([&] { return passesOf(0).size() >= 2; }, std::chrono::seconds(10)))
        << "its passes come again once it has ended";
    set.stopDatabases();
}

TEST_F(DatabaseSetTest, PassesComeAtOnceThenEvery61RoundsAndSurviveAFailingDatabase) {
    writeIni("[Databases]\nDBPath_0=/data/a.fdb\nDBPath_1=/data/b.fdb\n");
    const DateTime start = kPassClockStart;
    SteppingClock clock(start);
    const ScopedClock useClock(clock);
    {
        // The set lives in an inner block so that it is destroyed while the stepping clock is
        // still current.
        RecordingSet set;
        set.loadData(ini_);
        set.start();
        const auto passesOf = [&](int registrationNumber) { return set.log.timesOf(registrationNumber); };
        ASSERT_TRUE(waitUntil([&] { return passesOf(1).size() >= 3; }, std::chrono::seconds(20)));
        // Stops the pass threads so the recorded times no longer change while they are checked.
        set.stopDatabases();

        for (int registrationNumber : {0, 1}) {
            const std::vector<DateTime> times = passesOf(registrationNumber);
            ASSERT_GE(times.size(), 3u) << registrationNumber;
            // No sleep comes before the first pass, so it falls exactly at the clock's start.
            EXPECT_EQ(times[0], start) << registrationNumber;  // the first pass at once
            for (size_t i = 1; i < times.size(); ++i) {
                EXPECT_NEAR((times[i] - times[i - 1]) / DateTime::kOneSecond, 61.0, 0.001)
                    << registrationNumber;
            }
        }
    }
    // Each failing pass logs its exception message as a Check Error, and there were at least three
    // passes of registration 0.
    const auto errors = log.linesContaining("Database_0 Check Error: the server went away");
    EXPECT_GE(errors.size(), 3u);
    // The failure of registration 0 must not show up as errors for registration 1.
    EXPECT_TRUE(log.linesContaining("Database_1 Check Error").empty());
}

}  // namespace
}  // namespace tavrix::test
