// The task SQL the manager and tavrixctl share, against a database of the
// local server.
#include "tasks/task_repository.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

namespace {

using test::execSql;
using test::scalarInt;

const char kRunning[] = "the task is running; try again when it ends.";

// Every column set, texts with WIN1251 letters (bytes of the connection).
TaskRow fullRow(int32_t id) {
    TaskRow row;
    row.id = id;
    row.name = "\xCE\xF2\xF7\xE5\xF2 nightly";  // "Отчет" in WIN1251
    row.active = 1;
    row.eventName = "EV_DONE";
    row.schedule.scheduleKind = 4;
    row.schedule.firstRun = DateTime::fromDate(2026, 1, 1);
    row.schedule.endRun = DateTime::fromDate(2027, 1, 1);
    row.schedule.absoluteTime = DateTime::fromTime(23, 15, 30);
    row.schedule.timeInterval = DateTime::fromTime(0, 45);
    row.schedule.dateInterval = 2;
    row.schedule.weekDay = 5;
    row.schedule.months = 4095;
    row.schedule.dayOrWeek = 0;
    row.schedule.dayOfMonth = -1;
    row.taskType = 0;
    row.taskCode = std::string(20000, 'x') + "\n\xE0";
    row.backupDb = 1;
    row.sendEmail = 1;
    row.smtpServer = "smtp.example.org";
    row.smtpPort = 587;
    row.smtpAccount = "sched";
    row.smtpPassword = "coded";
    row.ownEmailAddress = "sched@example.org";
    row.emailToAddress = "ops@example.org";
    row.subjectBeginTemplate = "Run";
    row.bodyBeginTemplate = "Body";
    row.scriptDir = "/var/tmp/in";
    row.scriptDoneDir = "/var/tmp/done";
    row.maxRunSeconds = 3600;
    row.retryCount = 3;
    row.retryDelay = 60;
    row.retryBackoff = 2.5;
    row.retryOnTimeout = 1;
    row.lockWaitSeconds = 10;
    row.misfirePolicy = 1;
    row.startDeadline = 30;
    row.exclusiveGroup = "\xED\xEE\xF7\xFC nightly";  // "ночь" in WIN1251
    row.afterTask = 2;
    row.afterWhen = 2;
    row.notifyAfterFailures = 3;
    row.warnRunSeconds = 600;
    row.webhookUrl = "https://hooks.example.org/tavrix";
    row.alarmAfterMinutes = 1440;
    return row;
}

class TaskRepositoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SchemaInstaller().runScript(*temp_.connect("WIN1251", 3), TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        db_ = temp_.connect("WIN1251", 1);  // as the manager connects
    }
    void addTask(int id, const std::string& name) {
        execSql(*db_,
                "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, DAY_OF_MONTH) values (" +
                    std::to_string(id) + ", '" + name + "', 2, 1, '2026-01-01', 5)");
    }
    test::TempDatabase temp_;
    std::unique_ptr<fb::Database> db_;
};

TEST_F(TaskRepositoryTest, everyColumnReadsBackAsWrittenOnEitherDialect) {
    for (int dialect : {1, 3}) {
        SCOPED_TRACE(dialect);
        auto db = temp_.connect("WIN1251", dialect);
        TaskRepository tasks(*db);
        TaskRow written = fullRow(10 + dialect);
        tasks.insert(written);
        const auto loaded = tasks.load(written.id);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->task, written);

        // NULLs stay NULL: the table's defaults do not fill them in.
        TaskRow sparse;
        sparse.id = 20 + dialect;
        tasks.insert(sparse);
        EXPECT_EQ(tasks.load(sparse.id)->task, sparse);
    }
}

