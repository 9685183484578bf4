/*
 * Counts the schedule moments a late run of a time-driven task passes over, and words the one log
 * row that reports them. skipReason decides from the task's run control and its lateness whether
 * the run is skipped at all. between then walks the schedule forward from the due moment to now,
 * asking nextRunTimes for chunks of moments, and stops counting at kMostCounted. text turns the
 * result into the row's message through momentText.
 */
#include "service/missed_runs.h"

#include "tasks/schedule_preview.h"

namespace tavrix {

namespace {

// Moments asked for at a time.
constexpr int kChunk = 200;

// "2026-12-14 02:00:00": the timestamps of the row, to the second.
std::string momentText(DateTime moment) {
    // Anything after the seconds is cut, and the ISO 'T' between date and time becomes a space.
    std::string text = moment.toIsoString();
    if (text.size() > 19) text.resize(19);
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

}  // namespace

// `late` is in days, so the deadline's minutes are scaled by kOneMinute. START_DEADLINE is checked
// first and wins over MISFIRE_POLICY; with a deadline of 60 and a run 90 minutes late, the reason
// is "START_DEADLINE 60 min".
std::optional<std::string> MissedRuns::skipReason(const TaskRunControl& control, double late) {
    if (control.startDeadlineMinutes > 0 && late > control.startDeadlineMinutes * DateTime::kOneMinute)
        return "START_DEADLINE " + std::to_string(control.startDeadlineMinutes) + " min";
    if (control.misfirePolicy == 1 && late > kMissedAfter) return std::string("MISFIRE_POLICY 1");
    return std::nullopt;
}

MissedRuns MissedRuns::between(fb::Database& db, const TaskSchedule& schedule, DateTime due, DateTime now) {
    MissedRuns missed;
    // The due moment counts as the first missed run, whether or not the schedule still produces
    // it.
    missed.count = 1;
    missed.first = missed.last = due;
    DateTime after = due;
    for (;;) {
        // The first moment returned may be `after` itself.
        const std::vector<DateTime> moments = nextRunTimes(db, schedule, after, kChunk);
        // A chunk shorter than asked for means the schedule has no moments left.
        bool ended = static_cast<int>(moments.size()) < kChunk;
        for (const DateTime moment : moments) {
            // Skips `after` itself and anything not later than it, so a moment is never counted
            // twice across chunks.
            if (!(moment > after)) continue;
            if (moment > now) {
                ended = true;
                break;
            }
            // The count stops at exactly kMostCounted, with `more` set, and `last` is the last
            // moment counted.
            if (missed.count == kMostCounted) {
                missed.more = true;
                return missed;
            }
            ++missed.count;
            missed.last = moment;
        }
        if (ended || moments.empty()) return missed;
        // The next chunk starts from the last moment returned. The empty check above keeps back()
        // from being called on an empty vector.
        after = moments.back();
    }
}

std::string MissedRuns::text(const std::string& reason) const {
    // A single miss names one moment; otherwise a range, for example "Skipped 3 missed runs, due
    // from A to B (reason)".
    if (count == 1) return "Skipped 1 missed run, due at " + momentText(first) + " (" + reason + ")";
    return "Skipped " + std::string(more ? "more than " : "") + std::to_string(count) + " missed runs, due from " +
           momentText(first) + " to " + momentText(last) + (more ? " and later" : "") + " (" + reason + ")";
}

}  // namespace tavrix
