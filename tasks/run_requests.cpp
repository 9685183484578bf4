#include "tasks/run_requests.h"

#include <optional>
#include <string>

#include "common/errors.h"
#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tasks/scheduler_tables.h"

namespace tavrix {

namespace {

// The task's TASK_ACTIVE, or nothing when there is no such task.
std::optional<int> taskActive(fb::Database& db, fb::Transaction& tr, int taskId) {
    fb::Query q(db, tr);
    q.setSql("select TASK_ACTIVE from SHD$TASKS where ID = ?");
    q.param(0).setInt(taskId);
    q.execute();
    if (q.eof()) return std::nullopt;
    return q.field(0).asInt();
}

// Firebird's codes for a row that another transaction has changed and not yet committed.
constexpr intptr_t kLockConflict = 335544345;    // isc_lock_conflict
constexpr intptr_t kUpdateConflict = 335544451;  // isc_update_conflict
constexpr intptr_t kReadConflict = 335545096;    // isc_read_conflict

void requireRunRequestTable(fb::Database& db, fb::Transaction& tr) {
    if (!hasRunRequestTable(db, tr))
        throw UserError("This database's scheduler tables predate run requests: "
                        "create the tables again to upgrade them.");
}

}  // namespace

int64_t requestRunNow(fb::Database& db, int taskId) {
    fb::Transaction tr(db, {"write", "read_committed", "rec_version", "nowait"});
    tr.start();
    requireRunRequestTable(db, tr);
    const std::optional<int> active = taskActive(db, tr, taskId);
    if (!active) throw UserError("Task " + std::to_string(taskId) + " does not exist.");
    // The service runs only the tasks it has loaded, the active ones.
    if (*active != 1) throw UserError("Task " + std::to_string(taskId) + " is not active: activate it to run it.");
    fb::Query insert(db, tr);
    insert.setSql("insert into SHD$RUN_NOW (ID) values (?) returning N");
    insert.param(0).setInt(taskId);
    insert.execute();
    const int64_t request = insert.field(0).asInt64();
    insert.close();
    tr.commit();
    return request;
}

RunRequestState runRequestState(fb::Database& db, int64_t request) {
    fb::Transaction tr(db, {"read", "read_committed", "rec_version"});
    tr.start();
    requireRunRequestTable(db, tr);
    fb::Query q(db, tr);
    q.setSql("select STARTED from SHD$RUN_NOW where N = ?");
    q.param(0).setInt(request);
    q.execute();
    RunRequestState state = RunRequestState::Done;
    if (!q.eof())
        state = q.field(0).isNull() ? RunRequestState::Waiting : RunRequestState::Running;
    q.close();
    tr.commit();
    return state;
}

bool taskRunInProgress(fb::Database& db, int taskId) {
    // Without record versions a read of a row that another transaction holds fails at once, and takes
    // no lock of its own, so the look never stands in a run's way.
    fb::Transaction tr(db, {"read", "read_committed", "no_rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql("select ID from SHD$LAST where ID = ?");
    q.param(0).setInt(taskId);
    try {
        q.execute();
    } catch (const fb::Error& e) {
        if (e.hasCode(kReadConflict) || e.hasCode(kLockConflict) || e.hasCode(kUpdateConflict)) return true;
        throw;
    }
    q.close();
    tr.commit();
    return false;
}

bool cancelRunRequest(fb::Database& db, int64_t request) {
    fb::Transaction tr(db, {"write", "read_committed", "rec_version", "nowait"});
    tr.start();
    requireRunRequestTable(db, tr);
    fb::Query del(db, tr);
    del.setSql("delete from SHD$RUN_NOW where N = ? and STARTED is null");
    del.param(0).setInt(request);
    try {
        del.execute();
    } catch (const fb::Error& e) {
        // A service holds the row: it is marking the request started.
        if (e.hasCode(kLockConflict) || e.hasCode(kUpdateConflict)) return false;
        throw;
    }
    const bool withdrawn = del.rowCounts().deleted > 0;
    tr.commit();
    return withdrawn;
}

}  // namespace tavrix
