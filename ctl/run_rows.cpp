/*
 * Turns logged runs into listing rows: runRow builds one JSON object per run, writing moments
 * through the given MomentFormat and filling missing values with null or zero, and runListing lays
 * out the text columns that read those keys, three of them through the formatters below.
 */
#include "ctl/run_rows.h"

#include <cmath>
#include <cstdio>

namespace tavrix::ctl {

namespace {

// Prints the rounded seconds with three decimals, whether the stored value reads as an integer or
// a double: 2 gives "2.000 s".
std::string secondsText(const JsonValue& row) {
    const JsonValue& seconds = row["duration_seconds"];
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s",
                  seconds.isInt() ? static_cast<double>(seconds.asInt()) : seconds.asDouble());
    return text;
}

// All three counts go in one column: inserted 3, updated 0, deleted 1 give "+3 ~0 -1".
std::string rowsText(const JsonValue& row) {
    return "+" + std::to_string(row["inserted"].asInt()) + " ~" + std::to_string(row["updated"].asInt()) +
           " -" + std::to_string(row["deleted"].asInt());
}

// When a row is marked both error and skipped, the error mark wins.
std::string resultText(const JsonValue& row) {
    const std::string mark = row["error"].asBool() ? "ERROR: " : row["skipped"].asBool() ? "SKIPPED: " : "";
    return mark + row["result"].asString();
}

}  // namespace

Listing runListing() {
    return Listing({{"n", "RUN"},
                    {"started", "STARTED"},
                    {"duration_seconds", "TOOK", "-", secondsText},
                    {"task_id", "TASK"},
                    {"task_name", "NAME", "(deleted)"},
                    {"inserted", "ROWS (+ ~ -)", "-", rowsText},
                    {"result", "RESULT", "", resultText}});
}

JsonValue runRow(const RunLogEntry& run, const MomentFormat& moments) {
    JsonValue row = JsonValue::object();
    row.set("n", run.number);
    row.set("task_id", run.taskId);
    row.set("task_name", run.taskName.value_or("").empty() ? JsonValue() : JsonValue(*run.taskName));
    row.set("started", run.timeStart ? JsonValue(moments(*run.timeStart)) : JsonValue());
    row.set("ended", run.timeEnd ? JsonValue(moments(*run.timeEnd)) : JsonValue());
    // The logged duration is in days; multiplying by 86400 gives seconds, rounded to milliseconds:
    // 0.0000125 days becomes 1.08 s.
    row.set("duration_seconds",
            run.duration ? JsonValue(std::round(*run.duration * 86400.0 * 1000.0) / 1000.0) : JsonValue());
    row.set("result", run.result.value_or(""));
    row.set("error", run.error());
    row.set("skipped", run.skipped());
    row.set("inserted", run.inserted.value_or(0));
    row.set("updated", run.updated.value_or(0));
    row.set("deleted", run.deleted.value_or(0));
    return row;
}

}  // namespace tavrix::ctl
