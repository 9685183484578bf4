/*
 * Reads, counts and prunes the run history in SHD$LOG. runLogSql builds one statement from a
 * RunLogFilter, and that statement is either only prepared (checkRunLogReadable) or executed
 * (readRunLog) with parameters bound just for the conditions the filter sets. Each function opens
 * and commits a read-committed transaction of its own. Pruning takes one cut-off from the server's
 * clock and then deletes in batches, each committed. The task-change audit is pruned with whatever
 * room a batch of runs leaves over, and the loop stops at the first batch smaller than its size.
 */
#include "tasks/run_log.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tasks/task_audit.h"

namespace tavrix {

namespace {

// The three helpers below turn a NULL column into an empty optional and otherwise return the
// column's value.
std::optional<DateTime> optionalMoment(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asDateTime();
}

std::optional<std::string> optionalText(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asString();
}

std::optional<int64_t> optionalCount(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asInt64();
}

std::string runLogSql(const RunLogFilter& filter) {
    // Only fixed texts are joined; every value goes in as a parameter.
    std::string sql =
        "select L.N, L.ID, T.NAME, L.TIME_START, L.TIME_END, L.DURATION, L.EXEC_RESULT, L.ERROR_FLAG,\n"
        "  L.INSERTED, L.UPDATED, L.DELETED\n"
        "from SHD$LOG L\n";
    // The inner join drops runs whose task is gone from SHD$TASKS; the left join keeps them, with
    // a NULL NAME.
    sql += filter.existingTasksOnly ? "  join" : "  left join";
    // The condition 1 = 1 lets each optional condition below be appended with a leading "and".
    sql += " SHD$TASKS T on T.ID = L.ID\nwhere 1 = 1";
    if (filter.taskId) sql += " and L.ID = :TASK";
    if (filter.startedFrom) sql += " and L.TIME_START >= :FROM_TIME";
    if (filter.startedBefore) sql += " and L.TIME_START < :BEFORE_TIME";
    // This keeps the rows that RunLogEntry::error() counts as failures; a NULL ERROR_FLAG fails
    // both comparisons, so it is left out, just as error() reads NULL as 0.
    if (filter.errorsOnly) sql += " and L.ERROR_FLAG <> 0 and L.ERROR_FLAG <> 2";  // 2: skipped runs
    if (filter.numberAbove) sql += " and L.N > :ABOVE";
    sql += "\norder by L.N";
    return sql;
}

}  // namespace

// Only prepares the statement, so no parameter is bound; a missing table or column makes prepare
// throw before anything is committed.
void checkRunLogReadable(fb::Database& db, const RunLogFilter& filter) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(runLogSql(filter));
    q.prepare();
    q.close();
    tr.commit();
}

std::vector<RunLogEntry> readRunLog(fb::Database& db, const RunLogFilter& filter) {
    std::vector<RunLogEntry> runs;
    // The callback always returns true, so every fetched row is kept.
    readRunLog(db, filter, [&runs](RunLogEntry&& run) {
        runs.push_back(std::move(run));
        return true;
    });
    return runs;
}

void readRunLog(fb::Database& db, const RunLogFilter& filter,
                const std::function<bool(RunLogEntry&&)>& take) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(runLogSql(filter));
    // Each parameter is bound only when runLogSql added its condition, so every name bound here
    // exists in the statement.
    if (filter.taskId) q.param("TASK").setInt(*filter.taskId);
    if (filter.startedFrom) q.param("FROM_TIME").setDateTime(*filter.startedFrom);
    if (filter.startedBefore) q.param("BEFORE_TIME").setDateTime(*filter.startedBefore);
    if (filter.numberAbove) q.param("ABOVE").setInt(*filter.numberAbove);

    for (q.execute(); !q.eof(); q.next()) {
        RunLogEntry run;
        run.number = q.field("N").asInt64();
        run.taskId = q.field("ID").asInt();
        run.taskName = optionalText(q.field("NAME"));
        run.timeStart = optionalMoment(q.field("TIME_START"));
        run.timeEnd = optionalMoment(q.field("TIME_END"));
        // Same NULL-to-empty rule as the helpers, written out for the double and 32-bit columns.
        if (!q.field("DURATION").isNull()) run.duration = q.field("DURATION").asDouble();
        run.result = optionalText(q.field("EXEC_RESULT"));
        if (!q.field("ERROR_FLAG").isNull()) run.errorFlag = q.field("ERROR_FLAG").asInt();
        run.inserted = optionalCount(q.field("INSERTED"));
        run.updated = optionalCount(q.field("UPDATED"));
        run.deleted = optionalCount(q.field("DELETED"));
        // A false from take ends the fetch early; the query is still closed and the transaction
        // committed.
        if (!take(std::move(run))) break;
    }
    q.close();
    tr.commit();
}

