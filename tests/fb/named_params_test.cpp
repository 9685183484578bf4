/*
 * Tests the SQL rewrite that turns :name markers into positional ? markers and records the names
 * in slot order, uppercased, one entry per occurrence. Text inside quotes, q-literals and comments
 * is copied untouched. PSQL definitions pass through whole, with no names, because their colons
 * refer to PSQL variables.
 */
#include "fb/named_params.h"

#include <gtest/gtest.h>

#include "fb/error.h"

namespace tavrix {

using fb::detail::isPsqlDefinition;
using fb::detail::translateNamedParams;

namespace {

// One input, the rewritten text it should give and the expected names in slot order.
struct Case {
    const char* sql;
    const char* translated;
    std::vector<std::string> names;
};

TEST(NamedParams, TranslatesNamesOutsideLiteralsAndComments) {
    const Case cases[] = {
        {"select * from t where id = :id", "select * from t where id = ?", {"ID"}},
        {"update t set a = :A, b = :b where id = :Id and x = :a",
         "update t set a = ?, b = ? where id = ? and x = ?",
         {"A", "B", "ID", "A"}},
        {"select ':x', \":y\" from t where s = 'it''s :z' and id = :id",
         "select ':x', \":y\" from t where s = 'it''s :z' and id = ?",
         {"ID"}},
        {"select 1 from t -- :a\nwhere /* :b ? */ id = :c_1$",
         "select 1 from t -- :a\nwhere /* :b ? */ id = ?",
         {"C_1$"}},
        {"select q'{it's :x}' from t where id=:id", "select q'{it's :x}' from t where id=?", {"ID"}},
        {"select a[1:2] from t where id = :id", "select a[1:2] from t where id = ?", {"ID"}},
        {"select * from t where id = ? and s = ':x'", "select * from t where id = ? and s = ':x'", {}},
        {"select * from t where s = 'unterminated :x", "select * from t where s = 'unterminated :x", {}},
    };
    // Repeated names each get their own slot, so A appears twice. Letters, digits, _ and $ form a
    // name. a[1:2] is an array slice, not a marker, and an unterminated quote leaves the rest as
    // it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto result = translateNamedParams(c.sql);
        EXPECT_EQ(result.sql, c.translated);
        EXPECT_EQ(result.names, c.names);
    }
}

TEST(NamedParams, RefusesMixingPositionalAndNamed) {
    // Mixing ? with :name markers throws.
    EXPECT_THROW(translateNamedParams("select * from t where a = ? and b = :b"), fb::Error);
    // A "?" in a literal or comment is not a marker.
    EXPECT_NO_THROW(translateNamedParams("select '?' from t /* ? */ where b = :b"));
}

TEST(NamedParams, LeavesPsqlDefinitionsAsWritten) {
    const char* psql[] = {
        "EXECUTE BLOCK AS DECLARE x INT; BEGIN x = :x; END",
        "  /* lead */ execute\n block (a int = ?) returns (b int) as begin b = :a; suspend; end",
        "CREATE PROCEDURE p (a INT) AS BEGIN INSERT INTO t VALUES (:a); END",
        "create or alter trigger tr for t before insert as begin new.id = :x; end",
        "RECREATE FUNCTION f (a INT) RETURNS INT AS BEGIN RETURN :a; END",
        "alter procedure p as begin end",
        "create package body pk as begin end",
    };
    for (const char* sql : psql) {
        SCOPED_TRACE(sql);
        // Leading spaces and comments are skipped and keywords match in any case. Execute block
        // and create, alter, recreate or create or alter of procedures, triggers, functions and
        // package bodies all count.
        EXPECT_TRUE(isPsqlDefinition(sql));
        const auto result = translateNamedParams(sql);
        EXPECT_EQ(result.sql, sql);
        EXPECT_TRUE(result.names.empty());
    }
    const char* notPsql[] = {"select :x from rdb$database", "execute procedure p(:a)",
                             "create table t (a int)", "alter table t add b int", "update t set a = :a"};
    // execute procedure and table DDL are ordinary statements, so their markers are translated.
    for (const char* sql : notPsql) EXPECT_FALSE(isPsqlDefinition(sql)) << sql;
}

}  // namespace

}  // namespace tavrix
