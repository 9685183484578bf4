// The script executor against a real database: what its options change in
// what stays, what is counted and which failures end the run.
#include "schema/script_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fb/transaction.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using tavrix::test::TempDatabase;

namespace {

// The four option sets cover each pairing of commitAtEnd and obeyErrorsDirective, and the case
// table refers to them by these names.
constexpr ScriptOptions kInstaller{.commitAtEnd = false, .obeyErrorsDirective = false};
constexpr ScriptOptions kTask{.commitAtEnd = true, .obeyErrorsDirective = true};
constexpr ScriptOptions kCommitOnly{.commitAtEnd = true, .obeyErrorsDirective = false};
constexpr ScriptOptions kObeyOnly{.commitAtEnd = false, .obeyErrorsDirective = true};

std::string describe(const ScriptOptions& options) {
    return std::string(options.commitAtEnd ? "commit at end" : "roll back at end") +
           (options.obeyErrorsDirective ? ", {$errors off} obeyed" : ", every failure ends the run");
}

class ScriptExecution : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tmp_.connect("WIN1251", 3);
        // The primary key makes a repeated value fail, which the cases use as a second kind of
        // statement failure.
        exec("create table T (A integer primary key)");
    }

    void exec(const std::string& sql) {
        fb::Transaction tr(*db_);
        fb::Query q(*db_, tr);
        // The query starts the transaction itself, and the commit makes the change visible to the
        // read-committed reads in values().
        q.setAutoStartTransaction(true);
        q.setSql(sql);
        q.execute();
        q.close();
        tr.commit();
    }

    // The values in T, in order: "1,3".
    std::string values() {
        // The read runs in its own read-committed transaction, so it shows only committed rows,
        // never work the executor still holds open.
        fb::Transaction tr(*db_, {"read", "nowait", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(*db_, tr);
        q.setSql("select A from T order by A");
        std::string all;
        for (q.execute(); !q.eof(); q.next())
            all += (all.empty() ? "" : ",") + std::to_string(q.field(0).asInt());
        return all;
    }

    // Runs the script; returns the message that ended it, or "" when it ran to its end.
    std::string run(ScriptExecutor& executor, const std::string& script) {
        try {
            executor.run(script);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    TempDatabase tmp_;
    std::unique_ptr<fb::Database> db_;
};

struct Case {
    const char* what;
    std::string script;
    ScriptOptions options;
    std::string failure;  // a part of the message that ends the run; "" when it runs to its end
    std::string valuesAfter;
    // Row counts of committed work as the executor reports them. In the second case, two inserts
    // and one update are committed, giving {2, 1, 0}.
    fb::RowCounts committed;
    int ignoredErrors;
    // Each kept message must begin with this text, compared as a prefix so the database's wording
    // after it may vary.
    std::vector<std::string> ignoredStarts;  // the start of each kept ignored failure
};

// Row 1 is committed. Row 2 and the update are still open when the script ends, so commitAtEnd
// alone decides whether row 2 stays.
const std::string kOpenWorkAtEnd =
    "insert into T values (1);\ncommit;\ninsert into T values (2);\nupdate T set A = A where A = 1;\n";
// The second insert fails on the missing table and the third repeats key 1. When the directive is
// obeyed, both are ignored and rows 1 and 3 remain.
const std::string kErrorsOff =
    "{$errors off}\ninsert into T values (1);\ninsert into NO_SUCH_TABLE values (1);\n"
    "insert into T values (1);\ninsert into T values (3);\n";
// Row 1 is committed. The insert of 2 and the delete are open when NO_SUCH_TABLE fails, so they
// are rolled back and only the first insert is counted.
const std::string kFailureAfterCommit =
    "insert into T values (1);\ncommit;\ninsert into T values (2);\ndelete from T;\n"
    "insert into NO_SUCH_TABLE values (4);\ninsert into T values (5);\ncommit;\n";

const Case kCases[] = {
    {"open work at the end is rolled back", kOpenWorkAtEnd, kInstaller, "", "1", {1, 0, 0}, 0, {}},
    {"open work at the end is committed", kOpenWorkAtEnd, kCommitOnly, "", "1,2", {2, 1, 0}, 0, {}},
    {"{$errors off} is not obeyed", kErrorsOff, kCommitOnly, "NO_SUCH_TABLE", "", {}, 0, {}},
    {"{$errors off} is obeyed and the work committed at the end",
     kErrorsOff,
     kTask,
     "",
     "1,3",
     {2, 0, 0},
     2,
     {"statement 2: ", "statement 3: violation of PRIMARY or UNIQUE KEY"}},
    {"{$errors off} is obeyed and the work rolled back at the end",
     kErrorsOff,
     kObeyOnly,
     "",
     "",
     {},
     2,
     {"statement 2: ", "statement 3: "}},
    {"a failure keeps what was committed before it",
     kFailureAfterCommit,
     kInstaller,
     "NO_SUCH_TABLE",
     "1",
     {1, 0, 0},
     0,
     {}},
    {"a failure keeps what was committed before it, whatever the options",
     kFailureAfterCommit,
     kTask,
     "NO_SUCH_TABLE",
     "1",
     {1, 0, 0},
     0,
     {}},
    {"{$errors} ends the leniency",
     "{$errors off}\ninsert into NO_SUCH_TABLE values (1);\n"
     "{$errors}\ninsert into NO_SUCH_TABLE values (2);\ninsert into T values (5);\n",
     kTask,
     "NO_SUCH_TABLE",
     "",
     {},
     1,
     {"statement 1: "}},
    {"a failing existence query counts as no row",
     "{$errors off}\n{$ifexists select 1 from NO_SUCH_TABLE}\ninsert into T values (6);\n{$else}\n"
     "insert into T values (7);\n{$endif}\n",
     kTask,
     "",
     "7",
     {1, 0, 0},
     1,
     {"condition before statement 1: "}},
    {"a ROLLBACK statement drops the counts of what it undoes",
     "insert into T values (1);\nrollback;\ninsert into T values (2);\n",
     kTask,
     "",
     "2",
     {1, 0, 0},
     0,
     {}},
};

}  // namespace

TEST_F(ScriptExecution, OptionsDecideWhatStaysAndWhichFailuresEndTheRun) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + " (" + describe(c.options) + ")");
        // T is emptied before each case, and each case gets a new, unstarted transaction, so no
        // case sees another's rows or counts.
        exec("delete from T");
        fb::Transaction transaction(*db_);
        ScriptExecutor executor(*db_, transaction, c.options);
        const std::string failure = run(executor, c.script);
        if (c.failure.empty())
            EXPECT_EQ(failure, "");
        else
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // However the run ended (success, failure, commit or rollback at the end), the executor
        // must leave the transaction inactive.
        EXPECT_FALSE(transaction.active());
        EXPECT_EQ(values(), c.valuesAfter);
        EXPECT_EQ(executor.committed(), c.committed);
        EXPECT_EQ(executor.ignoredErrors(), c.ignoredErrors);
        // The size check is an ASSERT so the loop below never indexes past the end of the list.
        ASSERT_EQ(executor.ignoredErrorList().size(), c.ignoredStarts.size());
        for (size_t i = 0; i < c.ignoredStarts.size(); ++i)
            EXPECT_EQ(executor.ignoredErrorList()[i].rfind(c.ignoredStarts[i], 0), 0u)
                << executor.ignoredErrorList()[i];
    }
}