int64_t lastRunNumber(fb::Database& db) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    // coalesce turns the NULL max of an empty log into 0.
    q.setSql("select coalesce(max(N), 0) from SHD$LOG");
    q.execute();
    const int64_t last = q.field(0).asInt64();
    q.close();
    tr.commit();
    return last;
}

DateTime runLogCutoff(fb::Database& db, int days) {
    if (days < 1)
        throw UserError("The run history to keep must be at least one day, not " + std::to_string(days) +
                        ".");
    // The cut-off comes from the server's current_timestamp rather than the local clock; unlike
    // the reads above, this transaction is not nowait.
    fb::Transaction tr(db, {"read", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql("select dateadd(cast(? as integer) day to current_timestamp) from RDB$DATABASE");
    // The value is negated so that dateadd moves back: days = 30 adds -30 days to
    // current_timestamp.
    q.param(0).setInt(-static_cast<int64_t>(days));
    q.execute();
    const DateTime cutoff = q.field(0).asDateTime();
    q.close();
    tr.commit();
    return cutoff;
}

namespace {

// One pruning batch: the runs first, then, with what is left of the batch
// once no older run remains, the audit of task changes (in a transaction of
// its own, so that an audit the login may not delete from never holds up
// the run history).
struct PrunedRows {
    int64_t runs = 0;
    int64_t changes = 0;
    int64_t total() const { return runs + changes; }
};

PrunedRows pruneBatch(fb::Database& db, DateTime cutoff, int batchSize) {
    // A batchSize below 1 is raised to 1, so "rows ?" never receives 0 or a negative count.
    batchSize = std::max(batchSize, 1);
    PrunedRows pruned;
    {
        fb::Transaction tr(db, {"write", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query del(db, tr);
        // "rows ?" caps the delete at batchSize rows; no order is given, so which of the old rows
        // go first is left to the server.
        del.setSql("delete from SHD$LOG where TIME_START < ? rows ?");
        del.param(0).setDateTime(cutoff);
        del.param(1).setInt(batchSize);
        del.execute();
        pruned.runs = del.rowCounts().deleted;
        del.close();
        tr.commit();
    }
    // The audit is pruned only when the runs did not fill the batch. For example, batchSize 1000
    // with 400 runs deleted leaves room for 600 audit rows, while a full batch of runs prunes no
    // audit.
    if (pruned.runs < batchSize)
        pruned.changes = pruneTaskAuditBatch(db, cutoff, batchSize - static_cast<int>(pruned.runs));
    return pruned;
}

}  // namespace

int64_t pruneRunLogBatch(fb::Database& db, DateTime cutoff, int batchSize) {
    // The count returned adds audit rows to runs, so a caller can compare it with batchSize to
    // tell whether anything may be left.
    return pruneBatch(db, cutoff, batchSize).total();
}

int64_t pruneRunLog(fb::Database& db, int days, int batchSize) {
    // Raised here as well because the stop test below compares against batchSize.
    batchSize = std::max(batchSize, 1);
    // One cut-off for every batch, so that the loop ends even while runs go on being logged.
    const DateTime cutoff = runLogCutoff(db, days);
    int64_t runs = 0;
    for (;;) {
        const PrunedRows pruned = pruneBatch(db, cutoff, batchSize);
        runs += pruned.runs;
        // The loop stops at the first batch that deletes fewer than batchSize rows, counting both
        // kinds, but only runs are summed. With batchSize 1000: 1000 runs, then 300 runs plus 700
        // audit rows (1000, so it goes on), then 0 plus 200 (it stops); the result is 1300.
        if (pruned.total() < batchSize) return runs;
    }
}

}  // namespace tavrix
