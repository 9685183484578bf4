/*
 * Tests that formatTimeOfDay writes a time as two-digit hours and minutes joined by a colon
 * whatever the global locale is, and which texts parseTimeOfDay accepts or rejects.
 */
#include "config/time_of_day.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace tavrix {

namespace {

// Locales whose time separator is not a colon, where one is installed.
bool useLocaleWithOtherTimeSeparator() {
    // The names are tried in order, and the first one that setlocale accepts becomes both the C
    // and the C++ global locale, so formatting through either library sees its separator.
    for (const char* name : {"fi_FI.UTF-8", "fi_FI.utf8", "da_DK.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            std::locale::global(std::locale(name));
            return true;
        }
    }
    return false;
}

// Puts both global locales back to the classic "C" locale when the test ends, even after a failed
// assertion, so later tests do not run under the locale chosen here.
class RestoreLocale {
  public:
    ~RestoreLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
};

}  // namespace

TEST(TimeOfDay, WrittenAsHoursColonMinutesUnderAnyLocale) {
    RestoreLocale restore;
    for (bool otherLocale : {false, true}) {
        // The first pass runs under the current locale; when none of the listed locales can be
        // set, the second pass is skipped.
        if (otherLocale && !useLocaleWithOtherTimeSeparator()) break;        // only C locales installed
        EXPECT_EQ(formatTimeOfDay(DateTime::fromTime(9, 30, 45)), "09:30");  // seconds dropped
        EXPECT_EQ(formatTimeOfDay(DateTime::fromTime(0, 0)), "00:00");
        // Seconds and milliseconds are cut off, not rounded: 23:59:59.999 still gives "23:59".
        EXPECT_EQ(formatTimeOfDay(DateTime::fromTime(23, 59, 59, 999)), "23:59");
        EXPECT_EQ(parseTimeOfDay("09:30"), DateTime::fromTime(9, 30));
    }
}

TEST(TimeOfDay, Parsing) {
    // A std::nullopt in expected marks a text that must be rejected: an hour of 24, a minute of
    // 60, another separator, one or four fields, or a space inside a number; spaces around the
    // time, single digits and optional seconds are accepted.
    const struct {
        const char* text;
        std::optional<DateTime> expected;
    } cases[] = {
        {"10:00", DateTime::fromTime(10, 0)},
        {" 9:5 ", DateTime::fromTime(9, 5)},
        {"09:30:45", DateTime::fromTime(9, 30, 45)},
        {"23:59:59", DateTime::fromTime(23, 59, 59)},
        {"24:00", std::nullopt},
        {"10:60", std::nullopt},
        {"10.00", std::nullopt},
        {"10", std::nullopt},
        {"10:00:00:00", std::nullopt},
        {"1 0:00", std::nullopt},
        {"", std::nullopt},
        {"ten", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTimeOfDay(c.text), c.expected) << '"' << c.text << '"';
    // The parsed value holds only a time, and its date part is zero days.
    EXPECT_EQ(parseTimeOfDay("19:00")->datePart().days(), 0.0);
}

}  // namespace tavrix
