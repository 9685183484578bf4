// tavrixctl task history: the recorded changes of a task, as text and JSON,
// against a database of the local server and a temporary Tavrix.ini.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "tests/ctl/ctl_database_fixture.h"
#include "tests/ctl/ctl_process.h"
#include "tests/ctl/json_reader.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"
#include "tests/support/test_folder.h"

namespace tavrix::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh database registered as number 0 with its tables created, so the history
// starts empty.
class CtlHistoryTest : public CtlDatabaseFixture {
  protected:
    CtlHistoryTest() : CtlDatabaseFixture("tavrixctl-history-") {
        registerDatabase(db_);
        createTables();
    }
};

TEST_F(CtlHistoryTest, ShowsEachChangeNewestFirstWithItsUserAndNoPassword) {
    int id = -1;
    // The task id is read from the "Added task N" line. If the output does not match, it stays -1
    // and the next assertion fails.
    std::sscanf(
        ok({"task", "add", "0", "--name", "Nightly", "--schedule", "event", "--event", "E", "--code", "x"})
            .c_str(),
        "Added task %d", &id);
    ASSERT_GT(id, 0);
    const std::string task = std::to_string(id);
    // The SMTP password reaches tavrixctl only through the named environment variable, so the
    // checks below can tell whether its value ever shows up in the history.
    ok({"task", "set", "0", task, "--smtp-password-env", "TAVRIX_TEST_SMTP"}, "",
       {{"TAVRIX_TEST_SMTP", "hunter2"}});
    ok({"task", "enable", "0", task});
    ok({"task", "enable", "0", task});  // nothing changes: nothing recorded

    const std::string text = ok({"task", "history", "0", task});
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, HasSubstr("  TASK_ACTIVE: 0 -> 1\n"));
    EXPECT_THAT(text, HasSubstr("  SMTPPassword: NULL -> ***\n"));
    EXPECT_THAT(text, HasSubstr("  NAME: NULL -> 'Nightly'\n"));
    // TASK_ACTIVE changed after the password was set, so newest first means it appears earlier in
    // the text.
    EXPECT_LT(text.find("TASK_ACTIVE"), text.find("SMTPPassword")) << "newest first:\n" << text;
    std::string user = FbCredentials::get().user;
    // The user is compared in upper case, as the history writes it.
    for (char& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(text, HasSubstr("  update  " + user + "  from 127.0.0.1"));

    const ctl::JsonValue all = json({"task", "history", "0", task});
    // Three entries are expected: the insert from add, the update from set, and the update from
    // the first enable.
    ASSERT_EQ(all.items().size(), 3u);
    const ctl::JsonValue& last = all.items()[0];
    EXPECT_EQ(last["action"].asString(), "update");
    EXPECT_EQ(last["task_id"].asInt(), id);
    EXPECT_THAT(last["client_address"].asString(), ::testing::StartsWith("127.0.0.1"));
    EXPECT_THAT(last["client_process"].asString(), HasSubstr("tavrixctl"));
    ASSERT_EQ(last["changes"].items().size(), 1u);
    EXPECT_EQ(last["changes"].items()[0]["column"].asString(), "TASK_ACTIVE");
    EXPECT_EQ(last["changes"].items()[0]["old"].asString(), "0");
    EXPECT_EQ(last["changes"].items()[0]["new"].asString(), "1");
    EXPECT_EQ(all.items()[2]["action"].asString(), "insert");
    // The insert entry has no old values, and JSON shows them as null.
    EXPECT_TRUE(all.items()[2]["changes"].items()[0]["old"].isNull());
    EXPECT_EQ(json({"task", "history", "0", task, "--limit", "1"}).items().size(), 1u);

    // The trail outlives the task.
    ok({"task", "delete", "0", task});
    // After the delete, the history still answers, with the delete as its newest entry.
    EXPECT_EQ(json({"task", "history", "0", task}).items()[0]["action"].asString(), "delete");
    // An id with no recorded changes is not an error: the command succeeds and says so.
    EXPECT_EQ(ok({"task", "history", "0", "999"}), "No changes of task 999 recorded.\n");
}

TEST_F(CtlHistoryTest, UsageErrorsExitTwoAndTablesWithoutTheAuditExitOne) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"task", "history", "0"}, {"task", "history", "0", "1", "--limit", "0"}}) {
        const CtlResult result = ctl(words);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(words) << result.err;
    }
    // Removing the audit trigger and its table makes the database look like one made without the
    // audit. History must then exit 1 and explain why.
    execSql(*db_.connect(), "drop trigger SHD$TASKS_AUDIT");
    execSql(*db_.connect(), "drop table SHD$TASKS_AUDIT");
    const CtlResult old = ctl({"task", "history", "0", "1"});
    EXPECT_EQ(old.status, 1);
    EXPECT_THAT(old.err, HasSubstr("no audit of task changes"));
}

}  // namespace
}  // namespace tavrix::test
