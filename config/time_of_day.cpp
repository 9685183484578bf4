/*
 * Converts times of day between the configuration file's colon form and DateTime, and decides
 * whether a local moment falls inside its weekday's working window. Parsing trims blanks, splits
 * at every colon and accepts two or three fields of one or two digits each. Formatting writes a
 * zero-padded hour and minute. The window test reduces the moment and both window bounds to whole
 * milliseconds of the day before it compares them.
 */
#include "config/time_of_day.h"

#include <cmath>
#include <cstdint>

#include <cstdio>
#include <vector>

#include "common/text.h"

namespace tavrix {

namespace {

// A field of one or two decimal digits.
std::optional<int> parseField(std::string_view field) {
    // An empty field or a field of three digits fails, so no value above 99 reaches the range
    // checks. For example, "7:" gives an empty second field.
    if (field.empty() || field.size() > 2) return std::nullopt;
    int value = 0;
    for (char ch : field) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return value;
}

std::vector<std::string_view> splitAtColons(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        // npos means no colon is left, so the rest of the text, even if empty, is the last field:
        // "7:30:" gives "7", "30" and "".
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string formatTimeOfDay(DateTime time) {
    const DateTime::Parts parts = time.parts();
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", parts.hour, parts.minute);
    return text;
}

std::optional<DateTime> parseTimeOfDay(std::string_view text) {
    const std::vector<std::string_view> fields = splitAtColons(trimSpace(text));
    if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
    const std::optional<int> hour = parseField(fields[0]);
    const std::optional<int> minute = parseField(fields[1]);
    // Without a third field the seconds count as 0, so "7:05" gives 07:05:00.
    const std::optional<int> second = fields.size() == 3 ? parseField(fields[2]) : std::optional<int>(0);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return DateTime::fromTime(*hour, *minute, *second);
}

namespace {

int64_t millisecondsOfDay(DateTime timeOfDay) {
    // days() is a fraction of a day, and multiplying by 86,400,000 gives milliseconds: 0.5 gives
    // 43,200,000. Rounding to the nearest makes a value a hair under 07:00 count as exactly 07:00.
    return std::llround(timeOfDay.days() * 86400000.0);
}

}  // namespace

bool insideWorkingWindow(const std::array<TimeInterval, 7>& week, DateTime localTime) {
    const DateTime::Parts p = localTime.parts();  // rounded to the millisecond, the day with it
    const int weekDay = DateTime::fromDate(p.year, p.month, p.day).dayOfWeek();
    // Rebuilding the time from the parts drops the date, leaving only the milliseconds since
    // midnight.
    const int64_t time = millisecondsOfDay(DateTime::fromTime(p.hour, p.minute, p.second, p.millisecond));
    const TimeInterval& window = week[static_cast<size_t>(weekDay)];
    // With a 07:00–17:00 window, 07:00:00.000 is inside and 17:00:00.000 is not. A window whose
    // end is not after its start contains no moment.
    return millisecondsOfDay(window.timeFrom) <= time && time < millisecondsOfDay(window.timeTo);
}

}  // namespace tavrix