// Each run-control and notice column is written alone, compared on update
// like any other, and read back; a pending retry in SHD$LAST comes with the
// run state.
TEST_F(TaskRepositoryTest, theRunControlColumnsAreWrittenAndComparedLikeTheOthers) {
    ASSERT_EQ(taskColumns().size(), kTaskColumnCount);
    addTask(1, "first");
    TaskRepository tasks(*db_);
    const TaskRow full = fullRow(1);
    for (size_t column = taskColumnIndex("MAX_RUN_SECONDS"); column < kTaskColumnCount; ++column) {
        const char* name = taskColumns()[column].name;
        SCOPED_TRACE(name);
        ASSERT_TRUE(tasks.hasColumn(column));
        const TaskRow original = tasks.load(1)->task;
        TaskRow changed = original;
        setTaskValue(changed, column, taskValue(full, column));
        ASSERT_NE(changed, original);
        EXPECT_TRUE(tasks.update(original, changed));
        EXPECT_EQ(tasks.load(1)->task, changed);

        // Set meanwhile by someone else: an update of the same column is refused.
        execSql(*db_, std::string("update SHD$TASKS set ") + name + " = null where ID = 1");
        TaskRow mine = changed;
        mine.name = "mine";
        setTaskValue(mine, column, taskValue(original, column));
        EXPECT_THROW(tasks.update(changed, mine), TaskChangedError);
        EXPECT_EQ(tasks.load(1)->task.name, "first");
    }

    execSql(*db_, "update SHD$LAST set RETRY_AT = '2026-03-01 10:02', RETRY_ATTEMPT = 2 where ID = 1");
    const TaskEntry entry = *tasks.load(1);
    EXPECT_EQ(entry.state.retryAt, DateTime::fromDate(2026, 3, 1) + DateTime::fromTime(10, 2).days());
    EXPECT_EQ(entry.state.retryAttempt, 2);
    EXPECT_EQ(entry.task.id, 1) << "the task's ID, not SHD$LAST's";
}

TEST_F(TaskRepositoryTest, theListHoldsTheRunStateAndLeavesOutTheDatabasesOwnTasks) {
    addTask(2, "second");
    addTask(1, "first");
    addTask(-1, "housekeeping");
    execSql(*db_,
            "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG) values "
            "(1, '2026-03-01 10:00', '2026-03-01 10:01', 'older', 0)");
    execSql(*db_,
            "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG) values "
            "(1, '2026-03-02 10:00', '2026-03-02 10:05', 'failed: table unknown', 1)");
    TaskRepository tasks(*db_);
    const auto list = tasks.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].task.id, 1);
    EXPECT_EQ(list[1].task.id, 2);
    EXPECT_EQ(list[0].task.name, "first");
    EXPECT_EQ(list[0].state.lastTime, DateTime::fromDate(2026, 3, 2) + DateTime::fromTime(10, 0).days());
    EXPECT_EQ(list[0].state.errorFlag, 1);
    EXPECT_EQ(list[0].state.lastResult, "failed: table unknown");
    ASSERT_TRUE(list[0].state.nextTime.has_value());  // kept by the triggers
    EXPECT_EQ(list[0].state.nextTime->parts().hour, 0);
    EXPECT_FALSE(list[1].state.lastTime.has_value());
    EXPECT_FALSE(list[1].state.lastResult.has_value());
    EXPECT_EQ(list[1].state.errorFlag, 0);

    const auto brief = tasks.list(TaskRepository::LastResult::Skip);
    ASSERT_EQ(brief.size(), 2u);
    EXPECT_FALSE(brief[0].state.lastResult.has_value());
    EXPECT_EQ(brief[0].state.errorFlag, 1);
    EXPECT_EQ(brief[0].task, list[0].task);

    EXPECT_EQ(tasks.load(-1)->task.name, "housekeeping");
    const auto kinds = tasks.scheduleKinds();
    ASSERT_EQ(kinds.size(), 5u);
    EXPECT_EQ(kinds[4], std::make_pair(4, std::string("Monthly")));
    EXPECT_FALSE(tasks.load(99).has_value());
}

