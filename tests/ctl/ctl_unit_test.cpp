// What tavrixctl reads from and writes to a terminal, without a database:
// working windows, schedules in words, JSON text.
#include <gtest/gtest.h>

#include <sstream>

#include "ctl/arguments.h"
#include "ctl/json.h"
#include "ctl/output.h"
#include "ctl/schedule_words.h"
#include "ctl/server_time.h"
#include "ctl/window_option.h"
#include "tests/ctl/json_reader.h"

namespace tavrix::ctl {
namespace {

// Each test feeds fixed input to one of tavrixctl's parsing or formatting functions and compares
// the result with a literal, mostly by looping over a table of cases and streaming the case's text
// into the failure message so that a failing row names itself. A week of working windows is a
// seven-entry array of TimeInterval indexed by day number, Sunday 0 to Saturday 6 as the expected
// day lists show. JSON output is checked by parsing it back with test::JsonReader rather than by
// comparing text.
TEST(WindowOption, DaysRangesAndListsSetTheirWindows) {
    struct Case {
        std::string text;
        std::vector<int> days;
        std::string window;
    };
    // Days come back sorted and without duplicates: "fri-mon" wraps past Saturday to give 5, 6, 0,
    // 1, listed as {0, 1, 5, 6}, and "weekdays,mon" names Monday twice but holds it once. A
    // single-digit hour such as 9:05 is written back padded, and "OFF" is read in any case.
    const Case cases[] = {
        {"mon-fri=08:00-20:00", {1, 2, 3, 4, 5}, "08:00-20:00"},
        {"sat,sun=off", {0, 6}, "off"},
        {"fri-mon=06:30-07:00", {0, 1, 5, 6}, "06:30-07:00"},  // over the weekend
        {"all=00:00-23:59", {0, 1, 2, 3, 4, 5, 6}, "00:00-23:59"},
        {"Weekend,Wednesday=9:05-17:00", {0, 3, 6}, "09:05-17:00"},
        {"weekdays,mon=OFF", {1, 2, 3, 4, 5}, "off"},
    };
    for (const Case& c : cases) {
        const WindowSetting setting = parseWindowOption(c.text);
        EXPECT_EQ(setting.days, c.days) << c.text;
        EXPECT_EQ(windowText(setting.window), c.window) << c.text;
    }
    // Each throws UsageError: a day with no window, an empty day list, an empty item after a
    // comma, a window with one time, hour 24, an empty window whose end equals its start, an
    // unknown day name and a range with no end.
    for (const char* bad : {"mon", "=08:00-09:00", "mon,=off", "mon=08:00", "mon=08:00-24:00",
                            "mon=09:00-09:00", "xyz=off", "mon-=off"})
        EXPECT_THROW(parseWindowOption(bad), UsageError) << bad;
}

// Days are listed from Monday round to Sunday, and only neighbouring days with equal windows
// merge; a value-initialised TimeInterval reads as off.
TEST(WindowOption, TheWeekInWordsGroupsEqualDaysFromMonday) {
    std::array<TimeInterval, 7> week{};
    const TimeInterval office{DateTime::fromTime(8, 0), DateTime::fromTime(20, 0)};
    for (int day = 1; day <= 5; ++day) week[day] = office;
    EXPECT_EQ(describeWindows(week), "Mon-Fri 08:00-20:00, Sat-Sun off");
    // Clearing Wednesday alone splits the Monday-Friday run into three groups.
    week[3] = {};
    EXPECT_EQ(describeWindows(week), "Mon-Tue 08:00-20:00, Wed off, Thu-Fri 08:00-20:00, Sat-Sun off");
}

TEST(WorkingWindow, EdgesAsTheServiceComparesThem) {
    // Monday 07:00-22:00, Tuesday from midnight, the other days off. The
    // moments come as the database stores them: a day number and ten-
    // thousandths of a second, which as a fraction of a day is never exact.
    std::array<TimeInterval, 7> week{};
    week[1] = {DateTime::fromTime(7, 0), DateTime::fromTime(22, 0)};
    week[2] = {DateTime::fromTime(0, 0), DateTime::fromTime(8, 0)};
    const int32_t monday = DateTime::fromDate(2026, 3, 2).firebirdDate();
    // For example, 07:00:00 is ((7 * 60 + 0) * 60 + 0) * 10000 = 252000000 ten-thousandths after
    // midnight.
    const auto at = [](int32_t date, int h, int m, int s, int tenThousandths = 0) {
        return DateTime::fromFirebird(
            date, static_cast<uint32_t>(((h * 60 + m) * 60 + s) * 10000 + tenThousandths));
    };
    struct Case {
        const char* what;
        DateTime when;
        bool inside;
    };
    // The start is inside and the end outside. 21:59:59.9990 stays on Monday before the end, while
    // 23:59:59.9996 rounds up to Tuesday 00:00, inside Tuesday's window; monday - 1 is an off
    // Sunday.
    const Case cases[] = {
        {"a moment before the start", at(monday, 6, 59, 59, 9990), false},
        {"the start", at(monday, 7, 0, 0), true},
        {"a tenth of a millisecond past the start", at(monday, 7, 0, 0, 1), true},
        {"noon", at(monday, 12, 0, 0), true},
        {"a moment before the end", at(monday, 21, 59, 59, 9990), true},
        {"the end", at(monday, 22, 0, 0), false},
        {"after the end", at(monday, 23, 0, 0), false},
        {"a day that is off", at(monday - 1, 12, 0, 0), false},
        {"midnight, the start of the next day's window", at(monday + 1, 0, 0, 0), true},
        {"rounding to the millisecond is rounding into the next day", at(monday, 23, 59, 59, 9996), true},
        {"the next day's end", at(monday + 1, 8, 0, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(insideWorkingWindow(week, c.when), c.inside) << c.what;
}

TEST(ServerTime, TheOffsetIsTheZonesAndJsonMomentsCarryIt) {
    const DateTime utc = DateTime::fromDate(2026, 3, 1) + DateTime::fromTime(12, 0).days();
    struct Case {
        double serverMinusUtcMinutes;  // as read: the zone's offset and the clocks' difference
        int offset;
        const char* json;
    };
    // The offset is the difference snapped to a zone offset, while the printed time keeps the
    // drift: 540.4 minutes gives +09:00 and 12:00 + 540.4 min = 21:00:24; -302 gives -05:00 and
    // 06:58:00; -208.5 gives -03:30 and 08:31:30.
    const Case cases[] = {
        {9 * 60 + 0.4, 540, "2026-03-01T21:00:24+09:00"},
        {-5 * 60 - 2.0, -300, "2026-03-01T06:58:00-05:00"},
        {5 * 60 + 30, 330, "2026-03-01T17:30:00+05:30"},
        {-3 * 60 - 30 + 1.5, -210, "2026-03-01T08:31:30-03:30"},
        {0.2, 0, "2026-03-01T12:00:12+00:00"},
    };
    for (const Case& c : cases) {
        const DateTime server = utc + c.serverMinusUtcMinutes / 1440.0;
        EXPECT_EQ(utcOffsetMinutes(server, utc), c.offset) << c.json;
        // With false, the same moment is plain local text: the T becomes a space and everything
        // after 19 characters is cut, e.g. "2026-03-01 21:00:24".
        EXPECT_EQ(MomentFormat(true, c.offset)(server), c.json);
        EXPECT_EQ(MomentFormat(false, c.offset)(server),
                  std::string(c.json).replace(10, 1, " ").substr(0, 19));
    }
}

TEST(ScheduleWords, EveryKindAsTheDatabaseCountsIt) {
    const auto at = [](int h, int m) { return std::optional<DateTime>(DateTime::fromTime(h, m)); };
    struct Case {
        TaskSchedule s;
        std::string event;
        std::string words;
    };
    std::vector<Case> cases;
    // Each case starts from a default TaskSchedule that the lambda changes; an empty event name is
    // passed on as std::nullopt.
    const auto add = [&](auto set, std::string words, std::string event = "") {
        TaskSchedule s;
        set(s);
        cases.push_back({s, event, words});
    };
    // Kind 0 runs on an event, 1 every timeInterval, 2 every dateInterval days, 3 every
    // dateInterval weeks on weekDay and 4 monthly; other kinds print their number. An unset
    // absoluteTime prints as 00:00.
    add([](TaskSchedule& s) { s.scheduleKind = 0; }, "on event DEMO_EVENT", "DEMO_EVENT");
    add([](TaskSchedule& s) { s.scheduleKind = 0; }, "on event (no name)");
    add([&](TaskSchedule& s) { s.scheduleKind = 1, s.timeInterval = at(0, 0); },
        "every 1 min");  // counts as one
    add([&](TaskSchedule& s) { s.scheduleKind = 1, s.timeInterval = at(2, 30); }, "every 2 h 30 min");
    add([&](TaskSchedule& s) { s.scheduleKind = 1, s.timeInterval = at(1, 0); }, "every 1 h");
    add([&](TaskSchedule& s) { s.scheduleKind = 2, s.absoluteTime = at(6, 0); }, "every day at 06:00");
    add([&](TaskSchedule& s) { s.scheduleKind = 2, s.dateInterval = 3, s.absoluteTime = at(6, 0); },
        "every 3 days at 06:00");
    add([&](TaskSchedule& s) { s.scheduleKind = 3, s.weekDay = 1, s.absoluteTime = at(7, 15); },
        "every week on Monday at 07:15");
    // Week day 1 is Monday, 5 Friday and 0 Sunday; 9 is no day, and the words say so.
    add([&](TaskSchedule& s) { s.scheduleKind = 3, s.dateInterval = 2, s.weekDay = 9; },
        "every 2 weeks on (no valid week day) at 00:00");
    add(
        [&](TaskSchedule& s) {
            // months is a bit mask with January in bit 0: 0xFFF, all twelve bits, reads as every
            // month, 1 | 8 as Jan and Apr, and 2048 (bit 11) as Dec.
            s.scheduleKind = 4, s.months = 0xFFF, s.dayOfMonth = 1, s.absoluteTime = at(6, 0);
        },
        "on day 1 of every month at 06:00");
    // A negative dayOfMonth counts back from the month's end: -2 is the 2nd last day.
    add([&](TaskSchedule& s) { s.scheduleKind = 4, s.months = 1 | 8, s.dayOfMonth = -2; },
        "on the 2nd last day of Jan, Apr at 00:00");
    add(
        [&](TaskSchedule& s) {
            // With dayOrWeek 0, dayOfMonth is the ordinal of weekDay within the month: 2 and 5
            // give the 2nd Friday, and -1 the last.
            s.scheduleKind = 4, s.months = 2048, s.dayOrWeek = 0, s.dayOfMonth = 2, s.weekDay = 5;
        },
        "on the 2nd Friday of Dec at 00:00");
    add(
        [&](TaskSchedule& s) {
            s.scheduleKind = 4, s.months = 0xFFF, s.dayOrWeek = 0, s.dayOfMonth = -1, s.weekDay = 0;
        },
        "on the last Sunday of every month at 00:00");
    add([&](TaskSchedule& s) { s.scheduleKind = 4, s.months = 0xFFF; },
        "monthly, without a day (never runs)");
    add([](TaskSchedule& s) { s.scheduleKind = 9; }, "schedule kind 9");
    add([](TaskSchedule&) {}, "no schedule");
    for (const Case& c : cases)
        EXPECT_EQ(scheduleInWords(c.s, c.event.empty() ? std::nullopt : std::optional(c.event)), c.words);
}

TEST(Json, AnyTextIsWrittenSoThatItParsesBack) {
    // The length 12 keeps the embedded NUL and the bell after it, which a plain literal would cut
    // at the NUL.
    const std::string texts[] = {
        "plain",   "quote \" backslash \\ slash /", "lines\nand\ttabs\r", std::string("nul \0 bell \a", 12),
        "Отчёт ✓", "broken \xD0 \xFF utf-8"};
    for (const std::string& text : texts) {
        JsonValue object = JsonValue::object();
        object.set("text", text);
        object.set("list", JsonValue::array());
        for (int indent : {0, 2}) {
            const JsonValue back = test::JsonReader::parse(object.dump(indent));
            // Each invalid byte comes back as the UTF-8 form of U+FFFD, so the dump stays valid
            // JSON.
            if (text.starts_with("broken"))
                EXPECT_EQ(back["text"].asString(), "broken \xEF\xBF\xBD \xEF\xBF\xBD utf-8");
            else
                EXPECT_EQ(back["text"].asString(), text);
        }
    }
    EXPECT_EQ(JsonValue(0.25).dump(), "0.25");
    EXPECT_EQ(JsonValue(static_cast<int64_t>(-7)).dump(), "-7");
}

// Task names and results come from whoever may write task rows: what they
// hold must not reach the terminal as commands.
TEST(TerminalText, ControlCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        bool keepLineBreaks;
        std::string shown;
    };
    const Case cases[] = {
        {"\x1B]0;owned\x07title", false, "\\x1B]0;owned\\x07title"},
        {"red \x1B[31mtext\x1B[0m", false, "red \\x1B[31mtext\\x1B[0m"},
        {"C1 \xC2\x9B"
         "2J csi",
         false, "C1 \\u009B2J csi"},
        {"del \x7F, nul " + std::string(1, '\0'), false, "del \\x7F, nul \\x00"},
        {"Отчёт ✓ \xC2\xA0nbsp", false, "Отчёт ✓ \xC2\xA0nbsp"},
        {"line\r\nnext\tcol\rover", true, "line\nnext\tcol\\x0Dover"},
        {"line\nnext", false, "line\\x0Anext"},
    };
    for (const Case& c : cases) EXPECT_EQ(terminalText(c.text, c.keepLineBreaks), c.shown) << c.text;

    Listing listing(std::vector<Column>{{"name", "NAME"}});
    listing.addRow().set("name", "a\x1B[2Jb\nc");
    std::ostringstream text, json;
    // Text output escapes the value as terminalText does, except that the newline is shown as a
    // space.
    listing.print(text, false);
    EXPECT_EQ(text.str(), "NAME\na\\x1B[2Jb c\n");
    listing.print(json, true);
    // JSON output carries no raw escape byte either, yet parses back to the exact original value.
    EXPECT_EQ(json.str().find('\x1B'), std::string::npos);
    EXPECT_EQ(test::JsonReader::parse(json.str()).items()[0]["name"].asString(), "a\x1B[2Jb\nc");
}

}  // namespace
}  // namespace tavrix::ctl
