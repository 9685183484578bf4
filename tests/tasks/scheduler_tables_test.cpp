// What the scheduler tables of a database hold, against databases of the local server.
#include "tasks/scheduler_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

using test::execSql;
using test::TempDatabase;

class SchedulerTables : public ::testing::Test {
  protected:
    SchedulerTables() : conn(db.connect()) {
        SchemaInstaller().runScript(*conn, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
    }

    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

// Asked in the caller's transaction, which each starts when needed and
// leaves open.
TEST_F(SchedulerTables, TellsRunRequestsAndRunMarksInTheCallersTransaction) {
    fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
    EXPECT_TRUE(hasRunRequestTable(*conn, tr));
    EXPECT_TRUE(tr.active());
    EXPECT_TRUE(hasRunMarkColumn(*conn, tr));
    tr.commit();

    // Tables made before run requests and run marks existed.
    execSql(*conn, "drop trigger SHD$TASKS_RUN_NOW");
    execSql(*conn, "drop table SHD$RUN_NOW");
    execSql(*conn, "alter table SHD$LAST drop RUN_STARTED");
    EXPECT_FALSE(hasRunRequestTable(*conn, tr));
    EXPECT_FALSE(hasRunMarkColumn(*conn, tr));
    tr.commit();
}

TEST_F(SchedulerTables, ServerTimeIsATimestampInBothDialects) {
    const double local = DateTime::fromSystemTime(std::chrono::system_clock::now()).days();
    for (int dialect : {1, 3}) {
        auto other = db.connect("", dialect);
        fb::Transaction tr(*other, {"read", "read_committed", "rec_version"});
        const DateTime server = readServerTime(*other, tr);
        tr.commit();
        // The same machine's clock: a time of day, not a bare date.
        EXPECT_LT(std::fabs(server.days() - local), 1.0 / 24) << "dialect " << dialect;
        EXPECT_NE(server.timePart().days(), 0.0) << "dialect " << dialect;
    }
}

// The server's own error for a table the database lacks, and the same words
// carried by another error.
TEST(MissingSchedulerTable, OnlyAMissingSchedulerTable) {
    TempDatabase db;
    auto conn = db.connect();
    const auto errorOf = [&](const std::string& sql) -> fb::Error {
        try {
            execSql(*conn, sql);
        } catch (const fb::Error& e) {
            return e;
        }
        throw std::logic_error("no error from: " + sql);
    };
    EXPECT_TRUE(isMissingSchedulerTable(errorOf("select ID from SHD$TASKS")));
    EXPECT_TRUE(isMissingSchedulerTable(errorOf("delete from SHD$LOG")));
    EXPECT_TRUE(isMissingSchedulerTable(errorOf("select * from SHD$NEXT_TIME(1, current_timestamp)")));
    EXPECT_FALSE(isMissingSchedulerTable(errorOf("select * from NOT_OURS(1)")));
    EXPECT_FALSE(isMissingSchedulerTable(errorOf("select ID from NOT_OURS")));
    EXPECT_FALSE(isMissingSchedulerTable(errorOf("select ID from RDB$DATABASE")));  // a column unknown

    struct Case {
        const char* what;
        bool missing;
    };
    const Case cases[] = {
        {"Dynamic SQL Error\nSQL error code = -204\nTable unknown\nSHD$TASKS", true},
        {"Table unknown\nCUSTOMERS", false},
        {"Dynamic SQL Error\nSQL error code = -204\nProcedure unknown\nSHD$NEXT_TIME", true},
        {"violation of PRIMARY or UNIQUE KEY constraint on table SHD$LOG", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isMissingSchedulerTable(std::runtime_error(c.what)), c.missing) << c.what;
}

}  // namespace

}  // namespace tavrix
