/*
 * Puts a task's stored schedule into words. scheduleInWords picks a wording by schedule kind and
 * hands the interval and monthly cases to helpers; these share the time-of-day and month-list
 * text. Missing optional fields read as defaults (one, zero or DateTime(0.0)) instead of failing,
 * and out-of-range values get a placeholder in words. taskKindName and scheduleKindName map stored
 * numbers to names and fall back to the number itself.
 */
#include "ctl/schedule_words.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/task_kinds.h"
#include "config/config_types.h"

namespace tavrix::ctl {

namespace {

constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Each month has one bit, bit 0 for Jan through bit 11 for Dec; all twelve set means every month.
constexpr int32_t kAllMonths = 0xFFF;

// Only hours and minutes are written; seconds are dropped.
std::string hoursMinutes(DateTime time) {
    const DateTime::Parts p = time.parts();
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", p.hour, p.minute);
    return text;
}

// A missing time reads as the time part of DateTime(0.0).
std::string atTime(const TaskSchedule& s) {
    return " at " + hoursMinutes(s.absoluteTime.value_or(DateTime(0.0)).timePart());
}

std::string dayName(const std::optional<int32_t>& weekDay) {
    // No value, or anything outside 0 to 6, gives a placeholder, so kWeekDays is only indexed
    // within range.
    if (!weekDay || *weekDay < 0 || *weekDay > 6) return "(no valid week day)";
    return std::string(kWeekDays[*weekDay]);
}

// "1st", "2nd", "3rd", "4th".
std::string ordinal(int n) {
    const char* suffix = n == 1 ? "st" : n == 2 ? "nd" : n == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

std::string intervalInWords(const TaskSchedule& s) {
    const DateTime::Parts p = s.timeInterval.value_or(DateTime(0.0)).timePart().parts();
    // Less than a minute counts as one minute; seconds are ignored.
    const int minutes = std::max(1, p.hour * 60 + p.minute);
    std::string text = "every";
    // 90 minutes give "every 1 h 30 min", 120 give "every 2 h", and a zero interval gives "every 1
    // min".
    if (minutes >= 60) text += " " + std::to_string(minutes / 60) + " h";
    if (minutes % 60) text += " " + std::to_string(minutes % 60) + " min";
    return text;
}

std::string everyCount(const std::optional<int32_t>& count, const char* one, const char* many) {
    // A missing, zero or negative count reads as 1: 3 gives "every 3 days", 1 gives "every day".
    const int n = std::max(1, count.value_or(1));
    return n == 1 ? std::string("every ") + one : "every " + std::to_string(n) + " " + many;
}

std::string monthsPart(const TaskSchedule& s) {
    const int32_t months = s.months.value_or(0);
    return (months & kAllMonths) == kAllMonths ? "every month" : monthsInWords(months);
}

std::string monthlyInWords(const TaskSchedule& s) {
    const int day = s.dayOfMonth.value_or(0);
    if (day == 0) return "monthly, without a day (never runs)";
    std::string when;
    // A missing dayOrWeek means counting days of the month; 0 means counting week days.
    if (s.dayOrWeek.value_or(1) != 0) {
        // 5 gives "on day 5", -1 gives "on the last day", -3 gives "on the 3rd last day".
        when = day > 0     ? "on day " + std::to_string(day)
               : day == -1 ? std::string("on the last day")
                           : "on the " + ordinal(-day) + " last day";
        when += " of ";
    } else {
        // The week-day count is capped at four: 2 gives "the 2nd" and that day's name, -1 "the
        // last", -3 "the 3rd last", and 6 reads as the 4th.
        const int n = std::min(4, std::abs(day));
        const std::string which = day > 0 ? ordinal(n) : n == 1 ? std::string("last") : ordinal(n) + " last";
        when = "on the " + which + " " + dayName(s.weekDay) + " of ";
    }
    return when + monthsPart(s) + atTime(s);
}

}  // namespace

std::string monthsInWords(int32_t months) {
    // Bits above the twelfth are ignored; 0x249 (bits 0, 3, 6, 9) gives "Jan, Apr, Jul, Oct", and
    // no bit set gives "no month".
    if ((months & kAllMonths) == kAllMonths) return "every month";
    std::string text;
    for (int m = 0; m < 12; ++m) {
        if (!(months & (1 << m))) continue;
        if (!text.empty()) text += ", ";
        text += kMonthNames[m];
    }
    return text.empty() ? "no month" : text;
}

std::string taskKindName(const std::optional<int32_t>& taskType) {
    if (!taskType) return "-";
    switch (taskKindOf(*taskType)) {
        case TaskKind::Sql:
            return "SQL";
        case TaskKind::Script:
            return "Script";
        case TaskKind::File:
            return "File";
    }
    // Reached when the stored number maps to none of the kinds in the switch.
    return "type " + std::to_string(*taskType);
}

std::string scheduleKindName(const std::optional<int32_t>& scheduleKind) {
    if (!scheduleKind) return "-";
    switch (scheduleKindOf(*scheduleKind)) {
        case ScheduleKind::Event:
            return "event";
        case ScheduleKind::Interval:
            return "interval";
        case ScheduleKind::Days:
            return "days";
        case ScheduleKind::Weeks:
            return "weeks";
        case ScheduleKind::Months:
            return "months";
    }
    return "kind " + std::to_string(*scheduleKind);
}

std::string scheduleInWords(const TaskSchedule& s, const std::optional<std::string>& eventName) {
    // An event schedule names its event when one is given; every other kind adds the wording of
    // its own helper.
    if (!s.scheduleKind) return "no schedule";
    switch (scheduleKindOf(*s.scheduleKind)) {
        case ScheduleKind::Event:
            return eventName && !eventName->empty() ? "on event " + *eventName : "on event (no name)";
        case ScheduleKind::Interval:
            return intervalInWords(s);
        case ScheduleKind::Days:
            return everyCount(s.dateInterval, "day", "days") + atTime(s);
        case ScheduleKind::Weeks:
            return everyCount(s.dateInterval, "week", "weeks") + " on " + dayName(s.weekDay) + atTime(s);
        case ScheduleKind::Months:
            return monthlyInWords(s);
    }
    return "schedule kind " + std::to_string(*s.scheduleKind);
}

}  // namespace tavrix::ctl
