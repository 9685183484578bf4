// TavrixSvc whose clock is not the server's: set ahead or behind, in another
// time zone (libfaketime and TZ on the service program only), and both
// through the switches of daylight-saving time (libfaketime on both). Tasks
// are due by the server's time: a daily task runs once at its moment, an
// every-minute task once a minute.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/service/service_process.h"
#include "tests/support/private_server.h"
#include "tests/support/scheduler_database.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;

constexpr double kSecond = DateTime::kOneSecond;
constexpr double kMillisecond = kSecond / 1000;
// How long after its moment a run may start: the service polls once a
// second and reads the server's time at least once a minute.
constexpr double kStartSlack = 10 * kSecond;

std::string fakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (std::filesystem::exists(path)) return path;
    return "";
}

// libfaketime's setting for a clock that shows the given UTC moment now and
// runs on from there in real time.
std::string fakeTimeAt(int year, int month, int day, int hour, int minute, int second) {
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const long long offset = static_cast<long long>(timegm(&utc)) - static_cast<long long>(std::time(nullptr));
    return (offset >= 0 ? "+" : "") + std::to_string(offset) + "s";
}

// The environment of a faked clock; the steady clock stays the real one.
std::map<std::string, std::string> fakedClock(const std::string& fakeTime) {
    return {{"LD_PRELOAD", fakeTimeLibrary()}, {"FAKETIME", fakeTime}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

std::vector<std::string> entries(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> result;
    for (const auto& [name, value] : environment) result.push_back(name + "=" + value);
    return result;
}

// "HH:MM:SS" of a time of day.
std::string timeOfDayText(DateTime time) {
    const DateTime::Parts p = time.parts();
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return text;
}

// One database on a private server and one TavrixSvc serving it.
class ServedDatabase {
  public:
    ServedDatabase(PrivateServer& server, const std::string& name) : server_(server) {
        path_ = createSchedulerDatabase(server, name);
        reconnect();
        execSql(*conn_, "create table T (ID integer not null primary key, X integer)");
        execSql(*conn_, "insert into T (ID, X) values (1, 0)");
        execSql(*conn_, "insert into T (ID, X) values (2, 0)");
        std::ostringstream ini;
        ini << "[Server]\nServer=\nProtocol=Local\n\n[Databases]\nDBPath_0=" << server.connectionString(path_)
            << "\nUser_0=" << server.user()
            << "\nOptions_0=" << encodeStoredPassword(server.password(), cipherKey()) << "\n";
        for (int day = 0; day < 7; ++day)
            ini << "WeekDayStart_0_" << day << "=00:00\nWeekDayEnd_0_" << day << "=23:59:59\n";
        home_.writeIni(ini.str());
    }

    void reconnect() {
        conn_.reset();
        conn_ = server_.connect(path_);
    }

    // Task id, kind 2 every day at the time of day, or kind 1 every minute
    // when timeOfDay is empty; its work adds one to T.X of row id.
    void addTask(int id, const std::string& timeOfDay) {
        const bool daily = !timeOfDay.empty();
        execSql(*conn_,
                "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, DATE_INTERVAL, "
                "ABSOLUTE_TIME, TIME_INTERVAL, TASK_TYPE, TASK_CODE) values (" +
                    std::to_string(id) + ", 'task', " + (daily ? "2" : "1") +
                    ", 1, current_date - 1, current_date + 365, 1, '" + (daily ? timeOfDay : "00:00:00") +
                    "', '" + (daily ? "00:00:00" : "00:01:00") +
                    "', 0, 'update T set X = X + 1 where ID = " + std::to_string(id) + "')");
    }

    DateTime serverNow() { return *scalarDateTime(*conn_, "select localtimestamp from rdb$database"); }
    DateTime nextTime(int id) {
        return *scalarDateTime(*conn_, "select NEXT_TIME from SHD$LAST where ID = " + std::to_string(id));
    }
    int64_t work(int id) { return scalarInt(*conn_, "select X from T where ID = " + std::to_string(id)); }
    std::vector<DateTime> runStarts(int id) {
        std::vector<DateTime> starts;
        fb::Transaction tr(*conn_, {"read", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query q(*conn_, tr);
        q.setSql("select TIME_START from SHD$LOG where ID = " + std::to_string(id) + " order by N");
        for (q.execute(); !q.eof(); q.next()) starts.push_back(q.field(0).asDateTime());
        q.close();
        tr.commit();
        return starts;
    }

    void startService(const std::map<std::string, std::string>& environment) {
        std::map<std::string, std::string> env = environment;
        env["LC_ALL"] = "C";
        process_ = std::make_unique<ServiceProcess>(home_, std::vector<std::string>{}, env);
    }
    void stopService() {
        if (!process_) return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->waitForExit(20s), 0) << process_->errorOutput();
        process_.reset();
    }
    // Waits (real time) until the server's clock shows `time`.
    bool waitForServerTime(DateTime time) {
        const double seconds = (time - serverNow()) / kSecond;
        return waitUntil([&] { return serverNow() >= time; },
                         std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000) + 30000));
    }
    const ServiceHome& home() const { return home_; }
    std::string logText() const {
        std::string text;
        for (const std::string& m : home_.logMessages()) text += m + "\n";
        return text;
    }

  private:
    PrivateServer& server_;
    std::string path_;
    std::unique_ptr<fb::Database> conn_;
    ServiceHome home_;
    std::unique_ptr<ServiceProcess> process_;
};

// Whole seconds, as a time of day is stored.
DateTime wholeSeconds(DateTime time) {
    return DateTime(std::ceil(time.days() / kSecond) * kSecond);
}

class ServiceClockTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(fakeTimeLibrary(), "") << "libfaketime is missing: run scripts/install-deps"; }
};

}  // namespace

