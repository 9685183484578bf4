/*
 * Previews a schedule's coming runs by calling the database procedure SHD$NEXT_TIME again and
 * again, with the schedule's fields as parameters. The schedule parameters are bound once. Each
 * pass rebinds only AFTER_TIME and INCLUSIVE, and moves "after" to the moment just found. No row,
 * a NULL, the never moment or a moment that fails to advance ends the list.
 */
#include "tasks/schedule_preview.h"

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tasks/task_repository.h"

namespace tavrix {

namespace {

constexpr char kNextTimeSql[] =
    "select NEXT_TIME from SHD$NEXT_TIME(:SH_TYPE, :FIRST_RUN, :END_RUN, :ABSOLUTE_TIME, :TIME_INTERVAL,\n"
    "  :DATE_INTERVAL, :WEEK_DAY, :MONTHS, :DAY_OR_WEEK, :DAY_OF_MONTH, :AFTER_TIME, :INCLUSIVE)";

// An empty optional binds SQL NULL; both helpers follow this rule.
void setInt(fb::Param& param, const std::optional<int32_t>& value) {
    if (value)
        param.setInt(*value);
    else
        param.setNull();
}

void setDateTime(fb::Param& param, const std::optional<DateTime>& value) {
    if (value)
        param.setDateTime(*value);
    else
        param.setNull();
}

}  // namespace

DateTime neverRunTime() {
    return DateTime::fromDate(9999, 12, 31);
}

std::vector<DateTime> nextRunTimes(fb::Database& db, const TaskSchedule& schedule, DateTime from, int count) {
    std::vector<DateTime> runs;
    // A count of 0 or less returns an empty list without opening a transaction.
    if (count <= 0) return runs;
    fb::Transaction tr(db, TaskRepository::readParams());
    tr.start();
    fb::Query query(db, tr);
    query.setSql(kNextTimeSql);
    setInt(query.param("SH_TYPE"), schedule.scheduleKind);
    // Only the date part of the run bounds is passed, and only the time part of ABSOLUTE_TIME and
    // TIME_INTERVAL.
    setDateTime(query.param("FIRST_RUN"),
                schedule.firstRun ? std::optional(schedule.firstRun->datePart()) : std::nullopt);
    setDateTime(query.param("END_RUN"),
                schedule.endRun ? std::optional(schedule.endRun->datePart()) : std::nullopt);
    setDateTime(query.param("ABSOLUTE_TIME"),
                schedule.absoluteTime ? std::optional(schedule.absoluteTime->timePart()) : std::nullopt);
    setDateTime(query.param("TIME_INTERVAL"),
                schedule.timeInterval ? std::optional(schedule.timeInterval->timePart()) : std::nullopt);
    setInt(query.param("DATE_INTERVAL"), schedule.dateInterval);
    setInt(query.param("WEEK_DAY"), schedule.weekDay);
    setInt(query.param("MONTHS"), schedule.months);
    setInt(query.param("DAY_OR_WEEK"), schedule.dayOrWeek);
    setInt(query.param("DAY_OF_MONTH"), schedule.dayOfMonth);
    DateTime after = from;
    // The first call includes "from" itself; every later call excludes the previous moment, so
    // each further run is strictly later.
    bool inclusive = true;
    const DateTime never = neverRunTime();
    while (static_cast<int>(runs.size()) < count) {
        query.param("AFTER_TIME").setDateTime(after);
        query.param("INCLUSIVE").setInt(inclusive ? 1 : 0);
        query.execute();
        const bool none = query.eof() || query.field(size_t{0}).isNull();
        const DateTime next = none ? never : query.field(size_t{0}).asDateTime();
        query.close();
        // A moment that does not move on would repeat for ever.
        if (next >= never || (!inclusive && next <= after)) break;
        runs.push_back(next);
        after = next;
        inclusive = false;
    }
    tr.commit();
    return runs;
}

}  // namespace tavrix
