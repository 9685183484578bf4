/*
 * Answers schema questions about the scheduler tables and reads the server clock, each with one
 * query in a transaction the caller owns. It also recognises the error a query raises when those
 * tables are missing. The two probes share anyRow: it starts the transaction if needed, runs the
 * statement and reports whether a first row came back. It closes the query but never commits.
 */
#include "tasks/scheduler_tables.h"

#include <string>

#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix {

namespace {

// Whether a statement returns a row, in the caller's transaction.
bool anyRow(fb::Database& db, fb::Transaction& tr, const char* sql) {
    if (!tr.active()) tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    // eof straight after execute means the statement produced no row; only existence matters, so
    // no field is read.
    const bool found = !q.eof();
    q.close();
    return found;
}

}  // namespace

bool hasRunRequestTable(fb::Database& db, fb::Transaction& tr) {
    return anyRow(db, tr, kRunRequestTableSql);
}

bool hasRunMarkColumn(fb::Database& db, fb::Transaction& tr) {
    return anyRow(db, tr, kRunMarkColumnSql);
}

DateTime readServerTime(fb::Database& db, fb::Transaction& tr) {
    if (!tr.active()) tr.start();
    fb::Query q(db, tr);
    q.setSql(kServerTimeSql);
    q.execute();
    // RDB$DATABASE holds a single row, so field 0 is read without checking eof.
    const DateTime now = q.field(0).asDateTime();
    q.close();
    return now;
}

bool isMissingSchedulerTable(const std::exception& error) {
    constexpr intptr_t kRelationUnknown = 335544580;   // isc_dsql_relation_err
    constexpr intptr_t kProcedureUnknown = 335544581;  // isc_dsql_procedure_err
    const std::string text = error.what();
    const auto* fbError = dynamic_cast<const fb::Error*>(&error);
    // The procedures (SHD$NEXT_TIME) come with the tables, by the same script.
    const bool unknown =
        (fbError && (fbError->hasCode(kRelationUnknown) || fbError->hasCode(kProcedureUnknown))) ||
        text.find("Table unknown") != std::string::npos ||
        text.find("Procedure unknown") != std::string::npos;
    // Both tests must hold, so an unknown-object error naming a non-SHD$ table is not taken for
    // missing scheduler tables.
    return unknown && text.find("SHD$") != std::string::npos;
}

}  // namespace tavrix
