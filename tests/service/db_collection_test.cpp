// The database set without a server: loading the registrations, connection
// strings, and the pass loop with a virtual clock.
#include "service/db_collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "common/clock.h"
#include "config/key1.h"
#include "config/registration.h"
#include "config/time_of_day.h"
#include "tests/service/service_test_support.h"

namespace tavrix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string MessageOf(const std::string& line) {
    const size_t dash = line.find(" - ");
    return dash == std::string::npos ? line : line.substr(dash + 3);
}

// Reduces each line of the temporary log to its message part, so assertions can compare exact
// messages whatever the line prefix holds.
std::vector<std::string> Messages(const TempLogFile& log) {
    std::vector<std::string> messages;
    for (const std::string& line : log.lines()) messages.push_back(MessageOf(line));
    return messages;
}

// Both strings must parse as times of day: value() on an empty optional throws, so only
// well-formed literals belong here.
TTimeInterval Window(const char* from, const char* to) {
    return {ParseTimeOfDay(from).value(), ParseTimeOfDay(to).value()};
}

// Each test gets its own temporary folder with a Tavrix.ini path in it, and a TempLogFile that
// collects what the service logs during the test.
class DBCollectionTest : public ::testing::Test, protected MainThreadFixture {
  protected:
    DBCollectionTest() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's
        // writable buffer; on failure the constructor throws and the test does not run.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-ini-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;
        ini_ = dir_ + "/Tavrix.ini";
    }
    ~DBCollectionTest() override {
        // The error_code overload keeps the destructor from throwing when the folder cannot be
        // removed.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // LoadData reads it; each call replaces the whole file.
    void WriteIni(const std::string& text) { std::ofstream(ini_) << text; }
    // Produces the stored form that LoadData decodes from an Options_N key, using the same Key1().
    static std::string Stored(const std::string& password) { return EncodeStoredPassword(password, Key1()); }

    TempLogFile log;
    std::string dir_;
    std::string ini_;
};

// TCP joins server and path with ":", SPX with "@", NetBEUI and NamedPipe give a UNC-style
// "\\server\path", Local gives the bare path; protocol names match in any letter case, and an
// unknown or empty protocol gives an empty string.
TEST(DBCollectionBuildFullPath, EveryProtocolNameOfTheFile) {
    struct Case {
        const char* protocol;
        const char* expected;
    };
    const Case cases[] = {
        {"TCP", "srv:C:\\db\\x.fdb"},       {"tcp", "srv:C:\\db\\x.fdb"},
        {"SPX", "srv@C:\\db\\x.fdb"},       {"NetBEUI", "\\\\srv\\C:\\db\\x.fdb"},
        {"NamedPipe", "\\\\srv\\C:\\db\\x.fdb"}, {"NAMEDPIPE", "\\\\srv\\C:\\db\\x.fdb"},
        {"Local", "C:\\db\\x.fdb"},          {"local", "C:\\db\\x.fdb"},
        {"IPX", ""},                         {"", ""},
    };
    for (const Case& c : cases) {
        // The protocol is streamed into the failure message so a failing row can be told apart.
        EXPECT_EQ(TDBCollection::BuildFullPath("srv", c.protocol, "C:\\db\\x.fdb"), c.expected) << c.protocol;
    }
}

TEST_F(DBCollectionTest, LoadsRegistrationsUpToTheFirstGap) {
    // Registrations 0 and 1 exist and 2 is missing, so DBPath_3 must never be read; day 3 gets an
    // end value that does not parse.
    WriteIni("[Server]\nServer=fbhost\nProtocol=tcp\n\n[Databases]\n"
             "DBPath_0=/data/a.fdb\nUser_0=SYSDBA\nOptions_0=" + Stored("secret") + "\n"
             "WeekDayStart_0_2=08:30\nWeekDayEnd_0_2=17:45\nWeekDayEnd_0_3=bad\n"
             "DBPath_1=alias_b\nUser_1=OTHER\n"
             "DBPath_3=/data/d.fdb\n");
    TDBCollection set;
    set.LoadData(ini_);

    // Two databases, not three: loading stops at index 2, the first index without a DBPath.
    ASSERT_EQ(set.Count(), 2u);
    const TShdParams& first = set.Databases(0).DBParams();
    EXPECT_EQ(first.BaseID, 0);
    // The [Server] section's host and protocol are joined to each DBPath as BuildFullPath does:
    // "fbhost" + ":" + "/data/a.fdb".
    EXPECT_EQ(first.DBPath, "fbhost:/data/a.fdb");
    EXPECT_EQ(first.DBLogin, "SYSDBA");
    // The stored Options_0 value decodes back to the plain password.
    EXPECT_EQ(first.DBPass, "secret");
    // A day with both a valid start and a valid end takes exactly that window.
    EXPECT_EQ(first.WeekTime[2], Window("08:30", "17:45"));
    EXPECT_EQ(first.WeekTime[3], Window("10:00", "19:00"));  // a value that does not convert

    const TShdParams& second = set.Databases(1).DBParams();
    EXPECT_EQ(second.BaseID, 1);
    EXPECT_EQ(second.DBPath, "fbhost:alias_b");
    // A registration without an Options key loads with an empty password rather than failing.
    EXPECT_EQ(second.DBPass, "");
    // With no WeekDay keys at all, every day keeps the default 10:00 to 19:00 window.
    for (const TTimeInterval& day : second.WeekTime) EXPECT_EQ(day, Window("10:00", "19:00"));

    // LoadData first stops whatever databases the set already holds, then logs how many it loaded.
    EXPECT_THAT(Messages(log), ElementsAre("TDBCollection.StopDatabases finished",
                                           "TDBCollection.LoadData finished, 2 databases loaded"));
}