TEST_F(ServiceClockTest, AServiceClockAheadBehindOrInAnotherZoneRunsEachTaskOnceAtTheServersMoment) {
    PrivateServer server;
    server.start();
    const struct {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string serverFromService;  // the service's line about the clocks
    } clocks[] = {
        {"seven minutes ahead", fakedClock("+7m"), "-420 s"},
        {"nine hours behind", fakedClock("-9h"), "+32400 s"},
        {"in Tokyo's time zone", {{"TZ", "Asia/Tokyo"}}, "-32400 s"},
    };
    std::vector<std::unique_ptr<ServedDatabase>> databases;
    std::vector<DateTime> dailyAt;
    DateTime added;
    for (const auto& c : clocks) {
        auto db = std::make_unique<ServedDatabase>(server, "skew" + std::to_string(databases.size()) + ".fdb");
        added = db->serverNow();
        const DateTime daily = wholeSeconds(added + 40 * kSecond);
        db->addTask(1, timeOfDayText(daily));
        db->addTask(2, "");
        dailyAt.push_back(db->nextTime(1));  // as the server stores it
        ASSERT_NEAR(dailyAt.back().days(), daily.days(), kMillisecond) << c.what;
        db->startService(c.environment);
        databases.push_back(std::move(db));
    }
    // Past the daily moment and through at least one more whole minute.
    ASSERT_TRUE(databases.front()->waitForServerTime(dailyAt.back() + 75 * kSecond));
    const DateTime stoppedAt = databases.front()->serverNow();
    for (auto& db : databases) db->stopService();

    for (size_t i = 0; i < databases.size(); ++i) {
        SCOPED_TRACE(clocks[i].what);
        ServedDatabase& db = *databases[i];
        const std::vector<DateTime> daily = db.runStarts(1);
        ASSERT_EQ(daily.size(), 1u) << db.logText();
        EXPECT_GE(daily[0], dailyAt[i]);
        EXPECT_LT(daily[0], dailyAt[i] + kStartSlack);
        EXPECT_EQ(db.work(1), 1);

        // Every whole minute from the first after the task was added to the
        // last one that had time to be run: one run each, on its minute.
        const std::vector<DateTime> minutely = db.runStarts(2);
        std::vector<DateTime> minutes;
        const DateTime firstMinute(std::ceil(added.days() / DateTime::kOneMinute) * DateTime::kOneMinute);
        for (DateTime m = firstMinute; m + kStartSlack <= stoppedAt; m = m + DateTime::kOneMinute)
            minutes.push_back(m);
        ASSERT_GE(minutes.size(), 1u);
        for (const DateTime minute : minutes) {
            int runs = 0;
            for (const DateTime start : minutely) runs += start >= minute && start < minute + kStartSlack;
            EXPECT_EQ(runs, 1) << minute.toIsoString() << "\n" << db.logText();
        }
        EXPECT_LE(minutely.size(), minutes.size() + 1) << "no runs beside the minutes";
        EXPECT_EQ(db.work(2), static_cast<int64_t>(minutely.size()));

        const std::string said = "Database_0 Server time: the server's clock is " + clocks[i].serverFromService +
                                 " from the service's; tasks are due by the server's time";
        EXPECT_TRUE(db.home().logHas(said)) << db.logText();
    }
}

