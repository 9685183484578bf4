// The scheduler schema script against the local server: how SHD$NEXT_TIME
// counts run moments, what the triggers keep in SHD$LAST and SHD$LOG, the
// SHD_RELOAD event, and a second run of the script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/work_queue.h"
#include "fb/database.h"
#include "fb/event_alerter.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::TempDatabase;

namespace {

// Path of the schema script under test, built by joining the build-defined source directory with a
// literal; SetUpTestSuite runs it once and the last test runs it a second time on the same
// database.
const char* const kScript = TAVRIX_SOURCE_DIR "/schema/Script.Zql";
// The text every test expects in NEXT_TIME when a schedule has no clock-driven run. The procedure
// and triggers give this far-future moment, not NULL, so the "NULL" text from iso never matches
// it.
const std::string kNever = "9999-12-31 00:00:00.000";

// "YYYY-MM-DD", "HH:MM:SS" or "YYYY-MM-DD HH:MM:SS[.ffff]" (ten-thousandths).
DateTime parseMoment(const std::string& text) {
    // Every part starts at zero, so a bare date means midnight and a missing fraction adds
    // nothing.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
    // For a bare "HH:MM:SS" the result is this default-constructed DateTime plus the time of day.
    // Time-of-day columns such as TIME_INTERVAL and ABSOLUTE_TIME are bound this way.
    DateTime day;
    std::string time = text;
    // A date is recognised only by its length and a dash at index 4. "01:00:00" has 8 characters,
    // so it goes straight to time parsing.
    if (text.size() >= 10 && text[4] == '-') {
        if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) throw std::invalid_argument(text);
        day = DateTime::fromDate(y, mo, d);
        // Index 11 skips the date and the separating space. "2026-03-05" alone leaves the time
        // empty, which gives midnight.
        time = text.size() > 11 ? text.substr(11) : "";
    }
    // Hours, minutes and seconds are required and the fraction is optional. The fraction is read
    // as a whole number of ten-thousandths, so it needs four digits: ".9990" is 0.999 s, while
    // ".5" would be read as 0.0005 s.
    if (!time.empty() && std::sscanf(time.c_str(), "%d:%d:%d.%d", &h, &mi, &s, &frac) < 3)
        throw std::invalid_argument(text);
    // The time becomes a fraction of a day, since adding a double to a DateTime adds days. For
    // example, 10:59:59.9990 gives (36000 + 3540 + 59 + 0.999) / 86400.
    return day + (h * 3600.0 + mi * 60.0 + s + frac / 10000.0) / 86400.0;
}

// SQL NULL becomes the text "NULL", so one string comparison covers both null and set columns. Set
// values come back with millisecond precision, such as "2026-03-05 11:00:00.000".
std::string iso(const fb::Field& f) { return f.isNull() ? "NULL" : f.asDateTime().toIsoString(); }

// One schedule and a moment to count from. Unset columns are NULL.
struct ScheduleCase {
    // Label that SCOPED_TRACE attaches to every failure of this case.
    const char* what;
    // Bound to the first SHD$NEXT_TIME parameter. The table uses 0 for event-driven and 1 to 4 for
    // clock kinds, and nullopt is bound as NULL.
    std::optional<int> kind;
    // Moments are parsed by parseMoment when bound; nullptr is bound as NULL.
    const char* firstRun = nullptr;
    const char* endRun = nullptr;
    const char* absoluteTime = nullptr;
    const char* timeInterval = nullptr;
    // Kind 2 counts this many days and kind 3 counts this many weeks. The cases expect 0 to mean
    // daily.
    std::optional<int> dateInterval;
    std::optional<int> weekDay;
    // Month bitmask with bit 0 for January up to bit 11 for December.
    std::optional<int> months;
    // kByDay makes dayOfMonth a day number. kByWeekDay makes it the nth occurrence of weekDay in
    // the month.
    std::optional<int> dayOrWeek;
    // Negative values count from the end of the month: -1 is the last day or the last such week
    // day. Out-of-range counts are clamped, so -31 gives day 1 and a 7th Monday gives the month's
    // last Monday.
    std::optional<int> dayOfMonth;
    // The moment to count from. With inclusive set, a run falling exactly on this moment is
    // returned; otherwise the next one is.
    const char* after = nullptr;
    bool inclusive = true;
    const char* expected = nullptr;  // nullptr: NEVER
};

// Month bits: January is 1<<0, February 1<<1, December 1<<11, and 4095 sets all twelve. 4096 sets
// only bit 12, which is why a case expects no run from it.
constexpr int kJan = 1, kFeb = 2, kDec = 2048, kAllMonths = 4095;
// Week days are numbered from Sunday as 0, so 7 is out of range and a case expects no run from it.
constexpr int kSunday = 0, kMonday = 1, kFriday = 5;
// Values of the DAY_OR_WEEK parameter, bound from ScheduleCase::dayOrWeek.
constexpr int kByDay = 1, kByWeekDay = 0;

