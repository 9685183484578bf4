#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"

namespace tavrix {

namespace fb {
class Database;
class Transaction;
}  // namespace fb

// One column of a task change as SHD$TASKS_AUDIT lists it ("COLUMN: old ->
// new"): the values as the trigger wrote them, texts without their quotes and
// escapes; an empty optional is NULL. Secrets read "***".
struct TaskColumnChange {
    std::string column;
    std::optional<std::string> oldValue, newValue;
    bool operator==(const TaskColumnChange&) const = default;
};

// One change of a task: when, by whom, from where, and its columns.
struct TaskAuditEntry {
    int64_t number = 0;  // N, in the order the changes were made
    std::optional<DateTime> changedAt;
    std::string user;
    std::optional<std::string> clientAddress, clientProcess;
    int taskId = 0;
    std::string action;       // "insert", "update" or "delete"
    std::string changesText;  // the column lines as stored
    std::vector<TaskColumnChange> changes;
};

// Whether the scheduler tables have the audit of task changes; tables made
// before it existed do not. Asked in the caller's transaction, which is
// started when it is not active and left open.
bool hasTaskAuditTable(fb::Database& db, fb::Transaction& tr);

// The last `limit` changes of task `taskId`, newest first, read in a
// read-only transaction of its own that waits for no lock. Throws UserError
// when the tables have no audit yet.
std::vector<TaskAuditEntry> readTaskAudit(fb::Database& db, int taskId, int limit);

// The column lines of CHANGES, parsed; a line that does not follow the form
// keeps its whole text as the column's name, with both values NULL.
std::vector<TaskColumnChange> parseTaskChanges(std::string_view text);

// Deletes at most batchSize audit rows changed before cutoff in a
// transaction of its own, committed; returns the number deleted, 0 when the
// tables have no audit.
int64_t pruneTaskAuditBatch(fb::Database& db, DateTime cutoff, int batchSize);

}  // namespace tavrix