// A column the update writes that was changed since the row was read
// (compared as stored, NULL and the code's BLOB included) fails the whole
// update, naming the column and its value now; nothing is written.
TEST_F(TaskRepositoryTest, anUpdateOfAColumnChangedMeanwhileIsRefused) {
    const struct {
        const char* theirs;  // what someone else sets meanwhile
        const char* column;
        TaskValue stored;
    } cases[] = {
        {"NAME = 'theirs'", "NAME", std::string("theirs")},
        {"NAME = null", "NAME", std::monostate{}},
        {"TASK_CODE = 'select 2 from rdb$database'", "TASK_CODE", std::string("select 2 from rdb$database")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theirs);
        execSql(*db_, "delete from SHD$TASKS");
        addTask(1, "first");
        execSql(*db_, "update SHD$TASKS set TASK_CODE = 'select 1 from rdb$database'");
        TaskRepository tasks(*db_);
        const TaskRow original = tasks.load(1)->task;
        execSql(*db_, std::string("update SHD$TASKS set ") + c.theirs + " where ID = 1");
        const TaskRow theirs = tasks.load(1)->task;
        TaskRow changed = original;
        changed.name = "mine";
        changed.taskCode = "select 3 from rdb$database";
        changed.active = 1;
        try {
            tasks.update(original, changed);
            ADD_FAILURE() << "overwrote a change made meanwhile";
        } catch (const TaskChangedError& error) {
            EXPECT_EQ(error.taskId(), 1);
            ASSERT_EQ(error.stored().size(), 1u);
            EXPECT_STREQ(taskColumns()[error.stored()[0].column].name, c.column);
            EXPECT_EQ(error.stored()[0].value, c.stored);
            EXPECT_NE(std::string(error.what()).find(c.column), std::string::npos) << error.what();
        }
        EXPECT_EQ(tasks.load(1)->task, theirs);
        // Read again, the same change is written.
        EXPECT_TRUE(tasks.update(theirs, changed));
        EXPECT_EQ(tasks.load(1)->task.name, "mine");
    }
}

TEST_F(TaskRepositoryTest, anUpdateWritesOnlyTheChangedColumnsAndMayMoveTheId) {
    addTask(1, "first");
    TaskRepository tasks(*db_);
    const TaskRow original = tasks.load(1)->task;
    // Someone else changes another column meanwhile.
    execSql(*db_, "update SHD$TASKS set EVENT_NAME = 'THEIRS' where ID = 1");
    TaskRow changed = original;
    changed.id = 7;
    changed.name = "renamed";
    changed.schedule.dayOfMonth.reset();
    EXPECT_TRUE(tasks.update(original, changed));
    const TaskRow stored = tasks.load(7)->task;
    EXPECT_EQ(stored.name, "renamed");
    EXPECT_EQ(stored.eventName, "THEIRS");
    EXPECT_FALSE(stored.schedule.dayOfMonth.has_value());
    EXPECT_EQ(scalarInt(*db_, "select count(*) from SHD$LAST where ID = 7"), 1);

    EXPECT_TRUE(tasks.update(changed, changed));    // nothing to write
    EXPECT_FALSE(tasks.update(original, changed));  // ID 1 is gone
    EXPECT_FALSE(tasks.setActive(1, true));
    EXPECT_FALSE(tasks.remove(1));

    EXPECT_TRUE(tasks.setActive(7, false));
    EXPECT_EQ(tasks.load(7)->task.active, 0);
    EXPECT_TRUE(tasks.remove(7));
    EXPECT_FALSE(tasks.load(7).has_value());
    EXPECT_EQ(scalarInt(*db_, "select count(*) from SHD$LAST where ID = 7"), 0);
}

