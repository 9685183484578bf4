// tavrixctl log: the run history of a registered database, following it as
// runs are logged, and pruning it on demand.
#include <chrono>
#include <iostream>
#include <set>

#include "ctl/command.h"
#include "ctl/interrupt.h"
#include "ctl/moment_input.h"
#include "ctl/output.h"
#include "ctl/registrations.h"
#include "ctl/run_rows.h"
#include "ctl/server_time.h"
#include "tasks/run_log.h"

namespace tavrix::ctl {

namespace {

using std::chrono::milliseconds;

// Runs are numbered when they begin to be logged and appear when their
// transaction commits, so a run may appear after one with a higher number.
// Following looks this far below the highest number printed.
constexpr int64_t kLateRunWindow = 200;
constexpr milliseconds kPollInterval{1000};
// RUN, STARTED, TOOK, TASK, NAME, ROWS: the widths of log --follow's columns.
const std::vector<size_t> kFollowWidths = {6, 19, 10, 5, 20, 14};

void printRun(Context& context, const Listing& listing, const JsonValue& row) {
    context.out << (context.json ? row.dump(0) : listing.textLine(row)) << std::endl;
}

// Prints the runs logged from now on until SIGINT or SIGTERM.
int follow(Context& context, fb::Database& db, RunLogFilter filter, int64_t lastShown,
           const MomentFormat& moments) {
    Listing listing = runListing();
    listing.setFollowWidths(kFollowWidths);
    std::set<int64_t> shown;
    int64_t highest = lastShown;
    while (!Interrupts::interrupted()) {
        filter.numberAbove = std::max<int64_t>(0, highest - kLateRunWindow);
        for (const RunLogEntry& run : readRunLog(db, filter)) {
            if (run.number <= lastShown || !shown.insert(run.number).second) continue;
            printRun(context, listing, runRow(run, moments));
            highest = std::max(highest, run.number);
        }
        shown.erase(shown.begin(), shown.lower_bound(highest - kLateRunWindow));
        if (!context.out) return kExitSuccess;  // the reader went away
        Interrupts::sleepFor(kPollInterval);
    }
    // Following ends with Ctrl-C: that is its normal end.
    return kExitSuccess;
}

int showLog(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    const std::optional<std::string> since = arguments.value("since");
    // Read here for the usage error; counted below from the server's time, in which the runs are logged.
    if (since)
        parseMomentOption(*since, DateTime::fromSystemTime(std::chrono::system_clock::now()), "--since");
    RunLogFilter filter;
    if (arguments.value("task"))
        filter.taskId = parseInt(*arguments.value("task"), -2'147'483'647, 2'147'483'647, "--task");
    filter.errorsOnly = arguments.has("errors");
    const bool following = arguments.has("follow");

    const auto store = openRegistrations(context.iniFile);
    const auto db = connectRegistration(*store, n, context.iniFile);
    return onSchedulerTables(n, [&] {
        const ServerTime server = readServerTime(*db);
        const MomentFormat moments(context.json, server.utcOffsetMinutes);
        // Without --since: the last day.
        filter.startedFrom = since ? parseMomentOption(*since, server.now, "--since") : server.now - 1.0;
        // The number first: a run logged while the history is read is followed, not lost.
        const int64_t last = following ? lastRunNumber(*db) : 0;
        const std::vector<RunLogEntry> runs = readRunLog(*db, filter);
        Listing listing = runListing();
        if (following) {
            // One run per line, text or JSON, as they come; the text under headings, in columns wide
            // enough for the usual run.
            listing.setFollowWidths(kFollowWidths);
            if (!context.json) context.out << listing.headingLine() << std::endl;
            int64_t lastShown = last;
            for (const RunLogEntry& run : runs) {
                printRun(context, listing, runRow(run, moments));
                lastShown = std::max(lastShown, run.number);
            }
            filter.startedFrom.reset();
            return follow(context, *db, filter, lastShown, moments);
        }
        for (const RunLogEntry& run : runs) listing.addRow() = runRow(run, moments);
        if (!context.json && listing.empty()) {
            context.out << "No runs logged in that time.\n";
            return kExitSuccess;
        }
        listing.print(context.out, context.json);
        return kExitSuccess;
    });
}

int pruneLog(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    const std::optional<int> days = arguments.intValue("older-than", 1, 365000);
    if (!days) throw UsageError("'log prune' needs --older-than DAYS");
    const auto store = openRegistrations(context.iniFile);
    const auto db = connectRegistration(*store, n, context.iniFile);
    const int64_t deleted = onSchedulerTables(n, [&] { return pruneRunLog(*db, *days); });
    context.out << "database " << n << ": deleted " << deleted << (deleted == 1 ? " run" : " runs")
                << " logged more than " << *days << (*days == 1 ? " day" : " days") << " ago.\n";
    return kExitSuccess;
}

}  // namespace

std::vector<Command> logCommands() {
    return {
        {"log",
         "N",
         "the runs registration N's database logged (by default those of the last day)",
         {{"task", "ID", "only the runs of this task"},
          {"since", "WHEN", "runs started since WHEN: YYYY-MM-DD [HH:MM], HH:MM, today, yesterday, 2h, 7d"},
          {"errors", "", "only the runs that failed"},
          {"follow", "",
           "then go on printing runs as they are logged, until Ctrl-C (--json: one object a line)"}},
         true,
         showLog},
        {"log prune",
         "N",
         "delete the runs logged more than DAYS days ago, in short transactions",
         {{"older-than", "DAYS", "the days of history to keep (at least 1)"}},
         false,
         pruneLog},
    };
}

}  // namespace tavrix::ctl