// Spring forward (02:00 becomes 03:00): a task of 02:30 runs once, at 03:00.
// Fall back (03:00 becomes 02:00 again): it runs once, at the first 02:30.
// The server and the service run on one computer in Berlin's time zone.
TEST_F(ServiceClockTest, DaylightSavingSwitchesRunA0230TaskOnceAt0300InSpringAndOnceInAutumn) {
    const auto berlinAt = [](const std::string& fakeTime) {
        std::map<std::string, std::string> env = fakedClock(fakeTime);
        env["TZ"] = "Europe/Berlin";
        return env;
    };
    const DateTime at0230Spring = DateTime::fromParts({2026, 3, 29, 2, 30, 0});
    {
        SCOPED_TRACE("spring");
        const auto env = berlinAt(fakeTimeAt(2026, 3, 29, 0, 59, 42));  // 01:59:42 CET
        PrivateServer server;
        server.setEnvironment(entries(env));
        server.start();
        ServedDatabase db(server, "spring.fdb");
        db.addTask(1, "02:30:00");
        ASSERT_NEAR(db.nextTime(1).days(), at0230Spring.days(), kMillisecond) << "set up after the switch";
        db.startService(env);
        const DateTime at0300 = DateTime::fromParts({2026, 3, 29, 3, 0, 0});
        ASSERT_TRUE(db.waitForServerTime(at0300 + 20 * kSecond));
        db.stopService();
        const std::vector<DateTime> runs = db.runStarts(1);
        ASSERT_EQ(runs.size(), 1u) << db.logText();
        EXPECT_GE(runs[0], at0300);
        EXPECT_LT(runs[0], at0300 + kStartSlack);
        EXPECT_NEAR(db.nextTime(1).days(), at0230Spring.days() + 1.0, kMillisecond);
    }
    {
        SCOPED_TRACE("autumn");
        const DateTime at0230 = DateTime::fromParts({2026, 10, 25, 2, 30, 0});
        const std::string firstPass = fakeTimeAt(2026, 10, 25, 0, 29, 45);  // 02:29:45 CEST
        PrivateServer server;
        server.setEnvironment(entries(berlinAt(firstPass)));
        server.start();
        ServedDatabase db(server, "autumn.fdb");
        db.addTask(1, "02:30:00");
        ASSERT_NEAR(db.nextTime(1).days(), at0230.days(), kMillisecond);
        db.startService(berlinAt(firstPass));
        ASSERT_TRUE(db.waitForServerTime(at0230 + 15 * kSecond));
        db.stopService();
        ASSERT_EQ(db.runStarts(1).size(), 1u) << db.logText();

        // An hour later the clocks show 02:29:45 again (CET now).
        server.stop();
        const std::string secondPass = fakeTimeAt(2026, 10, 25, 1, 29, 45);
        server.setEnvironment(entries(berlinAt(secondPass)));
        server.start();
        db.reconnect();
        db.startService(berlinAt(secondPass));
        ASSERT_TRUE(db.waitForServerTime(at0230 + 15 * kSecond));
        db.stopService();
        const std::vector<DateTime> runs = db.runStarts(1);
        ASSERT_EQ(runs.size(), 1u) << "the second 02:30 runs nothing\n" << db.logText();
        EXPECT_GE(runs[0], at0230);
        EXPECT_LT(runs[0], at0230 + kStartSlack);
        EXPECT_NEAR(db.nextTime(1).days(), at0230.days() + 1.0, kMillisecond);
        EXPECT_EQ(db.work(1), 1);
    }
}

}  // namespace tavrix::test