TEST_F(TaskRepositoryTest, aNewTaskWithoutIdDrawsOneFromTheGenerator) {
    execSql(*db_, "set generator Gen_Shd$Tasks_Id to 40");
    TaskRepository tasks(*db_);
    TaskRow row = newTaskRow(DateTime::fromDate(2026, 5, 1) + 0.5);
    tasks.insert(row);
    EXPECT_EQ(row.id, 41);
    const TaskRow stored = tasks.load(41)->task;
    EXPECT_EQ(stored.schedule.firstRun, DateTime::fromDate(2026, 5, 1));
    EXPECT_EQ(stored.schedule.endRun, DateTime::fromDate(2027, 5, 1));
    EXPECT_EQ(stored.active, 0);
    EXPECT_EQ(tasks.newTaskId(), 42);
}

TEST_F(TaskRepositoryTest, aRowTheServiceHoldsFailsInPlainWordsAndWritesNothing) {
    addTask(1, "first");
    TaskRepository tasks(*db_);
    const TaskRow original = tasks.load(1)->task;
    // The service holds the row while it runs the task.
    auto service = temp_.connect("WIN1251", 1);
    fb::Transaction lock(*service, {"write", "nowait", "concurrency"});
    lock.start();
    fb::Query hold(*service, lock);
    hold.setSql("select ID from SHD$TASKS where ID = 1 with lock");
    hold.execute();

    TaskRow changed = original;
    changed.name = "renamed";
    const auto expectRunning = [](auto write) {
        try {
            write();
            ADD_FAILURE() << "the write went through";
        } catch (const TaskLockedError& error) {
            EXPECT_EQ(error.taskId(), 1);
            EXPECT_EQ(std::string(error.what()), std::string("Task 1: ") + kRunning);
        }
    };
    expectRunning([&] { tasks.update(original, changed); });
    expectRunning([&] { tasks.setActive(1, false); });
    expectRunning([&] { tasks.remove(1); });
    hold.close();
    lock.rollback();
    EXPECT_EQ(tasks.load(1)->task, original);
}

TEST_F(TaskRepositoryTest, aTextTheDatabaseCannotHoldIsNamedInPlainWords) {
    auto utf8 = temp_.connect("UTF8", 3);
    TaskRepository tasks(*utf8);
    const struct {
        const char* what;
        std::string name;
        const char* message;
    } cases[] = {
        {"outside WIN1251", "\xE4\xB8\xAD", "character"},
        {"longer than the column", std::string(61, 'n'), "longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRow row;
        row.id = 5;
        row.name = c.name;
        try {
            tasks.insert(row);
            ADD_FAILURE() << "stored";
        } catch (const UserError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_FALSE(tasks.load(5).has_value());
    }
}

TEST_F(TaskRepositoryTest, anOlderTableWithoutSomeColumnsIsReadAndWritten) {
    test::TempDatabase old;
    auto db = old.connect("WIN1251", 3);
    execSql(*db,
            "create table SHD$TASKS (ID integer not null primary key, NAME varchar(60), SH_TYPE integer)");
    execSql(*db,
            "create table SHD$LAST (ID integer not null, LAST_TIME timestamp, NEXT_TIME timestamp, "
            "ERROR_FLAG integer)");
    execSql(*db,
            "create table SHD$LOG (N integer not null, ID integer, TIME_START timestamp, "
            "EXEC_RESULT varchar(1024))");
    TaskRepository tasks(*db);
    TaskRow row = fullRow(3);
    tasks.insert(row);
    TaskRow changed = row;
    changed.name = "again";
    changed.smtpServer = "elsewhere";
    EXPECT_TRUE(tasks.update(row, changed));
    const auto list = tasks.list();
    ASSERT_EQ(list.size(), 1u);
    TaskRow expected;
    expected.id = 3;
    expected.name = "again";
    expected.schedule.scheduleKind = 4;
    EXPECT_EQ(list[0].task, expected);
    EXPECT_FALSE(list[0].state.retryAt.has_value());
    EXPECT_FALSE(tasks.hasColumn(static_cast<size_t>(taskColumnIndex("RETRY_COUNT"))));
}

}  // namespace

}  // namespace tavrix
