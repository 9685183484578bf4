// The audit of task changes: what the SHD$TASKS trigger writes, and reading
// it back, against databases of the local server and of a private one (for a
// second login).
#include "tasks/task_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>

#include "common/errors.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/private_server.h"
#include "tests/support/scheduler_database.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

void PrintTo(const TaskColumnChange& change, std::ostream* out) {
    const auto value = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; };
    *out << change.column << ": " << value(change.oldValue) << " -> " << value(change.newValue);
}

namespace {

using test::execSql;
using test::scalarInt;
using ::testing::ElementsAre;

const char* const kScript = TAVRIX_SOURCE_DIR "/schema/Script.Zql";

TaskColumnChange change(std::string column, std::optional<std::string> oldValue,
                        std::optional<std::string> newValue) {
    return {std::move(column), std::move(oldValue), std::move(newValue)};
}

class TaskAudit : public ::testing::Test {
  protected:
    TaskAudit() : conn(db.connect("UTF8")) { SchemaInstaller().runScript(*conn, kScript); }
    std::vector<TaskAuditEntry> history(int id, int limit = 100) { return readTaskAudit(*conn, id, limit); }

    test::TempDatabase db;
    std::unique_ptr<fb::Database> conn;
};

TEST_F(TaskAudit, EveryChangeIsOneRowWithItsUserAndOnlyTheColumnsThatDiffer) {
    execSql(*conn,
            "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, ABSOLUTE_TIME, TASK_CODE, SMTPPassword) "
            "values (3, 'Отчёт', 2, 0, '02:30:00', 'it''s' || ascii_char(10) || 'a\\b', 'secret')");
    // A save that changes nothing leaves no trace.
    execSql(*conn, "update SHD$TASKS set NAME = 'Отчёт', TASK_ACTIVE = 0 where ID = 3");
    execSql(*conn,
            "update SHD$TASKS set TASK_ACTIVE = 1, SMTPPassword = 'other', MONTHS = null where ID = 3");
    // A change rolled back leaves none either.
    {
        fb::Transaction tr(*conn);
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("update SHD$TASKS set NAME = 'gone' where ID = 3");
        q.execute();
        q.close();
        tr.rollback();
    }
    execSql(*conn, "delete from SHD$TASKS where ID = 3");

    const auto entries = history(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].action, "delete");
    EXPECT_EQ(entries[1].action, "update");
    EXPECT_EQ(entries[2].action, "insert");
    EXPECT_GT(entries[0].number, entries[1].number) << "newest first";

    std::string user = test::FbCredentials::get().user;
    for (char& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const TaskAuditEntry& entry : entries) {
        EXPECT_EQ(entry.taskId, 3);
        EXPECT_EQ(entry.user, user);
        ASSERT_TRUE(entry.changedAt.has_value());
        ASSERT_TRUE(entry.clientAddress.has_value()) << "a TCP connection has an address";
        EXPECT_THAT(*entry.clientAddress, ::testing::StartsWith("127.0.0.1"));
        EXPECT_EQ(entry.changesText.find("secret"), std::string::npos) << entry.changesText;
        EXPECT_EQ(entry.changesText.find("other"), std::string::npos) << entry.changesText;
    }

    EXPECT_THAT(
        entries[2].changes,
        ElementsAre(change("ID", std::nullopt, "3"), change("NAME", std::nullopt, "Отчёт"),
                    change("SH_TYPE", std::nullopt, "2"), change("TASK_ACTIVE", std::nullopt, "0"),
                    change("ABSOLUTE_TIME", std::nullopt, "02:30:00"),
                    // Defaults of the table are changes of the insert too.
                    change("TIME_INTERVAL", std::nullopt, "00:00:00"),
                    change("DATE_INTERVAL", std::nullopt, "1"), change("DAY_OR_WEEK", std::nullopt, "1"),
                    change("TASK_TYPE", std::nullopt, "0"), change("TASK_CODE", std::nullopt, "it's\na\\b"),
                    change("BACKUP_DB", std::nullopt, "0"), change("SEND_EMAIL", std::nullopt, "0"),
                    change("SMTPPassword", std::nullopt, "***")));
    EXPECT_THAT(entries[1].changes,
                ElementsAre(change("TASK_ACTIVE", "0", "1"), change("SMTPPassword", "***", "***")));
    EXPECT_EQ(entries[1].changesText, "TASK_ACTIVE: 0 -> 1\nSMTPPassword: *** -> ***\n");
    // A delete keeps every value the task had, so that it can be made again.
    ASSERT_EQ(entries[0].changes.size(), entries[2].changes.size());
    EXPECT_EQ(entries[0].changes[1], change("NAME", "Отчёт", std::nullopt));
    EXPECT_EQ(entries[0].changes[3], change("TASK_ACTIVE", "1", std::nullopt));
}

