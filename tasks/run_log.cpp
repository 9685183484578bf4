#include "tasks/run_log.h"

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

std::optional<DateTime> optionalMoment(const fb::Field& field) {
    if (field.isNull()) return std::nullopt;
    return field.asDateTime();
}

}  // namespace

std::vector<RunLogEntry> readRunLog(fb::Database& db, const RunLogFilter& filter) {
    // Only fixed texts are joined; every value goes in as a parameter.
    std::string sql =
        "select L.N, L.ID, T.NAME, L.TIME_START, L.TIME_END, L.DURATION, L.EXEC_RESULT, L.ERROR_FLAG,\n"
        "  L.INSERTED, L.UPDATED, L.DELETED\n"
        "from SHD$LOG L\n"
        "  left join SHD$TASKS T on T.ID = L.ID\n"
        "where 1 = 1";
    if (filter.taskId) sql += " and L.ID = :TASK";
    if (filter.startedFrom) sql += " and L.TIME_START >= :FROM_TIME";
    if (filter.startedBefore) sql += " and L.TIME_START < :BEFORE_TIME";
    if (filter.errorsOnly) sql += " and L.ERROR_FLAG <> 0";
    if (filter.numberAbove) sql += " and L.N > :ABOVE";
    sql += "\norder by L.N";

    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    if (filter.taskId) q.param("TASK").setInt(*filter.taskId);
    if (filter.startedFrom) q.param("FROM_TIME").setDateTime(*filter.startedFrom);
    if (filter.startedBefore) q.param("BEFORE_TIME").setDateTime(*filter.startedBefore);
    if (filter.numberAbove) q.param("ABOVE").setInt(*filter.numberAbove);

    std::vector<RunLogEntry> runs;
    for (q.execute(); !q.eof(); q.next()) {
        RunLogEntry& run = runs.emplace_back();
        run.number = q.field("N").asInt64();
        run.taskId = q.field("ID").asInt();
        run.taskName = q.field("NAME").asString();
        run.timeStart = optionalMoment(q.field("TIME_START"));
        run.timeEnd = optionalMoment(q.field("TIME_END"));
        if (!q.field("DURATION").isNull()) run.duration = q.field("DURATION").asDouble();
        run.result = q.field("EXEC_RESULT").asString();
        run.error = q.field("ERROR_FLAG").asInt() != 0;
        run.inserted = q.field("INSERTED").asInt64();
        run.updated = q.field("UPDATED").asInt64();
        run.deleted = q.field("DELETED").asInt64();
    }
    q.close();
    tr.commit();
    return runs;
}

int64_t lastRunNumber(fb::Database& db) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql("select coalesce(max(N), 0) from SHD$LOG");
    q.execute();
    const int64_t last = q.field(0).asInt64();
    q.close();
    tr.commit();
    return last;
}

}  // namespace tavrix
