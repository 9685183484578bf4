// Running the schema script on tables made by an earlier version of it: the
// run requests and the run mark are added, the tasks and their history stay
// as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "schema/schema_installer.h"
#include "tasks/run_requests.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

// Adjacent string literals join at compile time, so TAVRIX_SOURCE_DIR must expand to a string
// literal, and the script is read from that directory.
const char* const kScript = TAVRIX_SOURCE_DIR "/schema/Script.Zql";

// Reads the whole file in binary mode, so line endings reach the regex unchanged; a path that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The script as it was before run requests: without their closing section
// (and the run mark's after it) and the guarded blocks that make them
// elsewhere.
std::string scriptWithoutRunRequests() {
    std::string text = readFile(kScript);
    // When the marker is missing, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find("/* ---- Run requests"));
    // [\s\S]*? crosses line breaks and is lazy, so each match ends at the first {$endif} after its
    // opener instead of swallowing the blocks that follow.
    const std::regex block(R"(\{\$ifnotexists [^}]*\}[\s\S]*?\{\$endif\})");
    std::string out;
    size_t from = 0;
    // Copies the gaps between matches as they are and drops only the blocks that mention RUN_NOW;
    // with matches at 10 (length 30) and 60, the gaps [0,10) and [40,60) are copied, then the tail
    // after the second match.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        out += text.substr(from, at - from);
        if (it->str().find("RUN_NOW") == std::string::npos) out += it->str();
        from = at + static_cast<size_t>(it->length());
    }
    return out + text.substr(from);
}

}  // namespace

TEST(ScriptUpgrade, RunningTheScriptAgainAddsRunRequestsAndKeepsTasksAndHistory) {
    test::TempDatabase db;
    auto conn = db.connect();
    const std::string oldScript = db.directory() + "/old.sql";
    // The unnamed stream is flushed and closed at the end of this statement, before runScript
    // reads the file.
    std::ofstream(oldScript, std::ios::binary) << scriptWithoutRunRequests();
    SchemaInstaller().runScript(*conn, oldScript);
    const auto scalar = [&](const std::string& sql) { return test::scalarInt(*conn, sql); };
    const auto exec = [&](const std::string& sql) { test::execSql(*conn, sql); };
    // Both must be absent first, or the checks after the upgrade would pass without proving
    // anything.
    ASSERT_EQ(scalar("select count(*) from rdb$relations where rdb$relation_name = 'SHD$RUN_NOW'"), 0);
    const std::string runMarkColumn =
        "select count(*) from rdb$relation_fields where rdb$relation_name = 'SHD$LAST' and "
        "rdb$field_name = 'RUN_STARTED'";
    ASSERT_EQ(scalar(runMarkColumn), 0);

    // One task has a first run and an interval, the other an event name, so rows of both shapes
    // must survive the upgrade.
    exec("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, TIME_INTERVAL, TASK_CODE) "
         "values (1, 'hourly', 1, 1, current_date - 1, '01:00:00', 'select 1 from rdb$database')");
    exec("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, EVENT_NAME, TASK_CODE) "
         "values (2, 'on event', 0, 1, 'GO', 'select 1 from rdb$database')");
    // Three log rows for task 1, started one, two and three days ago, since Firebird subtracts
    // whole days from a timestamp.
    for (int i = 0; i < 3; ++i)
        exec("insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT) values (1, current_timestamp - " +
             std::to_string(i + 1) + ", current_timestamp - " + std::to_string(i + 1) + ", 'OK')");
    // One string from the task, SHD$LAST and log rows plus both generators, read with gen_id(...,
    // 0) so that reading does not advance them; any changed row or reset generator changes it.
    const std::string stateSql =
        "select (select list(ID || ':' || NAME || ':' || TASK_ACTIVE, ' ') from SHD$TASKS) || '|' || "
        "(select list(ID || ':' || LAST_TIME || ':' || NEXT_TIME || ':' || ERROR_FLAG, ' ') from SHD$LAST) || '|' || "
        "(select list(N || ':' || ID || ':' || TIME_START || ':' || EXEC_RESULT, ' ') from SHD$LOG) || '|' || "
        "gen_id(GEN_SHD$LOG_N, 0) || '|' || gen_id(Gen_Shd$Tasks_Id, 0) from rdb$database";
    const auto state = [&] {
        // A separate read-committed transaction sees what each script run has committed.
        fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql(stateSql);
        q.execute();
        return q.field(0).asString();
    };
    const std::string before = state();

    SchemaInstaller().runScript(*conn, kScript);

    EXPECT_EQ(state(), before);
    EXPECT_EQ(scalar(runMarkColumn), 1);
    // The mark column is new, but no existing row gets a value in it.
    EXPECT_EQ(scalar("select count(*) from SHD$LAST where RUN_STARTED is not null"), 0);
    // Once more: nothing is added twice.
    SchemaInstaller().runScript(*conn, kScript);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(scalar(runMarkColumn), 1);
    EXPECT_EQ(scalar("select count(*) from rdb$triggers where rdb$trigger_name in "
                     "('SHD$RUN_NOW_BI', 'SHD$RUN_NOW_AI', 'SHD$TASKS_RUN_NOW')"),
              3);
    // The upgraded tables take requests; a deleted task takes its requests with it.
    EXPECT_GT(requestRunNow(*conn, 2), 0);
    EXPECT_EQ(scalar("select count(*) from SHD$RUN_NOW where ID = 2 and STARTED is null"), 1);
    exec("delete from SHD$TASKS where ID = 2");
    EXPECT_EQ(scalar("select count(*) from SHD$RUN_NOW"), 0);
}

}  // namespace tavrix