// 2026-03-01 and 2026-02-01 are Sundays, 2026-12-20 too; 2026-05-01 is a
// Friday; 2028 is a leap year.
const ScheduleCase kScheduleCases[] = {
    // Kind 1: a grid of TIME_INTERVAL steps from FIRST_RUN 00:00.
    {"hourly grid", 1, "2026-03-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 10:20:00", true, "2026-03-05 11:00:00"},
    {"grid point, inclusive", 1, "2026-03-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 11:00:00", true, "2026-03-05 11:00:00"},
    {"grid point, strict", 1, "2026-03-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 11:00:00", false, "2026-03-05 12:00:00"},
    {"just before a grid point, strict", 1, "2026-03-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 10:59:59.9990", false, "2026-03-05 11:00:00"},
    {"just after a grid point", 1, "2026-03-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 11:00:00.0010", true, "2026-03-05 12:00:00"},
    {"7 hours do not divide a day", 1, "2026-03-01", nullptr, nullptr, "07:00:00", {}, {}, {}, {}, {},
     "2026-03-02 00:00:00", true, "2026-03-02 04:00:00"},
    {"seconds of the interval are ignored", 1, "2026-03-01", nullptr, nullptr, "00:45:30", {}, {}, {}, {}, {},
     "2026-03-01 01:00:00", true, "2026-03-01 01:30:00"},
    {"less than a minute is a minute", 1, "2026-03-01", nullptr, nullptr, "00:00:20", {}, {}, {}, {}, {},
     "2026-03-01 10:00:30", true, "2026-03-01 10:01:00"},
    {"zero interval is a minute", 1, "2026-03-01", nullptr, nullptr, "00:00:00", {}, {}, {}, {}, {},
     "2026-03-01 10:00:00", false, "2026-03-01 10:01:00"},
    {"ten years of 7-minute steps", 1, "2016-03-01", nullptr, nullptr, "00:07:00", {}, {}, {}, {}, {},
     "2026-03-05 10:20:00", true, "2026-03-05 10:20:00"},
    {"FIRST_RUN in the future", 1, "2026-06-01", nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-01 10:00:00", false, "2026-06-01 00:00:00"},
    {"NULL FIRST_RUN counts from that day", 1, nullptr, nullptr, nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 10:20:00", true, "2026-03-05 11:00:00"},
    {"the END_RUN day still counts", 1, "2026-03-01", "2026-03-05", nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 22:30:00", true, "2026-03-05 23:00:00"},
    {"next point after the END_RUN day", 1, "2026-03-01", "2026-03-05", nullptr, "01:00:00", {}, {}, {}, {}, {},
     "2026-03-05 23:00:00", false, nullptr},

    // Kind 2: every DATE_INTERVAL days from FIRST_RUN at ABSOLUTE_TIME.
    {"every 3 days", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-03-05 09:00:00", true, "2026-03-07 08:30:00"},
    {"every 3 days, later that day", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-03-04 08:00:00", true, "2026-03-04 08:30:00"},
    {"every 3 days, at the moment, inclusive", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-03-04 08:30:00", true, "2026-03-04 08:30:00"},
    {"every 3 days, at the moment, strict", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-03-04 08:30:00", false, "2026-03-07 08:30:00"},
    {"before FIRST_RUN", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-02-01 00:00:00", true, "2026-03-01 08:30:00"},
    {"interval 0 is daily", 2, "2026-03-01", nullptr, "08:30:00", nullptr, 0, {}, {}, {}, {},
     "2026-03-04 09:00:00", true, "2026-03-05 08:30:00"},
    {"NULL time of day is midnight", 2, "2026-03-01", nullptr, nullptr, nullptr, 2, {}, {}, {}, {},
     "2026-03-04 09:00:00", true, "2026-03-05 00:00:00"},
    {"next day after END_RUN", 2, "2026-03-01", "2026-03-06", "08:30:00", nullptr, 3, {}, {}, {}, {},
     "2026-03-05 09:00:00", true, nullptr},

    // Kind 3: every DATE_INTERVAL weeks, weeks counted from FIRST_RUN's week.
    {"fortnightly Monday, first week", 3, "2026-12-20", nullptr, "09:00:00", nullptr, 2, kMonday, {}, {}, {},
     "2026-12-20 00:00:00", true, "2026-12-21 09:00:00"},
    {"fortnightly Monday across the year end", 3, "2026-12-20", nullptr, "09:00:00", nullptr, 2, kMonday, {}, {},
     {}, "2026-12-25 12:00:00", true, "2027-01-04 09:00:00"},
    {"fortnightly Monday after a run", 3, "2026-12-20", nullptr, "09:00:00", nullptr, 2, kMonday, {}, {}, {},
     "2027-01-04 09:00:00", false, "2027-01-18 09:00:00"},
    {"run day before FIRST_RUN is skipped", 3, "2026-12-23", nullptr, "09:00:00", nullptr, 2, kMonday, {}, {}, {},
     "2026-12-23 00:00:00", true, "2027-01-04 09:00:00"},
    {"run day after FIRST_RUN in its week", 3, "2026-12-23", nullptr, "09:00:00", nullptr, 2, kFriday, {}, {}, {},
     "2026-12-01 00:00:00", true, "2026-12-25 09:00:00"},
    {"Sunday starts the week", 3, "2026-12-20", nullptr, "09:00:00", nullptr, 2, kSunday, {}, {}, {},
     "2026-12-20 09:00:00", true, "2026-12-20 09:00:00"},
    {"week day 7 is invalid", 3, "2026-12-20", nullptr, "09:00:00", nullptr, 2, 7, {}, {}, {},
     "2026-12-20 00:00:00", true, nullptr},

    // Kind 4, day of month.
    {"31 in February", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 31,
     "2026-01-31 12:00:00", true, "2026-02-28 10:00:00"},
    {"31 in a leap February", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 31,
     "2028-01-31 12:00:00", true, "2028-02-29 10:00:00"},
    {"31 in April", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 31,
     "2026-04-01 00:00:00", true, "2026-04-30 10:00:00"},
    {"last day", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, -1,
     "2026-02-01 00:00:00", true, "2026-02-28 10:00:00"},
    {"last day of a leap February", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, -1,
     "2028-02-01 00:00:00", true, "2028-02-29 10:00:00"},
    {"day before the last", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, -2,
     "2026-02-01 00:00:00", true, "2026-02-27 10:00:00"},
    {"-31 stops at day 1", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, -31,
     "2026-02-01 00:00:00", true, "2026-02-01 10:00:00"},
    {"this month's day has passed", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 15,
     "2026-03-20 00:00:00", true, "2026-04-15 10:00:00"},
    {"at the moment, strict", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 15,
     "2026-03-15 10:00:00", false, "2026-04-15 10:00:00"},
    {"January and December skip the rest", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kJan | kDec,
     kByDay, 5, "2026-02-10 00:00:00", true, "2026-12-05 10:00:00"},
    {"December to January", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kJan | kDec, kByDay, 5,
     "2026-12-06 00:00:00", true, "2027-01-05 10:00:00"},
    {"February only, from March", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kFeb, kByDay, 10,
     "2026-03-01 00:00:00", true, "2027-02-10 10:00:00"},
    {"run day before FIRST_RUN", 4, "2026-03-20", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 10,
     "2026-03-01 00:00:00", true, "2026-04-10 10:00:00"},
    {"END_RUN day itself", 4, "2026-01-01", "2026-03-15", "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 15,
     "2026-03-01 00:00:00", true, "2026-03-15 10:00:00"},
    {"END_RUN the day before", 4, "2026-01-01", "2026-03-14", "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 15,
     "2026-03-01 00:00:00", true, nullptr},
    {"END_RUN has passed", 4, "2026-01-01", "2026-01-31", "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 10,
     "2026-03-01 00:00:00", true, nullptr},
    {"no month", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, 0, kByDay, 15,
     "2026-03-01 00:00:00", true, nullptr},
    {"no bit of the twelve", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, 4096, kByDay, 15,
     "2026-03-01 00:00:00", true, nullptr},
    {"day 0 is invalid", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByDay, 0,
     "2026-03-01 00:00:00", true, nullptr},

    // Kind 4, day of week.
    {"last Friday", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kFriday, kAllMonths, kByWeekDay, -1,
     "2026-05-01 00:00:00", true, "2026-05-29 10:00:00"},
    {"last Friday on the last day", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kFriday, kAllMonths,
     kByWeekDay, -1, "2026-07-01 00:00:00", true, "2026-07-31 10:00:00"},
    {"second Friday from the end", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kFriday, kAllMonths,
     kByWeekDay, -2, "2026-05-01 00:00:00", true, "2026-05-22 10:00:00"},
    {"second Monday", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kMonday, kAllMonths, kByWeekDay, 2,
     "2026-05-01 00:00:00", true, "2026-05-11 10:00:00"},
    {"first Sunday on the first day", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kSunday, kAllMonths,
     kByWeekDay, 1, "2026-03-01 00:00:00", true, "2026-03-01 10:00:00"},
    {"7th Monday is the 4th", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kMonday, kAllMonths, kByWeekDay, 7,
     "2026-05-01 00:00:00", true, "2026-05-25 10:00:00"},
    {"-9th Friday is the 4th from the end", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, kFriday, kAllMonths,
     kByWeekDay, -9, "2026-05-01 00:00:00", true, "2026-05-08 10:00:00"},
    {"no week day", 4, "2026-01-01", nullptr, "10:00:00", nullptr, {}, {}, kAllMonths, kByWeekDay, 1,
     "2026-05-01 00:00:00", true, nullptr},

    // No clock-driven run.
    {"event-driven", 0, "2026-01-01", nullptr, "10:00:00", "01:00:00", 1, kMonday, kAllMonths, kByDay, 1,
     "2026-03-01 00:00:00", true, nullptr},
    {"unknown kind", 5, "2026-01-01", nullptr, "10:00:00", "01:00:00", 1, kMonday, kAllMonths, kByDay, 1,
     "2026-03-01 00:00:00", true, nullptr},
    {"no kind", {}, "2026-01-01", nullptr, "10:00:00", "01:00:00", 1, kMonday, kAllMonths, kByDay, 1,
     "2026-03-01 00:00:00", true, nullptr},
    {"next run past the calendar's end", 2, "9999-12-30", nullptr, "09:00:00", nullptr, 1, {}, {}, {}, {},
     "9999-12-31 10:00:00", true, nullptr},
};

// One database with the schema for the whole suite.
class Schedule : public ::testing::Test {
protected:
    // Builds one database and schema for all tests. Errors are stored rather than thrown so that
    // every test's SetUp reports the same message.
    static void SetUpTestSuite() {
        try {
            tmp_ = std::make_unique<TempDatabase>();
            // Connects with a character set and SQL dialect 3. The service-style connection later
            // uses an empty set and dialect 1.
            db_ = tmp_->connect("WIN1251", 3);
            SchemaInstaller().runScript(*db_, kScript);
        } catch (const std::exception& e) {
            setupError_ = e.what();
        }
    }
    // The connection is dropped before the TempDatabase it is attached to.
    static void TearDownTestSuite() {
        db_.reset();
        tmp_.reset();
    }
    // A non-empty setupError_ holds the exception text from SetUpTestSuite. It fails each test
    // before the test touches db_, which may then be null.
    void SetUp() override { ASSERT_EQ(setupError_, "") << "creating the schema failed"; }

    // The service's transaction for changes.
    static std::unique_ptr<fb::Transaction> writeTransaction(fb::Database& db) {
        // Same options as the service's transaction for changes. Each helper below opens its query
        // on the transaction passed in, so reads see rows that triggers wrote in that transaction
        // before it commits.
        auto tr = std::make_unique<fb::Transaction>(db, std::vector<std::string>{"write", "nowait", "read_committed",
                                                                                   "rec_version"});
        tr->start();
        return tr;
    }

    // The query takes its database from the transaction, so callers pass only the transaction.
    static void exec(fb::Transaction& tr, const std::string& sql) {
        fb::Query q(tr.database(), tr);
        q.setSql(sql);
        q.execute();
    }

    // An active task running FIRST_RUN = today - daysBack .. END_RUN = today + daysAhead.
    static void insertTask(fb::Transaction& tr, int id, int kind, int daysBack = 0, int daysAhead = 365,
                           const char* timeInterval = "01:00:00") {
        // FIRST_RUN and END_RUN are computed on the server from current_date, so tasks are due
        // relative to the day the test runs. A negative daysAhead gives an END_RUN in the past.
        // NAME is "task <id>", which the load test checks.
        fb::Query q(tr.database(), tr);
        q.setSql(
            "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, TIME_INTERVAL, "
            "EVENT_NAME, TASK_TYPE, TASK_CODE) "
            "values (?, ?, ?, 1, current_date - cast(? as integer), current_date + cast(? as integer), ?, 'SOME_EVENT', 0, 'select 1 from rdb$database')");
        q.param(0).setInt(id);
        q.param(1).setString("task " + std::to_string(id));
        q.param(2).setInt(kind);
        q.param(3).setInt(daysBack);
        q.param(4).setInt(daysAhead);
        // The interval is bound as a time-only DateTime built by parseMoment.
        q.param(5).setDateTime(parseMoment(timeInterval));
        q.execute();
    }

    // Snapshot of one SHD$LAST row. exists is false and errorFlag stays -1 when no row matches;
    // errorFlag is also -1 when the column is NULL.
    struct LastRow {
        bool exists = false;
        std::string lastTime, nextTime;
        int errorFlag = -1;
        DateTime next, now;  // now: the server's time when read
    };
    // current_timestamp is read in the same statement, so due-time bounds are checked against the
    // server's clock and not the test host's.
    static LastRow readLast(fb::Transaction& tr, int id) {
        fb::Query q(tr.database(), tr);
        q.setSql("select LAST_TIME, NEXT_TIME, ERROR_FLAG, current_timestamp from SHD$LAST where ID = ?");
        q.param(0).setInt(id);
        q.execute();
        LastRow row;
        // With no row the default LastRow is returned, and its nextTime is empty, not "NULL".
        if (q.eof()) return row;
        row.exists = true;
        row.lastTime = iso(q.field(0));
        row.nextTime = iso(q.field(1));
        row.next = q.field(1).asDateTime();
        row.errorFlag = q.field(2).isNull() ? -1 : q.field(2).asInt();
        row.now = q.field(3).asDateTime();
        return row;
    }

    // Returns the first column of the first row. Callers pass count(*) queries, which always yield
    // one row.
    static int64_t scalar(fb::Transaction& tr, const std::string& sql) {
        fb::Query q(tr.database(), tr);
        q.setSql(sql);
        q.execute();
        return q.field(0).asInt64();
    }

    // Static members are shared by every test in the suite. The connection in db_ depends on the
    // database in tmp_.
    static inline std::unique_ptr<TempDatabase> tmp_;
    static inline std::unique_ptr<fb::Database> db_;
    // Empty means the schema was created successfully.
    static inline std::string setupError_;
};

// nullopt is bound as SQL NULL.
void setOptional(fb::Param& p, const std::optional<int>& v) {
    if (v) p.setInt(*v);
    else p.setNull();
}

// nullptr is bound as SQL NULL; any other text goes through parseMoment, which throws
// std::invalid_argument if it is malformed.
void setMoment(fb::Param& p, const char* v) {
    if (v) p.setDateTime(parseMoment(v));
    else p.setNull();
}

}  // namespace

// One prepared statement is reused for every case. The expected text gets ".000" appended to match
// iso, and nullptr expects kNever. For example, in "7 hours do not divide a day" the grid from
// 03-01 00:00 runs 21:00 on 03-01 and then 04:00 on 03-02.
TEST_F(Schedule, NextTimeFollowsTheCountingRules) {
    auto tr = writeTransaction(*db_);
    fb::Query q(*db_, *tr);
    // Parameter order: kind, FIRST_RUN, END_RUN, ABSOLUTE_TIME, TIME_INTERVAL, DATE_INTERVAL,
    // WEEK_DAY, months, day-or-week, day of month, the moment to count from, and the inclusive
    // flag.
    q.setSql("select NEXT_TIME from SHD$NEXT_TIME(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const ScheduleCase& c : kScheduleCases) {
        SCOPED_TRACE(c.what);
        // Closes the previous case's cursor before rebinding and executing again.
        q.close();
        setOptional(q.param(0), c.kind);
        setMoment(q.param(1), c.firstRun);
        setMoment(q.param(2), c.endRun);
        setMoment(q.param(3), c.absoluteTime);
        setMoment(q.param(4), c.timeInterval);
        setOptional(q.param(5), c.dateInterval);
        setOptional(q.param(6), c.weekDay);
        setOptional(q.param(7), c.months);
        setOptional(q.param(8), c.dayOrWeek);
        setOptional(q.param(9), c.dayOfMonth);
        setMoment(q.param(10), c.after);
        // The flag is passed as an integer, 1 or 0.
        q.param(11).setInt(c.inclusive ? 1 : 0);
        q.execute();
        // The procedure must return a row even when there is no run; that row carries kNever.
        ASSERT_FALSE(q.eof());
        EXPECT_EQ(iso(q.field(0)), c.expected ? std::string(c.expected) + ".000" : kNever);
    }
}

TEST_F(Schedule, NewTaskGetsItsFirstDueTime) {
    auto tr = writeTransaction(*db_);
    // A row left over under the same ID is taken over and reset.
    exec(*tr, "insert into SHD$LAST (ID, LAST_TIME, NEXT_TIME, ERROR_FLAG) values (102, current_timestamp, null, 1)");
    insertTask(*tr, 101, 1);  // hourly from today 00:00
    insertTask(*tr, 102, 1, 0, 365, "00:10:00");
    insertTask(*tr, 103, 0);  // event-driven
    tr->commit();

    tr = writeTransaction(*db_);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        const LastRow row = readLast(*tr, id);
        ASSERT_TRUE(row.exists);
        EXPECT_EQ(row.lastTime, "NULL");
        EXPECT_EQ(row.errorFlag, 0);
        ASSERT_NE(row.nextTime, "NULL");
        // The due time was computed at insert and read after commit, so a grid point may just have
        // passed. The 5-second slack below now allows for that, and an hourly grid from today
        // 00:00 keeps the upper bound within an hour.
        EXPECT_GE(row.next, row.now - DateTime::kOneSecond * 5) << row.nextTime;
        EXPECT_LE(row.next, row.now + DateTime::kOneHour) << row.nextTime;
    }
    // Kind 0 has no clock-driven run, so it gets kNever.
    EXPECT_EQ(readLast(*tr, 103).nextTime, kNever);
}

TEST_F(Schedule, OnlyScheduleChangesMoveTheDueTime) {
    auto tr = writeTransaction(*db_);
    // An event-driven task recomputes to kNever, which is easy to tell apart from the marker.
    insertTask(*tr, 201, 0);
    tr->commit();
    const std::string marker = "2000-01-01 00:00:00.000";
    // Writes an old marker straight into SHD$LAST. Any recomputation overwrites it, so a marker
    // still present proves that nothing was recomputed.
    auto markDueTime = [&] {
        auto t = writeTransaction(*db_);
        exec(*t, "update SHD$LAST set NEXT_TIME = '2000-01-01 00:00:00' where ID = 201");
        t->commit();
    };
    // The due time is read before commit, in the same transaction, so it shows what the update
    // trigger wrote.
    auto change = [&](const std::string& set) {
        auto t = writeTransaction(*db_);
        exec(*t, "update SHD$TASKS set " + set + " where ID = 201");
        const std::string next = readLast(*t, 201).nextTime;
        t->commit();
        return next;
    };

    markDueTime();
    // NAME and TASK_CODE are not schedule columns, so the marker stays.
    EXPECT_EQ(change("NAME = 'renamed', TASK_CODE = 'select 2 from rdb$database'"), marker);
    // SH_TYPE is already 0, and the test expects an update that repeats a value to leave the due
    // time alone.
    EXPECT_EQ(change("SH_TYPE = 0"), marker) << "an unchanged value is no change";
    EXPECT_EQ(change("TASK_ACTIVE = 0"), kNever);
    markDueTime();
    // The marker is restored first, so kNever here proves that the WEEK_DAY change did recompute.
    EXPECT_EQ(change("WEEK_DAY = 3"), kNever) << "a column that an event-driven task does not use";

    // A time-driven kind gets a due time today or tomorrow.
    tr = writeTransaction(*db_);
    exec(*tr, "update SHD$TASKS set SH_TYPE = 2, ABSOLUTE_TIME = '12:00', DATE_INTERVAL = 1 where ID = 201");
    const LastRow daily = readLast(*tr, 201);
    EXPECT_GT(daily.next, daily.now) << daily.nextTime;
    // Adding 1.0 adds one day, so a daily 12:00 run must fall within the next 24 hours.
    EXPECT_LE(daily.next, daily.now + 1.0) << daily.nextTime;
    tr->commit();

    // A missing row comes back with the next change of any kind; a new ID takes the row along.
    tr = writeTransaction(*db_);
    // With the SHD$LAST row gone, the test expects even a NAME-only update to recreate it, with
    // the same due time as before.
    exec(*tr, "delete from SHD$LAST where ID = 201");
    exec(*tr, "update SHD$TASKS set NAME = 'back again' where ID = 201");
    EXPECT_EQ(readLast(*tr, 201).nextTime, daily.nextTime);
    // A log row for 201 lets the test check that changing the ID moves SHD$LOG rows as well.
    exec(*tr, "insert into SHD$LOG (ID, TIME_START, TIME_END) values (201, current_timestamp, current_timestamp)");
    // The test expects the ID change to carry both the SHD$LAST row and the SHD$LOG row over to
    // 202.
    exec(*tr, "update SHD$TASKS set ID = 202 where ID = 201");
    EXPECT_FALSE(readLast(*tr, 201).exists);
    EXPECT_TRUE(readLast(*tr, 202).exists);
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LOG where ID = 202"), 1);
    tr->commit();
}

TEST_F(Schedule, LoggedRunUpdatesTheTaskWithinTheSameTransaction) {
    auto tr = writeTransaction(*db_);
    // FIRST_RUN is yesterday with a one-minute interval, so the next due time is at most a minute
    // ahead.
    insertTask(*tr, 301, 1, 1, 365, "00:01:00");  // every minute
    tr->commit();

    // The service's log insert and next-time read, in its write transaction.
    tr = writeTransaction(*db_);
    // Same named-parameter insert the service uses to log a run.
    fb::Query log(*db_, *tr);
    log.setSql(
        "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED) "
        "values (:ID, :TIME_START, :TIME_END, :EXEC_RESULT, :ERROR_FLAG, :INSERTED, :UPDATED, :DELETED)");
    // Every parameter is set on each call because the statement is reused between runs.
    auto logRun = [&](int id, const char* start, const char* end, int errorFlag) {
        log.param("ID").setInt(id);
        setMoment(log.param("TIME_START"), start);
        setMoment(log.param("TIME_END"), end);
        log.param("EXEC_RESULT").setString(errorFlag ? "failed" : "OK");
        log.param("ERROR_FLAG").setInt(errorFlag);
        log.param("INSERTED").setInt(1);
        log.param("UPDATED").setInt(2);
        log.param("DELETED").setInt(3);
        log.execute();
    };
    // From 10:00:00 to 10:00:01.5000 should give a DURATION of 1.5 s.
    logRun(301, "2026-01-01 10:00:00", "2026-01-01 10:00:01.5000", 0);
    // From 23:59:59.9990 to 00:00:00.0010 the next day should give 0.002 s. The error flag 1
    // should be copied into SHD$LAST.
    logRun(301, "2026-01-01 23:59:59.9990", "2026-01-02 00:00:00.0010", 1);
    // No task has ID 399 and TIME_END is NULL; the insert should still succeed.
    logRun(399, "2026-01-01 10:00:00", nullptr, 0);  // no such task

    fb::Query rows(*db_, *tr);
    // DURATION comes back in days, so the loop multiplies it by 86400 to get seconds.
    rows.setSql("select N, ID, DURATION from SHD$LOG where ID in (301, 399) order by N");
    rows.execute();
    std::vector<int> ids;
    std::vector<std::optional<double>> seconds;
    int64_t lastN = 0;
    for (; !rows.eof(); rows.next()) {
        // N must grow strictly with each row in insertion order.
        EXPECT_GT(rows.field(0).asInt64(), lastN);
        lastN = rows.field(0).asInt64();
        ids.push_back(rows.field(1).asInt());
        seconds.push_back(rows.field(2).isNull() ? std::nullopt
                                                 : std::optional<double>(rows.field(2).asDouble() * 86400.0));
    }
    ASSERT_EQ(ids, (std::vector<int>{301, 301, 399})) << "N ascends in the order of insertion";
    ASSERT_TRUE(seconds[0] && seconds[1]);
    EXPECT_NEAR(*seconds[0], 1.5, 1e-6);
    EXPECT_NEAR(*seconds[1], 0.002, 1e-6) << "across midnight";
    EXPECT_FALSE(seconds[2]) << "no TIME_END, no DURATION";

    // The test expects SHD$LAST to show the last logged run, already within this uncommitted
    // transaction.
    const LastRow row = readLast(*tr, 301);
    EXPECT_EQ(row.lastTime, "2026-01-01 23:59:59.999") << "TIME_START of the last run";
    EXPECT_EQ(row.errorFlag, 1);
    EXPECT_GT(row.next, row.now) << row.nextTime;
    EXPECT_LE(row.next, row.now + DateTime::kOneMinute) << row.nextTime;
    // A log row for an unknown task should not create an SHD$LAST row.
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LAST where ID = 399"), 0);

    // Re-reads NEXT_TIME with the plain query the service uses; it must agree with readLast.
    fb::Query next(*db_, *tr);
    next.setSql("select NEXT_TIME from SHD$LAST where ID=301");
    next.execute();
    EXPECT_EQ(iso(next.field(0)), row.nextTime);
    tr->commit();
}

TEST_F(Schedule, TaskChangesPostReload) {
    // A separate connection listens, because Firebird delivers posted events only after the
    // posting transaction commits.
    auto listenerDb = tmp_->connect("WIN1251", 3);
    WorkQueue dispatcher;
    int reloads = 0;
    // The first callback queues work on dispatcher, which this thread drains inside
    // waitAndProcess. The second counts SHD_RELOAD deliveries.
    fb::EventAlerter alerter(
        *listenerDb, [&](std::function<void()> f) { dispatcher.post(std::move(f)); },
        [&](const std::string& name, int count) {
            // One delivery can carry a count above 1 when several posts arrive together, so the
            // count is added rather than incremented.
            if (name == "SHD_RELOAD") reloads += count;
        });
    alerter.registerEvents({"SHD_RELOAD"});
    dispatcher.waitAndProcess(300ms);  // let the subscription settle

    // Records the count, commits the change, then polls in 100 ms slices for up to 10 s until the
    // count rises.
    auto expectReloadAfter = [&](const char* what, const std::function<void(fb::Transaction&)>& change) {
        const int before = reloads;
        auto tr = writeTransaction(*db_);
        change(*tr);
        tr->commit();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (reloads == before && std::chrono::steady_clock::now() < deadline) dispatcher.waitAndProcess(100ms);
        EXPECT_GT(reloads, before) << what;
    };
    expectReloadAfter("insert", [](fb::Transaction& tr) { insertTask(tr, 401, 1); });
    expectReloadAfter("update", [](fb::Transaction& tr) {
        exec(tr, "update SHD$TASKS set NAME = 'renamed' where ID = 401");
    });
    expectReloadAfter("delete", [](fb::Transaction& tr) { exec(tr, "delete from SHD$TASKS where ID = 401"); });
    // Stops listening before alerter, dispatcher and the listening connection go out of scope.
    alerter.unregisterEvents();
}

TEST_F(Schedule, DeletingATaskRemovesItsRows) {
    auto tr = writeTransaction(*db_);
    insertTask(*tr, 501, 1);
    insertTask(*tr, 502, 1);
    exec(*tr, "insert into SHD$LOG (ID, TIME_START, TIME_END, ERROR_FLAG) values (501, current_timestamp, "
              "current_timestamp, 0)");
    exec(*tr, "insert into SHD$LOG (ID, TIME_START, TIME_END, ERROR_FLAG) values (502, current_timestamp, "
              "current_timestamp, 0)");
    tr->commit();

    // The manager's delete, in its transaction for changes.
    fb::Transaction manager(*db_, {"write", "nowait", "concurrency"});
    manager.start();
    fb::Query del(*db_, manager);
    // Same statement text, with newlines and a named parameter, that the manager sends.
    del.setSql("DELETE FROM\n    SHD$TASKS\nWHERE\n        ID = :OLD_ID");
    del.param("OLD_ID").setInt(501);
    del.execute();
    manager.commit();

    tr = writeTransaction(*db_);
    // Deleting task 501 is expected to remove its SHD$LAST and SHD$LOG rows.
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LAST where ID = 501"), 0);
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LOG where ID = 501"), 0);
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LAST where ID = 502"), 1) << "other tasks keep their rows";
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$LOG where ID = 502"), 1);
    tr->commit();
}

TEST_F(Schedule, TheServiceLoadsTasksThatAreDueToday) {
    auto tr = writeTransaction(*db_);
    // The load query should include a task whose FIRST_RUN and END_RUN are both today.
    insertTask(*tr, 601, 1, 0, 0);   // FIRST_RUN = END_RUN = today
    // END_RUN yesterday fails end_run >= 'NOW'.
    insertTask(*tr, 602, 1, 5, -1);  // ended yesterday
    insertTask(*tr, 603, 1);
    // The task is deactivated after insert, so task_active = 1 excludes it.
    exec(*tr, "update SHD$TASKS set TASK_ACTIVE = 0 where ID = 603");
    // Negative IDs are excluded by st.id > -1.
    insertTask(*tr, -604, 1);
    insertTask(*tr, 605, 1);
    // Without an SHD$LAST row, the inner join drops task 605.
    exec(*tr, "delete from SHD$LAST where ID = 605");
    // An event-driven task is still loaded, with NEXT_TIME set to kNever and not NULL.
    insertTask(*tr, 606, 0);  // event-driven
    tr->commit();

    // As the service's database worker runs it: SQL dialect 1, no character set.
    auto service = tmp_->connect("", 1);
    fb::Transaction read(*service, {"read", "nowait", "read_committed"});
    read.start();
    fb::Query load(*service, read);
    load.setSql(
        "select ST.ID, ST.NAME, ST.SH_TYPE, ST.TASK_ACTIVE, ST.FIRST_RUN, ST.END_RUN, ST.EVENT_NAME, ST.TASK_TYPE, "
        "ST.BACKUP_DB, ST.TASK_CODE, shl.next_time, ST.SEND_EMAIL, ST.SMTPServer, ST.SMTPPort, ST. SMTPAccount, "
        "ST.SMTPPassword, ST.OwnEmailAddress, ST.EMailToAddress, ST.SubjectBeginTemplate, ST.BodyBeginTemplate, "
        "ST.ScriptDir, ST.ScriptDoneDir from SHD$TASKS ST inner join shd$last shl on (shl.id = st.id) where "
        "st.task_active = 1 and st.id > -1 and st.first_run <= 'NOW' and st.end_run >= 'NOW' order by shl.id");
    load.execute();
    // The service reads these 22 columns, so the schema must provide every one of them.
    ASSERT_EQ(load.fieldCount(), 22u);
    std::vector<int> loaded;
    for (; !load.eof(); load.next()) {
        const int id = load.field("ID").asInt();
        // The suite shares one database, so rows from other tests are skipped by ID range.
        if (id < 600 || id > 699) continue;  // other tests' tasks
        loaded.push_back(id);
        EXPECT_EQ(load.field("NAME").asString(), "task " + std::to_string(id));
        EXPECT_EQ(load.field("TASK_CODE").asString(), "select 1 from rdb$database");
        // The unquoted alias next_time is stored in upper case, so it is looked up as NEXT_TIME.
        EXPECT_FALSE(load.field("NEXT_TIME").isNull()) << id;
    }
    read.commit();
    // Only 601 and 606 pass every filter, and they come in shl.id order.
    EXPECT_EQ(loaded, (std::vector<int>{601, 606}));
}

TEST_F(Schedule, RunningTheScriptAgainChangesNothing) {
    auto tr = writeTransaction(*db_);
    insertTask(*tr, 701, 1);
    tr->commit();
    // One string fingerprints the schema and data: counts of system relations, triggers,
    // procedures, generators and indices, of SHD$TYPES, SHD$TASKS and SHD$LAST rows, task 701's
    // due time, and the generator's value. gen_id with step 0 reads the generator without
    // advancing it.
    const std::string countsSql =
        "select (select count(*) from rdb$relations) || ',' || (select count(*) from rdb$triggers) || ',' || "
        "(select count(*) from rdb$procedures) || ',' || (select count(*) from rdb$generators) || ',' || "
        "(select count(*) from rdb$indices) || ',' || (select count(*) from SHD$TYPES) || ',' || "
        "(select count(*) from SHD$TASKS) || ',' || (select count(*) from SHD$LAST) || ',' || "
        "(select list(NEXT_TIME) from SHD$LAST where ID = 701) || ',' || gen_id(Gen_Shd$Tasks_Id, 0) "
        "from rdb$database";
    auto counts = [&] {
        auto t = writeTransaction(*db_);
        fb::Query q(*db_, *t);
        q.setSql(countsSql);
        q.execute();
        std::string text = q.field(0).asString();
        t->commit();
        return text;
    };
    const std::string before = counts();
    // A second run of the script must succeed and leave the fingerprint unchanged.
    ASSERT_NO_THROW(SchemaInstaller().runScript(*db_, kScript));
    EXPECT_EQ(counts(), before);

    tr = writeTransaction(*db_);
    // Five type rows, IDs 0 to 4, must have non-empty names. NAME > '' excludes both empty and
    // NULL names.
    EXPECT_EQ(scalar(*tr, "select count(*) from SHD$TYPES where ID between 0 and 4 and NAME > ''"), 5);
    tr->commit();
}

}  // namespace tavrix