TEST_F(DBCollectionTest, MissingFileAndUnknownProtocol) {
    TDBCollection set;
    set.LoadData(ini_);  // no file at all
    // A missing file is not an error: nothing loads, but the finished line is still logged with a
    // count of 0.
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_THAT(Messages(log).back(), "TDBCollection.LoadData finished, 0 databases loaded");

    // The same set loads again; an unknown protocol still registers the database, only with an
    // empty path.
    WriteIni("[Server]\nServer=fbhost\nProtocol=IPX\n[Databases]\nDBPath_0=/data/a.fdb\n");
    set.LoadData(ini_);
    ASSERT_EQ(set.Count(), 1u);
    EXPECT_EQ(set.Databases(0).DBParams().DBPath, "");  // its connection fails at each pass
}

TEST_F(DBCollectionTest, UndecodablePasswordFailsTheLoadAndKeepsTheWorkersBeforeIt) {
    // "A" cannot be decoded as a stored password, and registration 2 comes after the failing one.
    WriteIni("[Databases]\nDBPath_0=/data/a.fdb\nDBPath_1=/data/b.fdb\nOptions_1=A\nDBPath_2=/data/c.fdb\n");
    TDBCollection set;
    try {
        set.LoadData(ini_);
        FAIL() << "LoadData succeeded";
    } catch (const std::exception& e) {
        // The exception names the key that failed to decode.
        EXPECT_THAT(e.what(), HasSubstr("Options_1"));
    }
    // Registration 0, loaded before the failure, stays in the set, and the finished line is never
    // logged.
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_TRUE(log.linesContaining("LoadData finished").empty());

    set.StopDatabases();
    EXPECT_EQ(set.Count(), 0u);
}

// Records every pass; the passes of registration 0 fail.
class RecordingSet : public TDBCollection {
  public:
    // A registration's ID and the clock's time when its check ran.
    struct Pass {
        int BaseID;
        DateTime Time;
    };
    // Returns a copy under the lock, because worker threads append while the test thread reads.
    std::vector<Pass> Passes() {
        std::lock_guard lock(FMutex);
        return FPasses;
    }

  protected:
    // Records the pass under the lock before throwing for registration 0, so failing passes are
    // counted too and the loop's error handling is exercised.
    void CheckDatabase(TShdDatabase& database) override {
        {
            std::lock_guard lock(FMutex);
            FPasses.push_back({database.DBParams().BaseID, Clock::current().now()});
        }
        if (database.DBParams().BaseID == 0) throw std::runtime_error("the server went away");
    }

  private:
    std::mutex FMutex;
    std::vector<Pass> FPasses;
};

// A clock whose time moves only by the sleeps of the one thread that sleeps
// on it, each taking exactly its duration: the rounds of the loop can be
// counted in its time.
class SteppingClock final : public Clock {
  public:
    // The time is kept as a count of days in an atomic double, so now() can be read from other
    // threads while one thread sleeps.
    explicit SteppingClock(DateTime start) : FNow(start.days()) {}
    DateTime now() override { return DateTime(FNow.load()); }
    void sleepFor(std::chrono::milliseconds duration) override {
        // Adds the duration in days with a compare-exchange loop that retries if the value changed
        // meanwhile: 61000 ms adds 61000 / 86400000, about 0.000706 days. The brief real sleep
        // afterwards lets other threads run while virtual minutes pass in real microseconds.
        double expected = FNow.load();
        while (!FNow.compare_exchange_weak(expected, expected + duration.count() / 86400000.0)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

  private:
    std::atomic<double> FNow;
};

TEST_F(DBCollectionTest, PassesComeAtOnceThenEvery61RoundsAndSurviveAFailingDatabase) {
    WriteIni("[Databases]\nDBPath_0=/data/a.fdb\nDBPath_1=/data/b.fdb\n");
    // A fixed start at 12:00, so the expected first pass time is known exactly.
    const DateTime start = DateTime::fromDate(2025, 3, 3) + DateTime::kOneHour * 12;
    SteppingClock clock(start);
    const ScopedClock useClock(clock);
    {
        RecordingSet set;
        set.LoadData(ini_);
        set.Execute();
        const auto passesOf = [&](int baseId) {
            std::vector<DateTime> times;
            for (const RecordingSet::Pass& pass : set.Passes())
                if (pass.BaseID == baseId) times.push_back(pass.Time);
            return times;
        };
        // Real time bounds the wait at 20 s, while the virtual clock moves only through the loop's
        // own sleeps; the set is stopped before the pass times are read.
        ASSERT_TRUE(PumpUntil([&] { return passesOf(1).size() >= 3; }, std::chrono::seconds(20)));
        set.StopDatabases();

        for (int baseId : {0, 1}) {
            const std::vector<DateTime> times = passesOf(baseId);
            ASSERT_GE(times.size(), 3u) << baseId;
            EXPECT_EQ(times[0], start) << baseId;  // the first pass at once
            for (size_t i = 1; i < times.size(); ++i) {
                // Subtracting two DateTimes and dividing by kOneSecond gives seconds; consecutive
                // passes must be 61 s of virtual time apart, with 0.001 s allowed for rounding of
                // the fractional days.
                EXPECT_NEAR((times[i] - times[i - 1]) / DateTime::kOneSecond, 61.0, 0.001) << baseId;
            }
        }
    }
    // The set has been destroyed by now; each failing pass of registration 0 is logged with its
    // index and the exception's text, and the healthy registration logs no error.
    const auto errors = log.linesContaining("Database_0 Check Error: the server went away");
    EXPECT_GE(errors.size(), 3u);
    EXPECT_TRUE(log.linesContaining("Database_1 Check Error").empty());
}

}  // namespace
}  // namespace tavrix::test
