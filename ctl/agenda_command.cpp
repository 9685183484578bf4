// tavrixctl agenda: every run due in the next hours across all registered
// databases, in time order, counted by each database's own SHD$NEXT_TIME.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <utility>

#include "common/task_kinds.h"
#include "ctl/command.h"
#include "ctl/interrupt.h"
#include "ctl/output.h"
#include "ctl/registrations.h"
#include "ctl/schedule_words.h"
#include "ctl/server_time.h"
#include "ctl/window_option.h"
#include "tasks/schedule_preview.h"
#include "tasks/task_repository.h"

namespace tavrix::ctl {

namespace {

// Runs of one task shown at most; a task every minute has 1440 a day.
constexpr int kMaxRunsPerTask = 500;
constexpr int kRunsPerQuery = 50;

struct DueRun {
    DateTime when;  // in the server's local time
    int registration;
    const TaskEntry* task;
    bool overdue;          // by the server's clock
    int utcOffsetMinutes;  // of the server's time
    bool retry;            // a failed run's pending retry
    std::optional<int32_t> retryAttempt;  // the attempt it will be
    // The moment in UTC: servers in different zones in one order.
    DateTime utc() const { return when - utcOffsetMinutes / 1440.0; }
};

// The task's runs from its stored next due time up to `until`: the service
// runs it at that time, even when its schedule would have given another. A
// due time already passed is run at once, once: missed moments are not
// caught up, the next run is the first moment after now.
std::vector<DateTime> runsUntil(fb::Database& db, const TaskEntry& entry, DateTime now, DateTime until,
                                bool& cut) {
    std::vector<DateTime> runs;
    const std::optional<DateTime> next = entry.state.nextTime;
    if (!next || *next >= neverRunTime() || *next > until) return runs;
    runs.push_back(*next);
    DateTime after = std::max(*next, now);
    while (static_cast<int>(runs.size()) < kMaxRunsPerTask) {
        // One second past: grid moments are whole minutes apart.
        const std::vector<DateTime> more =
            nextRunTimes(db, entry.task.schedule, after + DateTime::kOneSecond, kRunsPerQuery);
        for (DateTime moment : more) {
            if (moment > until) return runs;
            runs.push_back(moment);
        }
        if (static_cast<int>(more.size()) < kRunsPerQuery) return runs;
        after = more.back();
    }
    cut = true;
    runs.resize(kMaxRunsPerTask);
    return runs;
}

// The service serves a database only inside its working window of the day;
// a run due outside it waits for the window to open.
bool insideWindow(const Registration& registration, DateTime when) {
    std::array<TimeInterval, 7> week{};
    for (int day = 0; day < 7; ++day) week[static_cast<size_t>(day)] = getWorkTime(registration, day);
    return insideWorkingWindow(week, when);
}

std::string windowNote(const JsonValue& row) {
    std::string note;
    if (row["retry"].asBool())
        note = row["retry_attempt"].isInt() ? "retry, attempt " + std::to_string(row["retry_attempt"].asInt())
                                            : "retry";
    const auto add = [&note](const char* more) { note += (note.empty() ? "" : "; ") + std::string(more); };
    if (row["overdue"].asBool())
        add("overdue");
    else if (!row["in_window"].asBool())
        add("outside the working window");
    return note;
}

int showAgenda(Context& context, const Arguments& arguments) {
    const int hours = arguments.intValue("hours", 1, 24 * 366).value_or(24);
    const auto store = openRegistrations(context.iniFile);

    std::vector<std::vector<TaskEntry>> tasks(static_cast<size_t>(store->count()));
    std::vector<DueRun> due;
    std::set<std::pair<int, int>> cutTasks;  // registration and task ID
    int failures = 0;
    for (int n = 0; n < store->count(); ++n) {
        // One database that cannot be read must not hide the others.
        try {
            const auto db = connectRegistration(*store, n, context.iniFile);
            onSchedulerTables(n, [&] {
                // The server counts NEXT_TIME in its own time: what is due and overdue is by its clock.
                const ServerTime server = readServerTime(*db);
                const DateTime now = server.now;
                const DateTime until = now + hours * DateTime::kOneHour;
                // The agenda needs no run results: the list skips reading them.
                tasks[n] = TaskRepository(*db).list(TaskRepository::LastResult::Skip);
                for (const TaskEntry& entry : tasks[n]) {
                    if (entry.task.active.value_or(0) != 1) continue;
                    // A failed run to be tried again, whatever drives the task (SHD$LAST, where it has the
                    // columns).
                    if (const std::optional<DateTime> retry = entry.state.retryAt; retry && *retry <= until)
                        due.push_back({*retry, n, &entry, *retry < now, server.utcOffsetMinutes, true,
                                       entry.state.retryAttempt});
                    if (!isTimeDriven(scheduleKindOf(entry.task.schedule.scheduleKind.value_or(0)))) continue;
                    bool cut = false;
                    for (DateTime when : runsUntil(*db, entry, now, until, cut))
                        due.push_back(
                            {when, n, &entry, when < now, server.utcOffsetMinutes, false, std::nullopt});
                    if (cut) cutTasks.insert({n, entry.task.id});
                }
                return 0;
            });
        } catch (const std::exception& e) {
            if (Interrupts::interrupted()) throw;
            // Most messages name the database already.
            const std::string message = e.what();
            const std::string name = "database " + std::to_string(n);
            context.err << "tavrixctl agenda: "
                        << (message.find(name) == std::string::npos ? name + ": " : "") << errorLine(message)
                        << "\n";
            ++failures;
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const DueRun& a, const DueRun& b) {
        return a.utc() < b.utc() || (a.utc() == b.utc() && a.registration < b.registration);
    });

    Listing listing({{"when", "WHEN"},
                     {"n", "DB"},
                     {"task_id", "TASK"},
                     {"task_name", "NAME"},
                     {"schedule", "SCHEDULE"},
                     {"in_window", "NOTE", "", windowNote}});
    for (const DueRun& run : due) {
        JsonValue& row = listing.addRow();
        row.set("when", MomentFormat(context.json, run.utcOffsetMinutes)(run.when));
        row.set("n", run.registration);
        row.set("task_id", run.task->task.id);
        row.set("task_name", run.task->task.name.value_or(""));
        row.set("schedule", scheduleInWords(run.task->task.schedule, run.task->task.eventName));
        row.set("overdue", run.overdue);
        row.set("in_window", insideWindow(store->at(run.registration), run.when));
        row.set("retry", run.retry);
        row.set("retry_attempt", run.retryAttempt ? JsonValue(*run.retryAttempt) : JsonValue());
        // The task has more runs in the time than the agenda shows.
        row.set("runs_cut", cutTasks.contains({run.registration, run.task->task.id}));
    }
    const std::string inTheTime = " in the next " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
    if (!context.json && listing.empty()) {
        // Only where something could be read: a database that failed may have runs due.
        if (failures == 0)
            context.out << "No runs due" << inTheTime << ".\n";
        else if (failures < store->count())
            context.out << "No runs due" << inTheTime << " in the databases that could be read.\n";
    } else {
        listing.print(context.out, context.json);
    }
    if (!cutTasks.empty() && !context.json)
        context.out << "(only the first " << kMaxRunsPerTask << " runs of a task are shown)\n";
    return failures ? kExitFailure : kExitSuccess;
}

}  // namespace

std::vector<Command> agendaCommands() {
    return {{"agenda",
             "",
             "every run due in the next hours across all registered databases, in time order",
             {{"hours", "H", "how far ahead to look (default 24)"}},
             true,
             showAgenda}};
}

}  // namespace tavrix::ctl
