/*
 * Turns command-line text into DateTime values: calendar dates, moments relative to a caller-given
 * now, and times of day. Two helpers do the strict parts: readDate reads a full YYYY-MM-DD and
 * readAgo reads a count of minutes, hours or days. parseMomentOption tries its forms in a fixed
 * order: the words, then a time ago, a date, a date with a time, and a bare time of day. Days are
 * the unit of DateTime arithmetic, so adding 1.0 moves one day and a time's days() is a fraction
 * of one.
 */
#include "ctl/moment_input.h"

#include <cstdio>
#include <optional>

#include "config/time_of_day.h"
#include "ctl/arguments.h"

namespace tavrix::ctl {

namespace {

std::optional<DateTime> readDate(const std::string& text) {
    int year = 0, month = 0, day = 0, used = 0;
    // %n stores how many characters were consumed, so comparing it with the text's size rejects a
    // valid date followed by any extra characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 ||
        static_cast<size_t>(used) != text.size())
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const DateTime date = DateTime::fromDate(year, month, day);
    // 31 April would roll over into May.
    const DateTime::Parts parts = date.parts();
    if (parts.month != month || parts.day != day) return std::nullopt;
    return date;
}

std::optional<DateTime> readAgo(const std::string& text, DateTime now) {
    // One character can hold a unit but no number, so "h" alone is rejected here; this also keeps
    // the number below from being empty.
    if (text.size() < 2) return std::nullopt;
    double unit = 0;
    switch (text.back()) {
        case 'm':
            unit = DateTime::kOneMinute;
            break;
        case 'h':
            unit = DateTime::kOneHour;
            break;
        case 'd':
            unit = 1.0;
            break;
        default:
            return std::nullopt;
    }
    const std::string number = text.substr(0, text.size() - 1);
    // At most six digits keeps std::stoi within int: "90m" gives now minus 90 minutes, and "7d"
    // gives now minus 7.0 days.
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 6) return std::nullopt;
    return now - std::stoi(number) * unit;
}

}  // namespace

DateTime parseDateOption(const std::string& text, DateTime now, const std::string& what) {
    if (text == "today") return now.datePart();
    if (text == "tomorrow") return now.datePart() + 1.0;
    // The size limit counts the '+', so at most five digits are accepted; "+3" gives the start of
    // today plus 3.0.
    if (text.size() > 1 && text[0] == '+' && text.find_first_not_of("0123456789", 1) == std::string::npos &&
        text.size() <= 6)
        return now.datePart() + std::stoi(text.substr(1));
    if (const std::optional<DateTime> date = readDate(text)) return *date;
    throw UsageError(what + " must be a date YYYY-MM-DD, today, tomorrow or +DAYS, not \"" + text + "\"");
}

DateTime parseMomentOption(const std::string& text, DateTime now, const std::string& what) {
    if (text == "today") return now.datePart();
    if (text == "yesterday") return now.datePart() - 1.0;
    if (const std::optional<DateTime> ago = readAgo(text, now)) return *ago;
    if (const std::optional<DateTime> date = readDate(text)) return *date;
    // A blank or a 'T' separates the date from the time. Both halves must be read, or the text
    // falls through to the bare time-of-day attempt on the whole text.
    const size_t split = text.find_first_of(" T");
    if (split != std::string::npos) {
        const std::optional<DateTime> date = readDate(text.substr(0, split));
        const std::optional<DateTime> time = parseTimeOfDay(text.substr(split + 1));
        if (date && time) return *date + time->days();
    }
    // A bare time is always taken on today's date, even when it lies after now.
    if (const std::optional<DateTime> time = parseTimeOfDay(text)) return now.datePart() + time->days();
    throw UsageError(
        what + " must be YYYY-MM-DD [HH:MM], HH:MM, today, yesterday or a time ago like 2h or 7d, not \"" +
        text + "\"");
}

DateTime parseTimeOption(const std::string& text, const std::string& what) {
    if (const std::optional<DateTime> time = parseTimeOfDay(text)) return *time;
    throw UsageError(what + " must be a time of day HH:MM, not \"" + text + "\"");
}

}  // namespace tavrix::ctl
