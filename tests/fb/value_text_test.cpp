/*
 * Checks the fb::detail helpers that turn scaled integers, floating values and DateTime into text,
 * and that parse text back into numbers and date-times, partly through tables of cases and partly
 * through direct expectations.
 */
#include "fb/value_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrix {

using namespace fb::detail;

TEST(ValueText, ScaledIntegers) {
    // Each case is a stored integer with a decimal scale (value times ten to the scale), its exact
    // text and its value rounded to a whole number; for example 12345 at scale -2 is 123.45 and
    // rounds to 123, and -250 at -2 is -2.50 and rounds away from zero to -3.
    struct {
        int64_t value;
        int scale;
        const char* text;
        int64_t rounded;
    } const cases[] = {
        {12345, -2, "123.45", 123},
        {-5, -2, "-0.05", 0},
        {-250, -2, "-2.50", -3},
        {250, -2, "2.50", 3},
        {249, -2, "2.49", 2},
        {7, 0, "7", 7},
        {0, -3, "0.000", 0},
        {12, 2, "1200", 1200},
        {std::numeric_limits<int64_t>::min(), -2, "-92233720368547758.08", -92233720368547758},
    };
    // SCOPED_TRACE labels any failure with the case's text; the last case, the int64 minimum, has
    // no positive int64 counterpart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scaledToString(c.value, c.scale), c.text);
        EXPECT_EQ(scaledToInt64(c.value, c.scale), c.rounded);
    }
    EXPECT_DOUBLE_EQ(scaledToDouble(12345, -2), 123.45);
}

TEST(ValueText, NumbersAndDateTimesAsText) {
    EXPECT_EQ(doubleToString(0.1), "0.1");
    EXPECT_EQ(doubleToString(-2.5e20), "-2.5e+20");
    EXPECT_EQ(floatToString(1.1f), "1.1");
    // A leap day; the timestamp text leaves out the fraction when it is zero and shows three
    // digits (.250) when a quarter second is added.
    const DateTime ts = DateTime::fromParts({2024, 2, 29, 13, 5, 9, 0});
    EXPECT_EQ(dateToString(ts), "2024-02-29");
    EXPECT_EQ(timeToString(ts), "13:05:09");
    EXPECT_EQ(timestampToString(ts), "2024-02-29 13:05:09");
    EXPECT_EQ(timestampToString(ts + 0.25 * DateTime::kOneSecond), "2024-02-29 13:05:09.250");
    EXPECT_EQ(dateToString(DateTime::fromDate(1800, 1, 2)), "1800-01-02");
}

TEST(ValueText, ParsesNumbersAndDateTimes) {
    EXPECT_EQ(parseInt64(" 42 "), 42);
    EXPECT_EQ(parseInt64("+7"), 7);
    // Fractional text is accepted and rounded, so 2.5 gives 3, while trailing text makes
    // parseDouble fail below.
    EXPECT_EQ(parseInt64("2.5"), 3);
    EXPECT_EQ(parseInt64("abc"), std::nullopt);
    EXPECT_EQ(parseInt64(""), std::nullopt);
    EXPECT_EQ(parseDouble("1.25"), 1.25);
    EXPECT_EQ(parseDouble("1.25x"), std::nullopt);

    struct {
        const char* text;
        const char* iso;  // empty: not a date-time
    } const cases[] = {
        {"2024-02-29", "2024-02-29 00:00:00.000"},
        {"2024-02-29 13:05", "2024-02-29 13:05:00.000"},
        {"2024-02-29T13:05:09.1234", "2024-02-29 13:05:09.123"},
        {" 1850-06-01 06:00:00 ", "1850-06-01 06:00:00.000"},
        {"13:05:09.5", "1899-12-30 13:05:09.500"},
        {"2024-13-01", ""},
        {"25:00", ""},
        {"2024-02-29 13", ""},
        {"yesterday", ""},
    };
    // A bare time is placed on 1899-12-30, and seconds are cut to milliseconds (.1234 becomes
    // .123); a month of 13, hour 25 or an hour without minutes is rejected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseDateTime(c.text);
        // A non-empty expected string means the text must parse; an empty one means it must not.
        if (*c.iso) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->toIsoString(), c.iso);
        } else {
            EXPECT_FALSE(parsed.has_value());
        }
    }
}

}  // namespace tavrix
