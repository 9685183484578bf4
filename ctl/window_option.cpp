/*
 * Reads --window options of the form DAYS=HH:MM-HH:MM or DAYS=off into a WindowSetting, and writes
 * a week of windows back as short text. parseWindowOption splits the option at '=', expands each
 * comma-separated day word through addDays and dayNumber, sorts and deduplicates the days, then
 * reads both times through timeOf. windowText and describeWindows work on TimeInterval values
 * indexed 0 Sunday .. 6 Saturday, and treat a window whose start is not before its end as off.
 */
#include "ctl/window_option.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "config/time_of_day.h"
#include "ctl/arguments.h"

namespace tavrix::ctl {

namespace {

// Indexed by day number, 0 Sunday; also used as the day names in describeWindows.
constexpr std::array<const char*, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Accepts the short name or the kWeekDays entry, without regard to case.
int dayNumber(const std::string& word, const std::string& option) {
    const std::string lower = toLowerAscii(word);
    for (int day = 0; day < 7; ++day) {
        if (lower == toLowerAscii(kShortDayNames[day]) || lower == toLowerAscii(kWeekDays[day])) return day;
    }
    throw UsageError("--window " + option + ": \"" + word +
                     "\" is not a day (sun, mon, ... sat, all, weekdays, weekend)");
}

// Appends the day numbers a word names; duplicates and order are handled later by the caller's
// sort and unique.
void addDays(std::vector<int>& days, const std::string& word, const std::string& option) {
    const std::string lower = toLowerAscii(word);
    if (lower == "all") {
        for (int day = 0; day < 7; ++day) days.push_back(day);
        return;
    }
    if (lower == "weekdays") {
        for (int day = 1; day <= 5; ++day) days.push_back(day);
        return;
    }
    if (lower == "weekend") {
        // Saturday then Sunday, so the appended order is not sorted.
        days.push_back(6);
        days.push_back(0);
        return;
    }
    // Only a word without one of the group names above can be a range.
    const size_t dash = word.find('-');
    if (dash == std::string::npos) {
        days.push_back(dayNumber(word, option));
        return;
    }
    const int first = dayNumber(word.substr(0, dash), option);
    const int last = dayNumber(word.substr(dash + 1), option);
    // A range wraps past Saturday: "fri-mon" gives 5, 6, 0, 1.
    for (int day = first;; day = (day + 1) % 7) {
        days.push_back(day);
        if (day == last) break;
    }
}

DateTime timeOf(const std::string& text, const std::string& option) {
    const std::optional<DateTime> time = parseTimeOfDay(text);
    if (!time) throw UsageError("--window " + option + ": \"" + text + "\" is not a time of day (HH:MM)");
    return *time;
}

}  // namespace

WindowSetting parseWindowOption(const std::string& option) {
    const size_t equals = option.find('=');
    // equals == 0 is a text with no days before '='.
    if (equals == std::string::npos || equals == 0)
        throw UsageError("--window " + option +
                         ": write DAYS=HH:MM-HH:MM or DAYS=off, e.g. mon-fri=08:00-20:00");
    WindowSetting setting;
    const std::string dayList = option.substr(0, equals);
    // from <= size lets a trailing comma yield an empty word, so "mon," is refused; a missing
    // comma clamps npos to the size.
    for (size_t from = 0; from <= dayList.size();) {
        const size_t comma = std::min(dayList.find(',', from), dayList.size());
        const std::string word = trimmed(dayList.substr(from, comma - from));
        if (word.empty()) throw UsageError("--window " + option + ": an empty day in the list");
        addDays(setting.days, word, option);
        from = comma + 1;
    }
    // "mon-wed,tue" gives 1, 2, 3, 2, then 1, 2, 3.
    std::sort(setting.days.begin(), setting.days.end());
    setting.days.erase(std::unique(setting.days.begin(), setting.days.end()), setting.days.end());

    const std::string value = trimmed(option.substr(equals + 1));
    // off returns with window left as constructed.
    if (toLowerAscii(value) == "off") return setting;
    const size_t dash = value.find('-');
    if (dash == std::string::npos)
        throw UsageError("--window " + option + ": the window is HH:MM-HH:MM or off");
    setting.window = {timeOf(value.substr(0, dash), option), timeOf(value.substr(dash + 1), option)};
    // The service serves from <= time < to: an end not after the start would
    // silently close the day.
    if (!(setting.window.timeFrom < setting.window.timeTo))
        throw UsageError("--window " + option +
                         ": the end must be after the start (write off for a closed day)");
    return setting;
}

std::string windowText(const TimeInterval& window) {
    // Any window whose start is not before its end prints off.
    if (!(window.timeFrom < window.timeTo)) return "off";
    return formatTimeOfDay(window.timeFrom) + "-" + formatTimeOfDay(window.timeTo);
}

std::string describeWindows(const std::array<TimeInterval, 7>& windows) {
    std::string text;
    // Monday first, so that the weekend stays together.
    constexpr std::array<int, 7> kOrder = {1, 2, 3, 4, 5, 6, 0};
    // Runs of neighbouring days with the same text are merged: five days of 08:00-20:00 and an off
    // weekend give "Mon-Fri 08:00-20:00, Sat-Sun off". Equal windows that are not neighbours stay
    // separate.
    for (size_t i = 0; i < kOrder.size();) {
        const std::string window = windowText(windows[kOrder[i]]);
        size_t j = i + 1;
        while (j < kOrder.size() && windowText(windows[kOrder[j]]) == window) ++j;
        if (!text.empty()) text += ", ";
        text += kShortDayNames[kOrder[i]];
        // A range is written only when the run covers more than one day.
        if (j - i > 1) text += std::string("-") + kShortDayNames[kOrder[j - 1]];
        text += " " + window;
        i = j;
    }
    return text;
}

}  // namespace tavrix::ctl
