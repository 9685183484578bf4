// Running scripts against a real database: what stays and what is rolled back.
#include "schema/schema_installer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using tavrix::test::TempDatabase;

namespace {

// Each test gets a new temporary database and connection, so tables and rows never carry over from
// one test to the next.
class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<TempDatabase>();
        db_ = tmp_->connect("WIN1251", 3);
    }

    std::string write(const std::string& text) {
        // The counter gives every write its own file name (script0.sql, script1.sql, …), so a test
        // that runs several scripts never overwrites one it already ran.
        const std::string path = tmp_->directory() + "/script" + std::to_string(files_++) + ".sql";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Returns "" when the script ran to its end, and otherwise the exception's message, so tests
    // can compare exact error texts.
    std::string run(const std::string& text) {
        try {
            SchemaInstaller().runScript(*db_, write(text));
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    bool tableExists(const std::string& name) {
        // A separate read-only, read-committed transaction sees only what runScript committed, not
        // work it left open or rolled back.
        fb::Transaction tr(*db_, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*db_, tr);
        q.setSql("select 1 from rdb$relations where rdb$relation_name = ?");
        // The name is compared as stored in rdb$relations, so callers pass upper-case names such
        // as "T1".
        q.param(0).setString(name);
        q.execute();
        return !q.eof();
    }

    int64_t scalar(const std::string& sql) {
        fb::Transaction tr(*db_, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*db_, tr);
        q.setSql(sql);
        q.execute();
        // Reads the first column of the first row, so it suits single-value queries such as
        // count(*), max or sum.
        return q.field(0).asInt64();
    }

    std::unique_ptr<TempDatabase> tmp_;
    std::unique_ptr<fb::Database> db_;
    int files_ = 0;
};

std::string zlibCompress(const std::string& text) {
    // compressBound gives the worst-case output size; the string is then cut to the size compress2
    // wrote back.
    std::string packed(compressBound(text.size()), '\0');
    uLongf size = packed.size();
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_BEST_COMPRESSION),
              Z_OK);
    packed.resize(size);
    return packed;
}

// Everything inside the block runs only while T1 is missing, so a second run of this text must
// insert nothing.
const char* kGuardedScript =
    "{$ifnotexists TABLE T1}\n"
    "create table T1 (A integer);\n"
    "commit;\n"
    "insert into T1 values (1);\n"
    "commit;\n"
    "{$endif}\n";

}  // namespace

TEST_F(ScriptRun, PlainAndCompressedScriptsGiveTheSameResult) {
    EXPECT_EQ(run(kGuardedScript), "");
    const std::string text = std::string(kGuardedScript) + "{$ifnotexists TABLE T2}\ncreate table T2 (B integer);\n"
                                                           "commit;\n{$endif}\n";
    // The second run is compressed and holds the T1 block again plus a new T2 block: T1's block
    // must be skipped and T2 created, leaving T1 with one row.
    const std::string packed = zlibCompress(text);
    EXPECT_EQ(run(packed), "");
    EXPECT_TRUE(tableExists("T1"));
    EXPECT_TRUE(tableExists("T2"));
    EXPECT_EQ(scalar("select count(*) from T1"), 1) << "the guarded block ran twice";
}

TEST_F(ScriptRun, CompressedSchemaScriptLongerThanOneChunkInstallsWhole) {
    std::ifstream in(TAVRIX_SOURCE_DIR "/schema/Script.Zql", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The script must be longer than 16384 bytes, so its compressed form cannot be read in one
    // chunk of that size.
    ASSERT_GT(text.size(), 16384u);
    const std::string packed = zlibCompress(text);
    EXPECT_EQ(run(packed), "");
    for (const char* table : {"SHD$TASKS", "SHD$LAST", "SHD$LOG", "SHD$TYPES"}) EXPECT_TRUE(tableExists(table)) << table;
    EXPECT_EQ(scalar("select count(*) from SHD$TYPES"), 5);
    // The same script in plain text finds everything in place.
    EXPECT_EQ(run(text), "");
    EXPECT_EQ(scalar("select count(*) from SHD$TYPES"), 5);
}

TEST_F(ScriptRun, OnlyCommittedWorkStays) {
    // The create is committed but the insert after it is not, so T exists and is empty.
    EXPECT_EQ(run("create table T (A integer);\ncommit;\ninsert into T values (1);\n"), "");
    EXPECT_EQ(scalar("select count(*) from T"), 0) << "work after the last commit must be rolled back";

    // A failure in the fifth statement keeps the three committed before it.
    const std::string message = run(
        "insert into T values (1);\ninsert into T values (2);\ninsert into T values (3);\ncommit;\n"
        "insert into T values (4);\ninsert into NO_SUCH_TABLE values (5);\ninsert into T values (6);\ncommit;\n");
    EXPECT_NE(message.find("NO_SUCH_TABLE"), std::string::npos) << message;
    EXPECT_EQ(scalar("select count(*) from T"), 3);
    EXPECT_EQ(scalar("select max(A) from T"), 3);
}

TEST_F(ScriptRun, ParseErrorsExecuteNothing) {
    const std::string message = run("create table T (A integer);\ncommit;\n1 bad line;\n");
    EXPECT_EQ(message.rfind("Unknown symbol \"1\" in line 2 position 1", 0), 0u) << message;
    EXPECT_FALSE(tableExists("T"));
}

TEST_F(ScriptRun, CommitWithoutWorkFailsAndCommentsOnlyIsFine) {
    // The leading commit has no transaction to commit, so the run ends at once and the create
    // after it never happens.
    EXPECT_EQ(run("commit;\ncreate table T (A integer);\ncommit;\n"), "Transaction is not active");
    EXPECT_FALSE(tableExists("T"));
    EXPECT_EQ(run("-- nothing\n/* at all */\n\n"), "");
}

TEST_F(ScriptRun, ConditionalBlocksFollowTheDatabase) {
    // "t" finds T, so row 1 is inserted; ifnotexists T is false, so its else inserts 4; no row has
    // A = 99, so 5 is skipped. That leaves two rows summing to 5.
    EXPECT_EQ(run("create table T (A integer);\ncommit;\n"
                  "{$ifexists TABLE t}\ninsert into T values (1);\n{$else}\ninsert into T values (2);\n{$endif}\n"
                  "{$ifnotexists TABLE T}\ninsert into T values (3);\n{$else}\ninsert into T values (4);\n{$endif}\n"
                  "{$ifexists select 1 from T where A = 99}\ninsert into T values (5);\n{$endif}\n"
                  "commit;\n"),
              "");
    EXPECT_EQ(scalar("select count(*) from T"), 2);
    EXPECT_EQ(scalar("select sum(A) from T"), 5) << "expected the rows 1 and 4";
}

}  // namespace tavrix
