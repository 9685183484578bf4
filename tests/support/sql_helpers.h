#pragma once

#include <cstdint>
#include <string>

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"

// One-statement helpers for tests and benchmarks that set up and inspect a
// database beside the code under test. Header-only, so that the benchmarks
// use them without the test libraries.
namespace tavrix::test {

// Runs one statement (DDL too) in a transaction of its own and commits.
inline void execSql(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    q.close();
    tr.commit();
}

// The first column of the first row as an integer, read in a read-committed
// transaction of its own; -1 when there is no row.
inline int64_t scalarInt(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(sql);
    q.execute();
    const int64_t value = q.eof() ? -1 : q.field(0).asInt64();
    q.close();
    tr.commit();
    return value;
}

}  // namespace tavrix::test
