/*
 * Reads and prunes the audit of task changes in SHD$TASKS_AUDIT and splits each entry's CHANGES
 * text into per-column old and new values. readTaskAudit and pruneTaskAuditBatch each open their
 * own transaction, probe for the audit table in it, run one statement and commit. Parsing goes
 * line by line: parseTaskChanges cuts the text into lines, and parseLine splits each line at the
 * first ': '. takeValue and takeQuoted then consume values from a string_view that they advance,
 * so what remains shows where parsing stopped.
 */
#include "tasks/task_audit.h"

#include <algorithm>

#include "common/errors.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

constexpr char kAuditTableSql[] = "select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'SHD$TASKS_AUDIT'";

// The first parameter is the row limit and the second the task id, bound by position in that
// order; order by N desc makes first keep the newest changes.
constexpr char kReadAuditSql[] =
    "select first ? N, CHANGED_AT, USER_NAME, CLIENT_ADDRESS, CLIENT_PROCESS, TASK_ID, ACTION, CHANGES\n"
    "from SHD$TASKS_AUDIT where TASK_ID = ? order by N desc";

// Separator between the old and new value of a column line; takeValue searches for it only outside
// quoted texts.
constexpr std::string_view kArrow = " -> ";

std::optional<std::string> optionalText(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asString();
}

// A quoted text at the start of `rest` ('...' with quotes doubled, and line
// feeds, returns and backslashes escaped by a backslash): its value, and
// `rest` moved past it; nothing when it is not one.
std::optional<std::string> takeQuoted(std::string_view& rest) {
    if (rest.empty() || rest.front() != '\'') return std::nullopt;
    std::string value;
    for (size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        // A doubled quote is one literal quote and a single quote closes the text: 'it''s' x
        // yields it's and leaves rest at " x".
        if (c == '\'') {
            if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                value += '\'';
                ++i;
                continue;
            }
            rest.remove_prefix(i + 1);
            return value;
        }
        // After a backslash, n and r become a line feed and a return, and any other character
        // stands for itself. A backslash as the last character is kept as is, and the text then
        // has no closing quote.
        if (c == '\\' && i + 1 < rest.size()) {
            const char next = rest[++i];
            value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
            continue;
        }
        value += c;
    }
    return std::nullopt;  // no closing quote
}

// One value: NULL, a quoted text, or a bare word (number, date, ***) up to
// `stop` (or the end when stop is empty). Moves `rest` past it.
std::optional<std::optional<std::string>> takeValue(std::string_view& rest, std::string_view stop) {
    // The outer optional empty means the value could not be parsed; the inner one empty means the
    // value was NULL.
    if (!rest.empty() && rest.front() == '\'') {
        auto quoted = takeQuoted(rest);
        if (!quoted) return std::nullopt;
        return std::optional<std::string>(std::move(*quoted));
    }
    // A bare word ends at the first occurrence of stop; the arrow inside a quoted text never cuts
    // it because quoted texts take the branch above.
    const size_t end = stop.empty() ? rest.size() : rest.find(stop);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // Only the bare word NULL is NULL; a quoted 'NULL' stays the four-letter text.
    if (word == "NULL") return std::optional<std::string>();
    return std::optional<std::string>(std::string(word));
}

TaskColumnChange parseLine(std::string_view line) {
    // Every failure below returns this, so a malformed line is kept whole rather than dropped.
    const TaskColumnChange unparsed{std::string(line), std::nullopt, std::nullopt};
    const size_t colon = line.find(": ");
    // A colon at position 0 would leave an empty column name, so such a line counts as unparsed.
    if (colon == std::string_view::npos || colon == 0) return unparsed;
    std::string_view rest = line.substr(colon + 2);
    const auto oldValue = takeValue(rest, kArrow);
    // For a quoted old value this checks what follows the closing quote: in "NAME: 'a' -> 'b'" the
    // rest must start with the arrow.
    if (!oldValue || rest.substr(0, kArrow.size()) != kArrow) return unparsed;
    rest.remove_prefix(kArrow.size());
    const auto newValue = takeValue(rest, {});
    // The new value must run to the end of the line, so text after a quoted new value makes the
    // whole line unparsed.
    if (!newValue || !rest.empty()) return unparsed;
    return {std::string(line.substr(0, colon)), *oldValue, *newValue};
}

}  // namespace

bool hasTaskAuditTable(fb::Database& db, fb::Transaction& tr) {
    if (!tr.active()) tr.start();
    fb::Query q(db, tr);
    q.setSql(kAuditTableSql);
    q.execute();
    const bool found = !q.eof();
    q.close();
    return found;
}

std::vector<TaskColumnChange> parseTaskChanges(std::string_view text) {
    std::vector<TaskColumnChange> changes;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Dropping a trailing return lets CRLF-stored text split like LF text; empty lines give no
        // entry.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) changes.push_back(parseLine(line));
        // With no line feed left the last line was the rest of the text, so the loop ends.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return changes;
}

std::vector<TaskAuditEntry> readTaskAudit(fb::Database& db, int taskId, int limit) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    // The probe starts tr, which the audit query then reuses.
    if (!hasTaskAuditTable(db, tr))
        throw UserError(
            "The scheduler tables of this database keep no audit of task changes yet: create the tables "
            "again to add it (the tasks and their history stay as they are).");
    std::vector<TaskAuditEntry> entries;
    fb::Query q(db, tr);
    q.setSql(kReadAuditSql);
    // A negative limit is clamped to 0, which yields no rows.
    q.param(0).setInt(std::max(limit, 0));
    q.param(1).setInt(taskId);
    for (q.execute(); !q.eof(); q.next()) {
        TaskAuditEntry entry;
        entry.number = q.field("N").asInt64();
        if (!q.field("CHANGED_AT").isNull()) entry.changedAt = q.field("CHANGED_AT").asDateTime();
        entry.user = q.field("USER_NAME").asString();
        entry.clientAddress = optionalText(q.field("CLIENT_ADDRESS"));
        entry.clientProcess = optionalText(q.field("CLIENT_PROCESS"));
        entry.taskId = q.field("TASK_ID").asInt();
        entry.action = q.field("ACTION").asString();
        // The stored text is kept alongside the parsed form, so lines that did not parse can still
        // be shown as written.
        entry.changesText = q.field("CHANGES").asString();
        entry.changes = parseTaskChanges(entry.changesText);
        entries.push_back(std::move(entry));
    }
    q.close();
    tr.commit();
    return entries;
}

int64_t pruneTaskAuditBatch(fb::Database& db, DateTime cutoff, int batchSize) {
    // nowait makes a row locked by another transaction fail at once instead of waiting for it.
    fb::Transaction tr(db, {"write", "read_committed", "rec_version", "nowait"});
    if (!hasTaskAuditTable(db, tr)) {
        // The probe has started the transaction, so it is committed rather than left open when
        // there is no audit table.
        tr.commit();
        return 0;
    }
    fb::Query del(db, tr);
    // rows caps how many rows one statement deletes, keeping each transaction's work bounded by
    // batchSize.
    del.setSql("delete from SHD$TASKS_AUDIT where CHANGED_AT < ? rows ?");
    del.param(0).setDateTime(cutoff);
    // A batchSize below 1 becomes 1, so a call can still delete a row.
    del.param(1).setInt(std::max(batchSize, 1));
    del.execute();
    // The count comes from the statement's own row counts, so the return value is only this
    // batch's deletions.
    const int64_t deleted = del.rowCounts().deleted;
    del.close();
    tr.commit();
    return deleted;
}

}  // namespace tavrix