TEST_F(ScriptExecution, OnlyTheFirstIgnoredFailuresAreKept) {
    std::string script = "{$errors off}\n";
    // Twelve failing inserts under {$errors off}: all are counted, but the list holds only
    // kKeptIgnoredErrors of them, ending with statement 10's, so the earliest are the ones kept.
    for (int i = 1; i <= 12; ++i) script += "insert into NO_SUCH_TABLE values (" + std::to_string(i) + ");\n";
    fb::Transaction transaction(*db_);
    ScriptExecutor executor(*db_, transaction, kTask);
    EXPECT_EQ(run(executor, script), "");
    EXPECT_EQ(executor.ignoredErrors(), 12);
    ASSERT_EQ(executor.ignoredErrorList().size(), static_cast<size_t>(ScriptExecutor::kKeptIgnoredErrors));
    EXPECT_EQ(executor.ignoredErrorList().back().rfind("statement 10: ", 0), 0u);
}

TEST_F(ScriptExecution, AScriptTheParserRefusesLeavesTheTransactionAlone) {
    for (const ScriptOptions& options : {kInstaller, kTask}) {
        SCOPED_TRACE(describe(options));
        // The caller starts the transaction here, so the test can show the executor left it
        // running when the parser refused the script.
        fb::Transaction transaction(*db_);
        transaction.start();
        ScriptExecutor executor(*db_, transaction, options);
        EXPECT_EQ(run(executor, "insert into T values (1);\n1 bad line;\n").rfind("Unknown symbol \"1\"", 0),
                  0u);
        EXPECT_TRUE(transaction.active()) << "nothing ran, so nothing was rolled back";
        transaction.rollback();
        // The caller's rollback removes nothing because the first insert was never executed.
        EXPECT_EQ(values(), "");
    }
}

TEST_F(ScriptExecution, PausesGoThroughTheSleeperWhichMayEndTheRun) {
    fb::Transaction transaction(*db_);
    ScriptExecutor executor(*db_, transaction, kTask);
    std::vector<int> pauses;
    // The sleeper records each pause instead of waiting, so {$sleep 250} costs no time and its
    // argument can be checked.
    executor.setSleeper([&](int ms) { pauses.push_back(ms); });
    EXPECT_EQ(run(executor, "insert into T values (1);\n{$sleep 250}\ninsert into T values (2);\n"), "");
    EXPECT_EQ(pauses, std::vector<int>{250});
    EXPECT_EQ(values(), "1,2");

    exec("delete from T");
    // A sleeper that throws ends the run with its own message. The open insert of 1 is rolled back
    // and the later commit never runs, so nothing is counted.
    executor.setSleeper([](int) { throw std::runtime_error("stopping"); });
    EXPECT_EQ(run(executor, "insert into T values (1);\n{$sleep 250}\ninsert into T values (2);\ncommit;\n"),
              "stopping");
    EXPECT_FALSE(transaction.active());
    EXPECT_EQ(values(), "");
    EXPECT_EQ(executor.committed(), fb::RowCounts{});
}

}  // namespace tavrix
