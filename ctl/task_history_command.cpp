// tavrixctl task history: the recorded changes of one task (SHD$TASKS_AUDIT),
// newest first, through the shared reader (tasks/task_audit.h).
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/command.h"
#include "ctl/output.h"
#include "ctl/registrations.h"
#include "ctl/server_time.h"
#include "tasks/task_audit.h"

namespace tavrix::ctl {

namespace {

constexpr int kDefaultChanges = 20;
// The upper bound passed to intValue for --limit; absent, the limit is kDefaultChanges.
constexpr int kMostChanges = 100000;

// An absent text becomes JSON null, not an empty string, so a missing value stays apart from an
// empty one.
JsonValue textOrNull(const std::optional<std::string>& text) {
    return text ? JsonValue(*text) : JsonValue();
}

JsonValue changeJson(const TaskAuditEntry& entry, const MomentFormat& moments) {
    JsonValue row = JsonValue::object();
    row.set("n", entry.number);
    // An entry without a time gives null for changed_at.
    row.set("changed_at", entry.changedAt ? JsonValue(moments(*entry.changedAt)) : JsonValue());
    row.set("user", entry.user);
    row.set("client_address", textOrNull(entry.clientAddress));
    row.set("client_process", textOrNull(entry.clientProcess));
    row.set("task_id", entry.taskId);
    row.set("action", entry.action);
    JsonValue columns = JsonValue::array();
    // Each column change becomes {column, old, new}, where old or new may be null.
    for (const TaskColumnChange& change : entry.changes) {
        JsonValue column = JsonValue::object();
        column.set("column", change.column);
        column.set("old", textOrNull(change.oldValue));
        column.set("new", textOrNull(change.newValue));
        columns.push(std::move(column));
    }
    row.set("changes", std::move(columns));
    return row;
}

// "2026-12-14 00:31:02  update  SYSDBA  from 127.0.0.1/50714 (/usr/bin/isql-fb)",
// then the column lines as stored, indented.
void printChange(std::ostream& out, const TaskAuditEntry& entry, const MomentFormat& moments) {
    // An entry without a time shows "-" in the time's place.
    std::string head = (entry.changedAt ? moments(*entry.changedAt) : std::string("-")) + "  " +
                       entry.action + "  " + entry.user;
    // The from part appears only if the address or the process is known; with a process and no
    // address it reads "from this machine (/usr/bin/isql-fb)".
    if (entry.clientAddress || entry.clientProcess) {
        head += "  from " + entry.clientAddress.value_or("this machine");
        if (entry.clientProcess) head += " (" + *entry.clientProcess + ")";
    }
    out << terminalText(head) << "\n";
    std::string lines = entry.changesText;
    // One trailing newline is dropped so that the loop prints no empty indented line at the end.
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    size_t from = 0;
    // from <= size lets an empty text still print one indented empty line. For "a\nb": find gives
    // 1, printing "a"; then npos clamped to 3, printing "b"; then from 4 ends the loop.
    while (from <= lines.size()) {
        const size_t end = std::min(lines.find('\n', from), lines.size());
        out << "  " << terminalText(std::string_view(lines).substr(from, end - from)) << "\n";
        from = end + 1;
    }
}

int showHistory(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    const int id = taskOperand(arguments);
    const int limit = arguments.intValue("limit", 1, kMostChanges).value_or(kDefaultChanges);
    const auto store = openRegistrations(context.iniFile);
    const auto db = connectRegistration(*store, n, context.iniFile);
    return onSchedulerTables(n, [&] {
        const std::vector<TaskAuditEntry> entries = readTaskAudit(*db, id, limit);
        // Times are formatted with the server's UTC offset, read from the same connection.
        const MomentFormat moments(context.json, readServerTime(*db).utcOffsetMinutes);
        // JSON output is always an array, empty when nothing is recorded; only the text output
        // prints a message for no changes.
        if (context.json) {
            JsonValue rows = JsonValue::array();
            for (const TaskAuditEntry& entry : entries) rows.push(changeJson(entry, moments));
            context.out << rows.dump() << "\n";
            return kExitSuccess;
        }
        if (entries.empty()) {
            context.out << "No changes of task " << id << " recorded.\n";
            return kExitSuccess;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            // A blank line separates one change from the next.
            if (i > 0) context.out << "\n";
            printChange(context.out, entries[i], moments);
        }
        return kExitSuccess;
    });
}

}  // namespace

// One command, task history, taking operands N and ID and the --limit option, handled by
// showHistory.
std::vector<Command> taskHistoryCommands() {
    return {
        {"task history",
         "N ID",
         "who changed task ID, when, from where and what: the newest changes first",
         {{"limit", "COUNT", "show at most this many changes (default 20)"}},
         true,
         showHistory},
    };
}

}  // namespace tavrix::ctl