TEST_F(TaskAudit, LinkPasswordsAreMaskedInEveryText) {
    execSql(*conn,
            "insert into SHD$TASKS (ID, TASK_TYPE, TASK_CODE, ScriptDir, WEBHOOK_URL) values (4, 2, "
            "'ftp://bob:pa:ss@w@host/in/*.sql' || ascii_char(10) || 'ftps://anon@host/x http://h/a@b', "
            "'ftp://u:p@h/dir', 'https://h.example/hook?token=t')");
    const auto entries = history(4);
    ASSERT_EQ(entries.size(), 1u);
    const std::string& text = entries[0].changesText;
    EXPECT_THAT(text,
                ::testing::HasSubstr(
                    "TASK_CODE: NULL -> 'ftp://bob:***@host/in/*.sql\\nftps://anon@host/x http://h/a@b'"));
    EXPECT_THAT(text, ::testing::HasSubstr("ScriptDir: NULL -> 'ftp://u:***@h/dir'"));
    EXPECT_THAT(text, ::testing::HasSubstr("WEBHOOK_URL: NULL -> 'https://h.example/hook?token=t'"));
    EXPECT_EQ(text.find("pa:ss"), std::string::npos);
}

TEST_F(TaskAudit, TheLimitKeepsTheNewestAndAnIdChangeIsFiledUnderTheNewId) {
    execSql(*conn, "insert into SHD$TASKS (ID, NAME) values (5, 'a')");
    for (const char* name : {"b", "c", "d"})
        execSql(*conn, std::string("update SHD$TASKS set NAME = '") + name + "' where ID = 5");
    const auto lastTwo = history(5, 2);
    ASSERT_EQ(lastTwo.size(), 2u);
    EXPECT_EQ(lastTwo[0].changes, std::vector{change("NAME", "c", "d")});
    EXPECT_EQ(lastTwo[1].changes, std::vector{change("NAME", "b", "c")});

    execSql(*conn, "update SHD$TASKS set ID = 6 where ID = 5");
    const auto moved = history(6);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].changes, std::vector{change("ID", "5", "6")});
    EXPECT_EQ(history(5).size(), 4u) << "the earlier changes stay under the ID they were made under";
}

TEST_F(TaskAudit, RunningTheScriptAgainKeepsTheAuditAsItIs) {
    execSql(*conn, "insert into SHD$TASKS (ID, NAME) values (7, 'a')");
    const std::string triggerSql =
        "select count(*) from RDB$TRIGGERS where RDB$RELATION_NAME = 'SHD$TASKS' and "
        "RDB$TRIGGER_NAME = 'SHD$TASKS_AUDIT'";
    SchemaInstaller().runScript(*conn, kScript);
    EXPECT_EQ(scalarInt(*conn, triggerSql), 1);
    EXPECT_EQ(scalarInt(*conn, "select count(*) from SHD$TASKS_AUDIT"), 1);
    execSql(*conn, "update SHD$TASKS set NAME = 'b' where ID = 7");
    EXPECT_EQ(scalarInt(*conn, "select count(*) from SHD$TASKS_AUDIT"), 2) << "one row per change, not two";
}

TEST_F(TaskAudit, TablesWithoutTheAuditSaySo) {
    execSql(*conn, "drop trigger SHD$TASKS_AUDIT");
    execSql(*conn, "drop table SHD$TASKS_AUDIT");
    EXPECT_THROW(history(1), UserError);
    EXPECT_EQ(pruneTaskAuditBatch(*conn, DateTime::fromSystemTime(std::chrono::system_clock::now()), 10), 0);
}

// A second login, allowed to change tasks but given no right on the audit:
// its changes are recorded under its name, and it cannot write the audit
// itself.
TEST(TaskAuditSecondUser, ChangesAreRecordedUnderTheLoginThatMadeThem) {
    test::PrivateServer server;
    server.start();
    const std::string path = test::createSchedulerDatabase(server, "audit.fdb");
    {
        const auto admin = server.connect(path);
        execSql(*admin, "create user TAVRIX_EDITOR password 'editor-pw'");
        for (const char* table : {"SHD$TASKS", "SHD$LAST", "SHD$LOG", "SHD$RUN_NOW"})
            execSql(*admin, std::string("grant all on ") + table + " to TAVRIX_EDITOR");
        execSql(*admin, "grant execute on procedure SHD$NEXT_TIME to TAVRIX_EDITOR");
    }
    fb::Database editor;
    editor.setDatabaseName(server.connectionString(path));
    editor.setUser("TAVRIX_EDITOR");
    editor.setPassword("editor-pw");
    editor.connect();
    execSql(editor, "insert into SHD$TASKS (ID, NAME) values (1, 'by the editor')");
    execSql(editor, "update SHD$TASKS set TASK_ACTIVE = 1 where ID = 1");
    EXPECT_THROW(
        execSql(editor, "insert into SHD$TASKS_AUDIT (N, TASK_ID, USER_NAME) values (99, 1, 'SYSDBA')"),
        std::exception)
        << "a user must not be able to forge the audit";

    const auto admin = server.connect(path);
    execSql(*admin, "update SHD$TASKS set NAME = 'by the admin' where ID = 1");
    const auto entries = readTaskAudit(*admin, 1, 10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].user, server.user());
    EXPECT_EQ(entries[1].user, "TAVRIX_EDITOR");
    EXPECT_EQ(entries[2].user, "TAVRIX_EDITOR");
    EXPECT_EQ(entries[1].changes, std::vector{change("TASK_ACTIVE", "0", "1")});
}

}  // namespace

}  // namespace tavrix
